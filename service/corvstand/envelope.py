"""JSON envelope: reading request bodies strictly and writing replies."""

import json
import math
import re

from aiohttp import web

from .codes import ApiError, PARAM_INVALID, PARAM_MISSING
from .store import is_sha1

U64_MAX = (1 << 64) - 1
I64_MIN = -(1 << 63)
I64_MAX = (1 << 63) - 1
I32_MIN = -(1 << 31)
I32_MAX = (1 << 31) - 1

# Bodies of API calls; the admin interface takes larger ones (file contents in Base64).
MAX_API_BODY = 8 * 1024 * 1024
MAX_ADMIN_BODY = 64 * 1024 * 1024
ADMIN_PREFIX = "/_admin"
# Nesting of arrays and objects in a request body.
MAX_DEPTH = 64

_SURROGATE = re.compile("[\ud800-\udfff]")


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def encode_json(value):
    """UTF-8 JSON text; a text that is no valid Unicode (a lone surrogate taken from a header
    or a path) is written as an escape instead of failing the answer."""
    try:
        return dumps(value).encode("utf-8")
    except UnicodeEncodeError:
        return json.dumps(value, ensure_ascii=True, separators=(",", ":")).encode("ascii")


def reply(data=None, code=0, message=None, status=200):
    body = {"code": code}
    if message:
        body["message"] = message
    if data is not None:
        body["data"] = data
    return web.Response(status=status, body=encode_json(body),
                        content_type="application/json", charset="utf-8")


def error_reply(err):
    return reply(data=err.data, code=err.code, message=err.message or None, status=err.status)


def is_int(value):
    """A JSON integer (true and false are not)."""
    return isinstance(value, int) and not isinstance(value, bool)


def _reject_constant(name):
    raise ValueError("not a JSON number: " + name)


def is_text(value):
    """A string that is valid Unicode: no lone surrogate (as "\\ud800" escapes make)."""
    return isinstance(value, str) and (value.isascii() or _SURROGATE.search(value) is None)


def check_text(value, what):
    """Refuses (1004) a text from outside (header, query, path) that is not valid Unicode."""
    if not is_text(value):
        raise ApiError(PARAM_INVALID, what + " is not valid UTF-8 text")
    return value


def _check_parsed(value):
    """Refuses nesting deeper than MAX_DEPTH, texts that are not valid Unicode and numbers
    out of the double range, so that nothing a handler keeps or answers can fail later."""
    pending = [(value, 1)]
    while pending:
        node, depth = pending.pop()
        if isinstance(node, str):
            if not is_text(node):
                raise ApiError(PARAM_INVALID, "request body holds a text that is not valid Unicode")
        elif isinstance(node, float):
            if not math.isfinite(node):
                raise ApiError(PARAM_INVALID, "request body holds a number out of range")
        elif isinstance(node, (dict, list)):
            if depth > MAX_DEPTH:
                raise ApiError(PARAM_INVALID, "request body nests too deeply")
            if isinstance(node, dict):
                for key in node:
                    if not is_text(key):
                        raise ApiError(PARAM_INVALID,
                                       "request body holds a text that is not valid Unicode")
                children = node.values()
            else:
                children = node
            pending.extend((c, depth + 1) for c in children if isinstance(c, (str, float, dict, list)))


def parse_json_object(raw):
    """Parses a request body; an empty body is an empty object."""
    if not raw.strip():
        return {}
    try:
        text = raw.decode("utf-8")
        value = json.loads(text, parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise ApiError(PARAM_INVALID, "request body is not valid JSON")
    if not isinstance(value, dict):
        raise ApiError(PARAM_INVALID, "request body is not a JSON object")
    _check_parsed(value)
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

    def ranged(self, key, lo, hi, required=True, default=None):
        """An integer from lo to hi."""
        return self._int(key, lo, hi, required, default)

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


async def read_limited(request, limit):
    """The request's bytes; 413 (1004) when there are more than limit."""
    length = request.content_length
    if length is not None and length > limit:
        raise ApiError(PARAM_INVALID, "request body too large", status=413)
    data = await request.read()
    if len(data) > limit:
        raise ApiError(PARAM_INVALID, "request body too large", status=413)
    return data


async def read_body(request):
    limit = MAX_ADMIN_BODY if request.path.startswith(ADMIN_PREFIX) else MAX_API_BODY
    return Body(parse_json_object(await read_limited(request, limit)))
