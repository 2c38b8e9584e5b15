"""JSON envelope: reading request bodies strictly and writing replies."""

import json

from aiohttp import web

from .codes import ApiError, PARAM_INVALID, PARAM_MISSING
from .store import is_sha1

U64_MAX = (1 << 64) - 1
I64_MIN = -(1 << 63)
I64_MAX = (1 << 63) - 1
I32_MIN = -(1 << 31)
I32_MAX = (1 << 31) - 1


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def reply(data=None, code=0, message=None, status=200):
    body = {"code": code}
    if message:
        body["message"] = message
    if data is not None:
        body["data"] = data
    return web.Response(status=status, body=dumps(body).encode("utf-8"),
                        content_type="application/json", charset="utf-8")


def error_reply(err):
    return reply(data=err.data, code=err.code, message=err.message or None, status=err.status)


def is_int(value):
    """A JSON integer (true and false are not)."""
    return isinstance(value, int) and not isinstance(value, bool)


def _reject_constant(name):
    raise ValueError("not a JSON number: " + name)


def parse_json_object(raw):
    """Parses a request body; an empty body is an empty object."""
    if not raw.strip():
        return {}
    try:
        text = raw.decode("utf-8")
        value = json.loads(text, parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError):
        raise ApiError(PARAM_INVALID, "request body is not valid JSON")
    if not isinstance(value, dict):
        raise ApiError(PARAM_INVALID, "request body is not a JSON object")
    return value


class Body:
    """Typed access to the members of a JSON request object.

    A missing (or null) member is 1003 when required, else the default;
    a member of the wrong type or range is 1004.
    """

    def __init__(self, obj):
        self.obj = obj

    def has(self, key):
        return self.obj.get(key) is not None

    def _value(self, key, required):
        value = self.obj.get(key)
        if value is None and required:
            raise ApiError(PARAM_MISSING, "missing parameter: " + key)
        return value

    def _int(self, key, lo, hi, required, default):
        value = self._value(key, required)
        if value is None:
            return default
        if not is_int(value):
            raise ApiError(PARAM_INVALID, "parameter must be an integer: " + key)
        if value < lo or value > hi:
            raise ApiError(PARAM_INVALID, "parameter out of range: " + key)
        return value

    def _typed(self, key, kind, what, required, default):
        value = self._value(key, required)
        if value is None:
            return default
        if not isinstance(value, kind):
            raise ApiError(PARAM_INVALID, "parameter must be " + what + ": " + key)
        return value

    def u64(self, key, required=True, default=None):
        return self._int(key, 0, U64_MAX, required, default)

    def i64(self, key, required=True, default=None):
        return self._int(key, I64_MIN, I64_MAX, required, default)

    def i32(self, key, required=True, default=None):
        return self._int(key, I32_MIN, I32_MAX, required, default)

    def string(self, key, required=True, default=None):
        return self._typed(key, str, "a string", required, default)

    def sha1(self, key="sha1"):
        """A required SHA-1 text, taken in either case; answered in lower case."""
        value = self.string(key).lower()
        if not is_sha1(value):
            raise ApiError(PARAM_INVALID, "parameter must be 40 hexadecimal digits: " + key)
        return value

    def boolean(self, key, required=True, default=None):
        return self._typed(key, bool, "a boolean", required, default)

    def array(self, key, required=True, default=None):
        return self._typed(key, list, "an array", required, default)

    def obj_member(self, key, required=True, default=None):
        return self._typed(key, dict, "an object", required, default)


async def read_body(request):
    return Body(parse_json_object(await request.read()))
