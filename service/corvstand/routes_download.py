"""Block download host: prepare, diff and the GET of stored blocks.

A file version is served from its block list ("manifest"): the stored blocks in order, each
kept under the SHA-1 of its stored bytes in the block folder (ciphertext on deployments that
encrypt blocks), plus the SHA-1 and size of the whole plain file. A version without a block
list on a deployment that does not encrypt is cut into blocks from its content on first use.
"""

import hashlib
import json
import os
import secrets
import time

from aiohttp import web

from . import codes
from .app import CONFIG, STORE, api_route
from .codes import ApiError
from .envelope import read_body, reply
from .routes_account import authenticate
from .routes_items import READ, accessible
from .store import TYPE_FILE

BLOCK_SIZE = 4 * 1024 * 1024
# Most block indices one diff request may ask for.
MAX_BIDS = 64
# Request header that carries a block's download ticket, and the tickets' lifetime.
TICKET_HEADER = "X-Block-Ticket"
TICKET_SECONDS = 3600
BLOCK_PATH = "/block"
TICKETS = "download_tickets"

PREPARE = "/v2/xfile/file/download/prepare"
DIFF = "/v2/xfile/file/download/diff"


def _is_sha1(text):
    return isinstance(text, str) and len(text) == 40 and all(c in "0123456789abcdef" for c in text)


# -- block folder and block lists -----------------------------------------------------------

def blocks_dir(store):
    return os.path.join(os.path.dirname(store.content_dir), "blocks")


def block_file(store, sha1):
    if not _is_sha1(sha1):
        return None
    return os.path.join(blocks_dir(store), sha1[:2], sha1)


def put_block(store, data):
    """Keeps stored block bytes under their SHA-1; returns the block's record."""
    sha1 = hashlib.sha1(data).hexdigest()
    path = block_file(store, sha1)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        tmp = "%s.%s.tmp" % (path, secrets.token_hex(4))
        with open(tmp, "wb") as out:
            out.write(data)
        os.replace(tmp, path)
    return {"s": sha1, "w": hashlib.md5(data).hexdigest(), "z": len(data)}


def _manifest_path(store, xid, version):
    return os.path.join(blocks_dir(store), "manifests", str(int(xid)), "%d.json" % int(version))


def save_manifest(store, xid, version, blocks, sha1, size):
    """Records the block list of a file version: blocks are records of put_block, in order."""
    path = _manifest_path(store, xid, version)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump({"sha1": sha1, "size": size, "blocks": blocks}, out)
    os.replace(tmp, path)


def load_manifest(store, xid, version):
    try:
        with open(_manifest_path(store, xid, version), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def _version_row(store, xid, version):
    row = store.db.execute("SELECT sha1, xsize FROM file_versions WHERE xid = ? AND file_version = ?",
                           (xid, version)).fetchone()
    return None if row is None else (row[0], row[1])


def manifest_of(store, config, item, version):
    """The block list of a version of a file; 4003 when the version is unknown, 4008 when its
    blocks are not there."""
    found = load_manifest(store, item["xid"], version)
    if found is not None:
        return found
    row = _version_row(store, item["xid"], version)
    if row is None:
        raise ApiError(codes.NOT_FOUND, "no such file version")
    sha1, size = row
    if config.crypto == 1:
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "the version has no stored blocks")
    source = store.content_path(sha1) if size else None
    if size and source is None:
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "the version's content is missing")
    blocks = []
    if size:
        with open(source, "rb") as f:
            while True:
                data = f.read(BLOCK_SIZE)
                if not data:
                    break
                blocks.append(put_block(store, data))
    save_manifest(store, item["xid"], version, blocks, sha1, size)
    return load_manifest(store, item["xid"], version)


# -- API ----------------------------------------------------------------------------------

def _file_item(store, user, xid):
    item = accessible(store, user, xid, READ)
    if item["xtype"] != TYPE_FILE:
        raise ApiError(codes.NOT_ALLOWED, "not a file")
    return item


def _block_max(manifest):
    return -1 if manifest["size"] == 0 else len(manifest["blocks"]) - 1


async def prepare(request):
    store = request.app[STORE]
    body = await read_body(request)
    user, _ = await authenticate(request, body)
    item = _file_item(store, user, body.u64("xid"))
    version = body.u64("fileVer", required=False, default=0) or item["file_version"]
    manifest = manifest_of(store, request.app[CONFIG], item, version)
    return reply({"xid": item["xid"], "file_version": version, "block_max": _block_max(manifest),
                  "sha1": manifest["sha1"], "size": manifest["size"]})


async def diff(request):
    store = request.app[STORE]
    body = await read_body(request)
    user, _ = await authenticate(request, body)
    item = _file_item(store, user, body.u64("xid"))
    version = body.u64("fileVer")
    bids = body.array("bids")
    if len(bids) > MAX_BIDS:
        raise ApiError(codes.PARAM_INVALID, "too many block indices")
    manifest = manifest_of(store, request.app[CONFIG], item, version)
    count = _block_max(manifest) + 1
    tickets = request.app[TICKETS]
    now = time.time()
    for ticket in [t for t, v in tickets.items() if v[1] < now]:
        del tickets[ticket]
    bundle = []
    for bid in bids:
        if isinstance(bid, bool) or not isinstance(bid, int) or bid < 0 or bid >= count:
            raise ApiError(codes.PARAM_INVALID, "no such block index: %r" % (bid,))
        block = manifest["blocks"][bid]
        ticket = secrets.token_hex(16)
        tickets[ticket] = (block["s"], now + TICKET_SECONDS)
        bundle.append({"i": bid, "t": "/d/" + block["s"], "w": block["w"], "s": block["s"],
                       "m": {TICKET_HEADER: ticket}})
    return reply({"xid": item["xid"], "file_version": version, "bundle": bundle})


async def get_block(request):
    """GET of a stored block; the ticket header of the diff reply must name this block."""
    store = request.app[STORE]
    sha1 = request.match_info["sha1"]
    granted = request.app[TICKETS].get(request.headers.get(TICKET_HEADER, ""))
    if granted is None or granted[0] != sha1 or granted[1] < time.time():
        raise ApiError(codes.NO_RIGHT, "no ticket for this block", status=403)
    path = block_file(store, sha1)
    if path is None or not os.path.isfile(path):
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "no such block", status=404)
    # Streamed from the file: the request recorder keeps no copy of block bytes.
    return web.FileResponse(path, headers={"Content-Type": "application/octet-stream"})


# -- admin: seeding stored blocks -----------------------------------------------------------

async def admin_put_block(request):
    """Raw body: the stored bytes of one block. Data: "s", "w", "z"."""
    data = await request.read()
    return reply(put_block(request.app[STORE], data))


async def admin_set_manifest(request):
    """xid, optional file_version (default: the current one), blocks (SHA-1s of stored
    blocks, in order), sha1 and size of the whole plain file."""
    store = request.app[STORE]
    body = await read_body(request)
    xid = body.u64("xid")
    item = store.item(xid)
    if item is None or item["xtype"] != TYPE_FILE:
        raise ApiError(codes.NOT_FOUND, "no such file")
    version = body.u64("file_version", required=False, default=0) or item["file_version"]
    sha1 = body.string("sha1").lower()
    if not _is_sha1(sha1):
        raise ApiError(codes.PARAM_INVALID, "sha1 is 40 hexadecimal digits")
    size = body.u64("size")
    blocks = []
    for s in body.array("blocks"):
        path = block_file(store, s)
        if path is None or not os.path.isfile(path):
            raise ApiError(codes.PARAM_INVALID, "no stored block %r" % (s,))
        with open(path, "rb") as f:
            data = f.read()
        blocks.append({"s": s, "w": hashlib.md5(data).hexdigest(), "z": len(data)})
    save_manifest(store, xid, version, blocks, sha1, size)
    return reply({"xid": xid, "file_version": version, "block_max": -1 if size == 0 else len(blocks) - 1})


def setup(app):
    app[TICKETS] = {}
    api_route(app, "POST", PREPARE, prepare)
    api_route(app, "POST", DIFF, diff)
    app.router.add_get(BLOCK_PATH + "/d/{sha1}", get_block)


def setup_admin(app):
    app.router.add_post("/_admin/blocks/put", admin_put_block)
    app.router.add_post("/_admin/blocks/manifest", admin_set_manifest)
