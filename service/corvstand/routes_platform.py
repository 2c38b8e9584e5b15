"""Platform configuration ("/platform/config"), server information ("/v2/server/info")
and the login logo."""

import struct
import zlib

from aiohttp import web

from .blocks_store import BLOCK_HOST_PATH
from .envelope import reply
from .keys import CONFIG
from .routing import api_route

LOGO_PATH = "/static/login_logo.png"


def _png(width, height, rgb):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))


LOGO = _png(4, 4, (0x1b, 0x24, 0x33))


def merge(base, overrides):
    """Deep merge of override members into a copy of base."""
    out = dict(base)
    for key, value in overrides.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge(out[key], value)
        else:
            out[key] = value
    return out


def platform_data(config):
    data = {
        "sitename": "澜舟企业云盘",
        "api_server": "//" + config.authority(),
        "media_server": "//" + config.authority(),
        "windows_logo": "http://" + config.plain_authority() + LOGO_PATH,
        "web_server": "//" + config.authority(),
        "windowssync_updateurl": "",
        "product_type": 2,
        "default_domain_ident": "",
        "https": "1" if config.https else "0",
    }
    return merge(data, config.platform_overrides)


def server_info_data(config):
    host = "//" + config.host_for_url
    data = {
        "common": {"host": config.scheme + "://" + config.host_for_url, "port": config.port},
        "block": {
            "upload": {"host": host, "port": config.port, "path": BLOCK_HOST_PATH},
            "download": {"host": host, "port": config.port, "path": BLOCK_HOST_PATH},
        },
        "zpush_config": {"host": host, "port": config.port, "path": ""},
        "crypto": config.crypto,
    }
    return merge(data, config.server_info_overrides)


async def platform_config(request):
    return reply(platform_data(request.app[CONFIG]))


async def server_info(request):
    return reply(server_info_data(request.app[CONFIG]))


async def logo(request):
    return web.Response(body=LOGO, content_type="image/png")


def setup(app):
    app.router.add_get("/platform/config", platform_config)
    api_route(app, "POST", "/v2/server/info", server_info)
    app.router.add_get(LOGO_PATH, logo)
