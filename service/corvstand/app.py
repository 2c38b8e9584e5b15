"""The aiohttp application: middlewares, shared state and the route areas."""

import asyncio
import logging
import sqlite3
import traceback

from aiohttp import web

from . import codes
from .blocks_store import BlockStore
from .codes import ApiError
from .envelope import error_reply
from .recorder import Recorder, route_of

log = logging.getLogger("corvstand")

MAX_JSON_BODY = 64 * 1024 * 1024


class Config:
    """What the service tells clients about itself, and its switches."""

    def __init__(self, host="127.0.0.1", port=0, https=False, plain_port=None, admin=False,
                 token_lifetime=7200, crypto=0):
        self.host = host
        self.port = port
        self.https = https
        self.plain_port = plain_port
        self.admin = admin
        self.token_lifetime = token_lifetime
        self.crypto = crypto
        self.platform_overrides = {}
        self.server_info_overrides = {}

    @property
    def scheme(self):
        return "https" if self.https else "http"

    @property
    def host_for_url(self):
        return "[" + self.host + "]" if ":" in self.host else self.host

    def authority(self, port=None):
        return "%s:%d" % (self.host_for_url, self.port if port is None else port)

    def plain_authority(self):
        """Address of the plain-HTTP listener (the main one when it speaks HTTP)."""
        if not self.https:
            return self.authority()
        if self.plain_port:
            return self.authority(self.plain_port)
        return self.authority()


STORE = "store"
CONFIG = "config"
RECORDER = "recorder"
FAULTS = "faults"
BLOCKS = "blocks"


def api_route(app, method, path, handler):
    """Serves an API path both at the root and under "/api" (the API host's path)."""
    app.router.add_route(method, path, handler)
    app.router.add_route(method, "/api" + path, handler)


def device_of(request):
    """The device id that a change is recorded with."""
    return request.headers.get("mv-did", "")


def _is_multipart(request):
    return request.content_type.startswith("multipart/")


@web.middleware
async def record_requests(request, handler):
    recorder = request.app[RECORDER]
    if recorder is None or request.path.startswith("/_admin"):
        return await handler(request)
    body = None
    if not _is_multipart(request):
        try:
            body = await request.read()
        except web.HTTPException:
            body = b""
    entry = recorder.start(request, body)
    request["record"] = entry
    response = await handler(request)
    body = getattr(response, "body", None)   # streamed answers have none
    Recorder.finish(entry, response.status,
                    bytes(body) if isinstance(body, (bytes, bytearray)) else None)
    return response


@web.middleware
async def catch_errors(request, handler):
    try:
        return await handler(request)
    except ApiError as err:
        return error_reply(err)
    except web.HTTPException as exc:
        if exc.status in (404, 405):
            return error_reply(ApiError(codes.UNKNOWN_ERROR, "no such API: %s %s" % (
                request.method, request.path), status=exc.status))
        if exc.status == 413:
            return error_reply(ApiError(codes.PARAM_INVALID, "request body too large", status=413))
        if exc.status < 400:
            raise
        return error_reply(ApiError(codes.UNKNOWN_ERROR, exc.reason, status=exc.status))
    except asyncio.CancelledError:
        raise
    except sqlite3.Error:
        log.error("request %s %s failed in the database:\n%s", request.method, request.path,
                  traceback.format_exc())
        return error_reply(ApiError(codes.DATABASE_ERROR, "database error", status=500))
    except Exception:
        log.error("request %s %s failed:\n%s", request.method, request.path,
                  traceback.format_exc())
        return error_reply(ApiError(codes.UNKNOWN_ERROR, "internal error", status=500))


async def _serve_for_effects(request, handler):
    """Serves a request whose answer an injected fault replaces: what the handler changed stays,
    what it answered or refused with is dropped."""
    try:
        await handler(request)
    except (ApiError, web.HTTPException):
        pass


@web.middleware
async def inject_faults(request, handler):
    faults = request.app[FAULTS]
    if faults and not request.path.startswith("/_admin"):
        route = route_of(request.path)
        for fault in faults:
            if fault["route"] == route and fault["times"] != 0:
                if fault["times"] > 0:
                    fault["times"] -= 1
                if fault["delay_ms"]:
                    await asyncio.sleep(fault["delay_ms"] / 1000.0)
                if fault["status"] is None:
                    break
                if fault.get("after_handler"):
                    await _serve_for_effects(request, handler)
                return web.Response(status=fault["status"], body=fault["body"].encode("utf-8"),
                                    content_type=fault["content_type"])
        faults[:] = [f for f in faults if f["times"] != 0]
    return await handler(request)


def build_app(store, config):
    from . import routes_account, routes_admin, routes_checkup, routes_items, routes_platform
    from . import routes_tree
    from . import routes_download
    from . import routes_upload
    from . import routes_legacy

    app = web.Application(middlewares=[record_requests, catch_errors, inject_faults],
                          client_max_size=MAX_JSON_BODY)
    app[STORE] = store
    app[CONFIG] = config
    app[RECORDER] = Recorder() if config.admin else None
    app[FAULTS] = []
    app[BLOCKS] = BlockStore(store, crypto=config.crypto)
    routes_platform.setup(app)
    routes_account.setup(app)
    routes_items.setup(app)
    routes_tree.setup(app)
    routes_checkup.setup(app)
    routes_download.setup(app)
    routes_upload.setup(app)
    routes_legacy.setup(app)
    if config.admin:
        routes_admin.setup(app)
        routes_tree.setup_admin(app)
        routes_download.setup_admin(app)
        routes_legacy.setup_admin(app)
    from . import push
    push.setup(app)
    return app
