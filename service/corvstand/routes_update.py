"""The update site: the check ("/update/check"), the index zip and the packages.

Packages are made on request and signed with a key made when the service starts (a detached
Ed25519 signature of the installer, stored beside it in the package as "<installer>.sig"). The
admin interface chooses what the site offers ("/_admin/update/case") and gives the public key
("/_admin/update/key"). Cases:

- "none": the check answers "noUpdate" (the default);
- "signed": a newer version whose installer is signed;
- "tampered": the installer was changed after signing (the index's MD5 is that of the change);
- "unsigned": no signature in the package;
- "downgrade": the index names an older version than the client's;
- "dotdot": the package holds an entry "../escape.sh".
"""

import base64
import hashlib
import io
import zipfile

from aiohttp import web
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from . import codes
from .codes import ApiError
from .envelope import encode_json, read_body, reply
from .keys import UPDATE_SITE as STATE

CASES = ("none", "signed", "tampered", "unsigned", "downgrade", "dotdot")
INSTALLER = "corvane-setup.sh"
# The installer leaves a mark beside itself with its arguments, so that tests see it ran.
INSTALLER_SCRIPT = b'#!/bin/sh\necho "$@" > "$(dirname "$0")/installer_ran"\n'


def _state(app):
    return app[STATE]


def _zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries:
            zf.writestr(zipfile.ZipInfo(name), data)
    return buf.getvalue()


def _package(state, case):
    """(index.ini text, package zip bytes) of a case."""
    key = state["key"]
    installer = INSTALLER_SCRIPT
    signature = key.sign(installer)
    entries = [(INSTALLER, installer), (INSTALLER + ".sig", signature)]
    if case == "tampered":
        installer = installer + b"touch /tmp/owned\n"
        entries = [(INSTALLER, installer), (INSTALLER + ".sig", signature)]
    elif case == "unsigned":
        entries = [(INSTALLER, installer)]
    elif case == "dotdot":
        entries = [("../escape.sh", installer), (INSTALLER, installer)]
    version = state["old_version"] if case == "downgrade" else state["version"]
    index = ("[Install]\r\nLastV=%s\r\nSrc=pkg\\%s.zip\r\nDst=%s\r\nMD5=%s\r\n"
             % (version, case, INSTALLER, hashlib.md5(installer).hexdigest().upper()))
    return index, _zip(entries)


async def check(request):
    state = _state(request.app)
    state["checks"].append(dict(request.query))
    case = state["case"]
    if case == "none":
        body = {"result": "noUpdate"}
    else:
        base = "%s://%s/update/site/%s" % (request.scheme, request.host, case)
        body = {"result": "ok", "url": base,
                "upgradeinfo": base64.b64encode(state["notes"].encode("utf-8")).decode("ascii"),
                "upversion": state["version"]}
    return web.Response(body=encode_json(body), content_type="application/json", charset="utf-8")


async def site_file(request):
    case = request.match_info["case"]
    if case not in CASES or case == "none":
        raise web.HTTPNotFound()
    index, package = _package(_state(request.app), case)
    name = request.match_info["name"]
    if name == "index2.zip":
        return web.Response(body=_zip([("index.ini", index.encode("utf-8"))]),
                            content_type="application/zip")
    if name == "pkg/%s.zip" % case:
        return web.Response(body=package, content_type="application/zip")
    raise web.HTTPNotFound()


async def admin_case(request):
    body = await read_body(request)
    case = body.string("case")
    if case not in CASES:
        raise ApiError(codes.PARAM_INVALID, "case is one of " + ", ".join(CASES))
    state = _state(request.app)
    state["case"] = case
    for member in ("version", "old_version", "notes"):
        value = body.string(member, required=False)
        if value is not None:
            state[member] = value
    return reply({"case": case, "version": state["version"]})


async def admin_key(request):
    raw = _state(request.app)["key"].public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return reply({"public_key": raw.hex(), "checks": _state(request.app)["checks"]})


def setup(app):
    app[STATE] = {"case": "none", "version": "9.0.0", "old_version": "0.0.1",
                  "notes": "新版本\\n修复了若干问题", "key": Ed25519PrivateKey.generate(), "checks": []}
    app.router.add_get("/update/check", check)
    app.router.add_get("/update/site/{case}/{name:.+}", site_file)


def setup_admin(app):
    app.router.add_post("/_admin/update/case", admin_case)
    app.router.add_get("/_admin/update/key", admin_key)
