"""Result codes of the service's JSON envelope."""

OK = 0
TARGET_EXISTS = 11            # the target of a creation already exists ("data.fileId")
UNKNOWN_ERROR = 1001
PARAM_MISSING = 1003
PARAM_INVALID = 1004
NO_RIGHT = 1005
SUPERUSER_LOGIN = 1006
DATABASE_ERROR = 1100
CONCURRENT_CHANGE = 1106
LOGIN_REQUIRED = 2001
BAD_CREDENTIALS = 2003
ACCOUNT_LOCKED = 2009
SPACE_INSUFFICIENT = 4001
INVALID_NAME = 4002
NOT_FOUND = 4003
NOT_ALLOWED = 4004
MISSING_OR_NOT_ALLOWED = 4008
FILE_LOCKED = 4058


class ApiError(Exception):
    """A request refused with one of the service's codes."""

    def __init__(self, code, message="", data=None, status=200):
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data
        self.status = status
