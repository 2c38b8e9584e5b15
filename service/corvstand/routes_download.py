"""Block download host: prepare, diff and the GET of stored blocks.

A file version is served from its block list ("manifest"): the stored blocks in order, each
kept under the SHA-1 of its stored bytes in the block folder (ciphertext on deployments that
encrypt blocks), plus the SHA-1 and size of the whole plain file. A version without a block
list on a deployment that does not encrypt is cut into blocks from its content on first use.
"""

import hashlib
import os
import secrets
import time

from aiohttp import web

from . import codes, routes_legacy
from .blocks_store import BLOCK_HOST_PATH, BLOCK_SIZE
from .codes import ApiError
from .envelope import is_int, read_body, reply
from .keys import BLOCKS, CONFIG, DOWNLOAD_TICKETS, STORE
from .routing import api_route
from .routes_account import signed_in
from .store import READ, TYPE_FILE

# Most block indices one diff request may ask for.
MAX_BIDS = 64
# Request header that carries a block's download ticket, and the tickets' lifetime.
TICKET_HEADER = "X-Block-Ticket"
TICKET_SECONDS = 3600
MAX_TICKETS = 100000

PREPARE = "/v2/xfile/file/download/prepare"
DIFF = "/v2/xfile/file/download/diff"


# -- block lists ----------------------------------------------------------------------------

def manifest_of(request, item, version):
    """The block list of a version of a file; 4003 when the version is unknown, 4008 when its
    blocks are not there."""
    store = request.app[STORE]
    blocks = request.app[BLOCKS]
    found = blocks.load_manifest(item["xid"], version)
    if found is not None:
        return found
    row = store.file_version(item["xid"], version)
    if row is None:
        raise ApiError(codes.NOT_FOUND, "no such file version")
    sha1, size = row["sha1"], row["xsize"]
    if request.app[CONFIG].crypto == 1:
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "the version has no stored blocks")
    source = store.content_path(sha1) if size else None
    if size and source is None:
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "the version's content is missing")
    records = []
    if size:
        with open(source, "rb") as f:
            while True:
                data = f.read(BLOCK_SIZE)
                if not data:
                    break
                records.append(blocks.store_block(data))
    blocks.save_manifest(item["xid"], version, records, sha1, size)
    return blocks.load_manifest(item["xid"], version)


# -- API ----------------------------------------------------------------------------------

def _file_item(store, user, xid):
    item = store.accessible_item(user, xid, READ)
    if item["xtype"] != TYPE_FILE:
        raise ApiError(codes.NOT_ALLOWED, "not a file")
    return item


def _block_max(manifest):
    return -1 if manifest["size"] == 0 else len(manifest["blocks"]) - 1


async def prepare(request):
    body, user = await signed_in(request)
    item = _file_item(request.app[STORE], user, body.u64("xid"))
    version = body.u64("fileVer", required=False, default=0) or item["file_version"]
    manifest = manifest_of(request, item, version)
    # "stub" serves the older download engine (routes_legacy.py).
    return reply({"xid": item["xid"], "file_version": version, "block_max": _block_max(manifest),
                  "sha1": manifest["sha1"], "size": manifest["size"],
                  "stub": routes_legacy.stub_entries(manifest, item["xid"], version)})


async def diff(request):
    body, user = await signed_in(request)
    item = _file_item(request.app[STORE], user, body.u64("xid"))
    version = body.u64("fileVer")
    bids = body.array("bids")
    if len(bids) > MAX_BIDS:
        raise ApiError(codes.PARAM_INVALID, "too many block indices")
    manifest = manifest_of(request, item, version)
    count = _block_max(manifest) + 1
    tickets = request.app[DOWNLOAD_TICKETS]
    now = time.time()
    for ticket in [t for t, v in tickets.items() if v[1] < now]:
        del tickets[ticket]
    while len(tickets) + len(bids) > MAX_TICKETS:      # the oldest go first
        del tickets[next(iter(tickets))]
    bundle = []
    for bid in bids:
        if not is_int(bid) or not 0 <= bid < count:
            raise ApiError(codes.PARAM_INVALID, "no such block index: %r" % (bid,))
        block = manifest["blocks"][bid]
        ticket = secrets.token_hex(16)
        tickets[ticket] = (block["s"], now + TICKET_SECONDS)
        bundle.append({"i": bid, "t": "/d/" + block["s"], "w": block["w"], "s": block["s"],
                       "m": {TICKET_HEADER: ticket}})
    return reply({"xid": item["xid"], "file_version": version, "bundle": bundle})


async def get_block(request):
    """GET of a stored block; the ticket header of the diff reply must name this block."""
    sha1 = request.match_info["sha1"]
    granted = request.app[DOWNLOAD_TICKETS].get(request.headers.get(TICKET_HEADER, ""))
    if granted is None or granted[0] != sha1 or granted[1] < time.time():
        raise ApiError(codes.NO_RIGHT, "no ticket for this block", status=403)
    path = request.app[BLOCKS].block_path(sha1)
    if path is None or not os.path.isfile(path):
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "no such block", status=404)
    # Streamed from the file: the request recorder keeps no copy of block bytes.
    return web.FileResponse(path, headers={"Content-Type": "application/octet-stream"})


# -- admin: seeding stored blocks -----------------------------------------------------------

async def admin_put_block(request):
    """Raw body: the stored bytes of one block. Data: "s", "w", "z"."""
    data = await request.read()
    return reply(request.app[BLOCKS].store_block(data))


async def admin_set_manifest(request):
    """xid, optional file_version (default: the current one), blocks (SHA-1s of stored
    blocks, in order), sha1 and size of the whole plain file."""
    store = request.app[STORE]
    blocks = request.app[BLOCKS]
    body = await read_body(request)
    xid = body.u64("xid")
    item = store.item(xid)
    if item is None or item["xtype"] != TYPE_FILE:
        raise ApiError(codes.NOT_FOUND, "no such file")
    version = body.u64("file_version", required=False, default=0) or item["file_version"]
    sha1 = body.sha1()
    size = body.u64("size")
    records = []
    known = {}
    for s in body.array("blocks"):
        if not isinstance(s, str):
            raise ApiError(codes.PARAM_INVALID, "blocks holds SHA-1 texts")
        if s not in known:
            path = blocks.block_path(s)
            if path is None or not os.path.isfile(path):
                raise ApiError(codes.PARAM_INVALID, "no stored block %r" % (s,))
            with open(path, "rb") as f:
                data = f.read()
            known[s] = {"s": s, "w": hashlib.md5(data).hexdigest(), "z": len(data)}
        records.append(dict(known[s]))
    blocks.save_manifest(xid, version, records, sha1, size)
    manifest = {"size": size, "blocks": records}
    return reply({"xid": xid, "file_version": version, "block_max": _block_max(manifest)})


def setup(app):
    app[DOWNLOAD_TICKETS] = {}
    api_route(app, "POST", PREPARE, prepare)
    api_route(app, "POST", DIFF, diff)
    app.router.add_get(BLOCK_HOST_PATH + "/d/{sha1}", get_block)


def setup_admin(app):
    app.router.add_post("/_admin/blocks/put", admin_put_block)
    app.router.add_post("/_admin/blocks/manifest", admin_set_manifest)
