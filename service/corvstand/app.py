"""The aiohttp application: middlewares, shared state and the route areas."""

import asyncio
import logging
import sqlite3
import traceback

from aiohttp import web

from . import codes
from . import (push, routes_account, routes_admin, routes_checkup, routes_download, routes_items,
               routes_legacy, routes_platform, routes_tree, routes_update, routes_upload)
from .blocks_store import BlockStore
from .codes import ApiError
from .config import Config  # noqa: F401  (the command line and the tests build it from here)
from .envelope import MAX_ADMIN_BODY, error_reply
from .keys import BLOCKS, CONFIG, FAULTS, RECORDER, STORE
from .recorder import Recorder, route_of

log = logging.getLogger("corvstand")

# The route areas. Each module may have setup(app), and setup_admin(app) for the routes that
# only --admin serves; a new area is one more entry here.
ROUTE_MODULES = (
    routes_platform,
    routes_account,
    routes_items,
    routes_tree,
    routes_checkup,
    routes_update,
    routes_download,
    routes_upload,
    routes_legacy,
    routes_admin,
    push,
)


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


async def _close_store(app):
    yield
    app[STORE].close()


def build_app(store, config):
    """The application over store, which it closes at its clean-up."""
    app = web.Application(middlewares=[record_requests, catch_errors, inject_faults],
                          client_max_size=MAX_ADMIN_BODY)
    app[STORE] = store
    app[CONFIG] = config
    app[RECORDER] = Recorder() if config.admin else None
    app[FAULTS] = []
    app[BLOCKS] = BlockStore(store, crypto=config.crypto)
    app.cleanup_ctx.append(_close_store)
    for module in ROUTE_MODULES:
        setup = getattr(module, "setup", None)
        if setup is not None:
            setup(app)
        setup_admin = getattr(module, "setup_admin", None)
        if config.admin and setup_admin is not None:
            setup_admin(app)
    return app
