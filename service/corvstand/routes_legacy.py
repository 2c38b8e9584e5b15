"""The older block protocol: upload create / exists / commit / rollback, raw block posts,
the "stub" list of the prepare reply and block fetches answered as stored block records.

Create, exists, commit, rollback and prepare share their paths with the block hosts: the
handlers of routes_upload.py hand requests in the older form (is_older_upload, is_older_commit,
is_older_rollback) to the handlers here, and the prepare reply of routes_download.py carries
stub_entries. Blocks live in the block store of the upload host.

An upload is a session in memory: the file's SHA-1 and size, one stub per block and the blocks
received so far. A block post carries only the block's bytes (and the session token in
"X-Auth-Token"): it is stored under its SHA-1 and given to the lowest block of that size that
the poster's most recent session still needs. The commit names every block it sent with its
SHA-1; a block listed there counts when a stored block of that SHA-1 and the block's size is
there. A commit that finds blocks missing answers code 0 with the list of the missing blocks
({"i", "t"}) and keeps the session, so that the client posts them and commits again. A create
or exists request that matches an open session (same user, target, SHA-1 and size) answers with
the blocks that are still missing: an interrupted upload resumes.

Stored block record of a fetch: one header line
"VANTOR_API_BLOCK;bid=..;crc=..;weak=..;strong=..;version=..;stub=..;xid=..;size=<hex>\\n",
then the block's bytes.
"""

import asyncio
import hashlib
import os
import time
import zlib

from aiohttp import web

from . import codes
from .blocks_store import MAX_STORED_BLOCK, block_count, plain_size
from .codes import ApiError
from .envelope import dumps, is_int, read_body, read_limited, reply
from .keys import BLOCKS, CONFIG, LEGACY_FORCED_PARTIAL, LEGACY_SESSIONS, STORE
from .routing import api_route, device_of
from .routes_account import authenticate, signed_in
from .store import READ, TYPE_FILE, TYPE_FOLDER, WRITE, fold, valid_name

BLOCK_UPLOAD = "/xfile/file/block/upload"
BLOCK_DOWNLOAD = "/xfile/file/block/download"

NOT_MODIFIED = 4005
BLOCKS_EXIST = 4006
STORAGE_ENGINE_ERROR = 4010

RECORD_PREFIX = b"VANTOR_API_BLOCK"
# Open uploads one user may keep; a new one beyond that drops the least recently used.
MAX_OPEN_PER_USER = 64


def _size_text(body):
    """"size" as decimal text (an integer is taken too)."""
    value = body.obj.get("size")
    if value is None:
        raise ApiError(codes.PARAM_MISSING, "missing parameter: size")
    if is_int(value) and value >= 0:
        return value
    if isinstance(value, str) and value.isascii() and value.isdigit() and len(value) <= 20:
        return int(value)
    raise ApiError(codes.PARAM_INVALID, "size is a decimal number")


def _block_count(size):
    """An empty file is one empty block."""
    return max(1, block_count(size))


# -- sessions ---------------------------------------------------------------------------------

class Session:
    def __init__(self, key, user_xid, kind, xid, version, sha1, size, parent_xid=0, name=""):
        self.key = key
        self.user_xid = user_xid
        self.kind = kind                  # "create" or "exists"
        self.xid = xid
        self.version = version
        self.sha1 = sha1
        self.size = size
        self.parent_xid = parent_xid
        self.name = name
        self.count = _block_count(size)
        self.secret = os.urandom(16)      # makes the stubs, which are not kept
        self.received = {}                # block index -> SHA-1 of its stored bytes
        self.committing = False
        self.touched = time.monotonic()

    def missing(self):
        return [i for i in range(self.count) if i not in self.received]

    def stub(self, i):
        mark = hashlib.sha256(self.secret + i.to_bytes(8, "little")).hexdigest()[:8]
        return "lgu-%d-%d-%d-%s" % (self.xid, self.version, i, mark)

    def stub_list(self, indices):
        return [{"i": i, "t": self.stub(i)} for i in indices]


def _sessions(request):
    return request.app[LEGACY_SESSIONS]


def _sessions_of(request, user_xid, xid, version):
    """The open uploads of a user into this version of a file."""
    return [s for s in _sessions(request)
            if s.user_xid == user_xid and s.xid == xid and s.version == version]


def _add(request, session):
    sessions = _sessions(request)
    mine = [s for s in sessions if s.user_xid == session.user_xid]
    if len(mine) >= MAX_OPEN_PER_USER:
        sessions.remove(min(mine, key=lambda s: s.touched))
    sessions.append(session)


def _find(request, key):
    for s in _sessions(request):
        if s.key == key:
            return s
    return None


# -- choosing the protocol --------------------------------------------------------------------

def is_older_upload(body):
    """Create and exists of the older protocol send "size" as decimal text."""
    return isinstance(body.obj.get("size"), str)


def is_older_commit(body):
    """A commit of the older protocol carries "blockCommitInfo" (also when null)."""
    return "blockCommitInfo" in body.obj


def is_older_rollback(request, body):
    """A rollback of an open upload of the older protocol."""
    token = body.obj.get("token")
    if not isinstance(token, str):
        return False
    try:
        user = request.app[STORE].user_for_token(token)
    except ApiError:
        return False
    return bool(_sessions_of(request, user["xid"], body.obj.get("xid"), body.obj.get("fileVer")))


def _open_reply(session):
    session.touched = time.monotonic()
    return reply({"xid": session.xid, "file_version": session.version,
                  "stub": session.stub_list(session.missing())})


def _check_block_info(body):
    info = body.obj.get("blockInfo")
    if info is None:
        return
    if not isinstance(info, list) or not all(isinstance(e, dict) for e in info):
        raise ApiError(codes.PARAM_INVALID, "blockInfo is an array of objects")


def _resume_or_open(request, key, sha1, size, from_known, new_session):
    """Answers a create or exists: the open upload of this key with the blocks it still lacks;
    else, when a stored file has this content, the file made from it at once (4006); else a new
    upload. from_known(blocks, known) makes that file, new_session() the upload."""
    session = _find(request, key)
    if session is None:
        blocks = request.app[BLOCKS]
        known = blocks.known_file(sha1, size) if size > 0 else None
        if known is not None:
            item = from_known(blocks, known)
            raise ApiError(BLOCKS_EXIST, "content already stored", data={"xid": item["xid"]})
        session = new_session()
        _add(request, session)
    return _open_reply(session)


# -- create and exists ------------------------------------------------------------------------

async def create(request, body):
    store = request.app[STORE]
    user = authenticate(request, body)
    parent = store.accessible_item(user, body.u64("xid"), WRITE)
    name = body.string("name")
    sha1 = body.sha1()
    size = _size_text(body)
    _check_block_info(body)
    if parent["xtype"] != TYPE_FOLDER:
        raise ApiError(codes.NOT_FOUND, "no such folder")
    if not valid_name(name):
        raise ApiError(codes.INVALID_NAME, "invalid name")

    existing = store.child_by_name(parent["xid"], name)
    if existing is not None:
        if existing["xtype"] == TYPE_FOLDER:
            return web.Response(body=dumps({"code": codes.TARGET_EXISTS, "message": "folder exists",
                                            "__data__": {"file": {"fileId": existing["xid"]}}}).encode(),
                                content_type="application/json", charset="utf-8")
        if existing["sha1"] == sha1 and existing["xsize"] == size:
            raise ApiError(NOT_MODIFIED, "file not modified", data={"xid": existing["xid"]})
        raise ApiError(STORAGE_ENGINE_ERROR, "file exists", data={"xid": existing["xid"]})

    store.check_room(parent, size)
    key = ("create", user["xid"], parent["xid"], fold(name), sha1, size)
    return _resume_or_open(
        request, key, sha1, size,
        lambda blocks, known: blocks.new_file_from_known(user, parent, name, sha1, size, known,
                                                         device_id=device_of(request)),
        lambda: Session(key, user["xid"], "create", store.next_xid(), 1, sha1, size,
                        parent_xid=parent["xid"], name=name))


async def exists(request, body):
    store = request.app[STORE]
    user = authenticate(request, body)
    item = store.accessible_item(user, body.u64("xid"), WRITE)
    sha1 = body.sha1()
    size = _size_text(body)
    _check_block_info(body)
    if item["xtype"] != TYPE_FILE:
        raise ApiError(codes.NOT_ALLOWED, "not a file")
    store.check_lock(user, item)
    if item["sha1"] == sha1 and item["xsize"] == size:
        raise ApiError(NOT_MODIFIED, "file not modified", data={"xid": item["xid"]})

    store.check_room(item, size, replaced=item["xsize"])
    key = ("exists", user["xid"], item["xid"], item["file_version"], sha1, size)
    return _resume_or_open(
        request, key, sha1, size,
        lambda blocks, known: blocks.new_version_from_known(user, item, sha1, size, known,
                                                            device_id=device_of(request)),
        lambda: Session(key, user["xid"], "exists", item["xid"], item["file_version"] + 1, sha1,
                        size))


# -- block posts ------------------------------------------------------------------------------

async def block_upload(request):
    store = request.app[STORE]
    user = store.user_for_token(request.headers.get("X-Auth-Token", ""))
    data = await read_limited(request, MAX_STORED_BLOCK)
    sha1 = hashlib.sha1(data).hexdigest()
    request.app[BLOCKS].put_block(sha1, data)
    mine = sorted((s for s in _sessions(request) if s.user_xid == user["xid"]),
                  key=lambda s: s.touched, reverse=True)
    for session in mine:
        for i in session.missing():
            if plain_size(session.size, i) == len(data):
                session.received[i] = sha1
                session.touched = time.monotonic()
                return reply({"i": i, "s": sha1})
    return reply({"s": sha1})


# -- commit and rollback ----------------------------------------------------------------------

def _take_commit_info(blocks, session, entries):
    """Counts every listed block whose stored bytes are there."""
    checked = set()
    for e in entries:
        if not isinstance(e, dict):
            raise ApiError(codes.PARAM_INVALID, "blockCommitInfo is an array of objects")
        i, t, s = e.get("i"), e.get("t"), e.get("s")
        if not is_int(i) or not 0 <= i < session.count:
            raise ApiError(codes.PARAM_INVALID, "no such block index: %r" % (i,))
        if not isinstance(s, str) or (i, s) in checked or t != session.stub(i):
            continue
        checked.add((i, s))
        if blocks.has_block(s.lower(), plain_size(session.size, i)):
            session.received[i] = s.lower()


def _check_target(store, session):
    if session.kind == "create":
        store.check_room(store.live_item(session.parent_xid), session.size)
    else:
        item = store.live_item(session.xid)
        if item["file_version"] != session.version - 1:
            raise ApiError(codes.CONCURRENT_CHANGE, "the file changed during the upload")
        store.check_room(item, session.size, replaced=item["xsize"])


async def _finish(request, store, user, session):
    """Makes the upload's file; False when its blocks do not make the file. The content is put
    together in a worker thread, so that the service answers meanwhile."""
    blocks = request.app[BLOCKS]
    device = device_of(request)
    _check_target(store, session)
    session.committing = True
    try:
        records = await asyncio.to_thread(blocks.assemble_content, session.sha1, session.size,
                                          [session.received[i] for i in range(session.count)])
    finally:
        session.committing = False
    if records is None:
        return False
    if session not in _sessions(request):
        raise ApiError(codes.NOT_FOUND, "the upload was rolled back")
    _check_target(store, session)
    with store.transaction():
        if session.kind == "create":
            parent = store.accessible_item(user, session.parent_xid, WRITE)
            store.create_item(user, parent, session.name, TYPE_FILE, session.sha1, session.size,
                              device_id=device, xid=session.xid)
        else:
            item = store.live_item(session.xid)
            store.update_content(user, item, session.sha1, session.size, device_id=device)
        # Plain blocks serve block downloads only where the deployment does not encrypt them.
        if request.app[CONFIG].crypto != 1 and session.size > 0:
            blocks.record_version(session.xid, session.version, session.sha1, session.size,
                                  records)
    return True


async def commit(request, body):
    store = request.app[STORE]
    user = authenticate(request, body)
    xid = body.u64("xid")
    version = body.i64("fileVer")
    block_max = body.u64("blockMax")
    entries = body.array("blockCommitInfo", required=False, default=[])
    sha1 = body.sha1()

    session = next(iter(_sessions_of(request, user["xid"], xid, version)), None)
    if session is None:
        # A file that is already there with this content and version (a repeated commit, or
        # content the service had before) commits without a session.
        item = store.item(xid)
        if item is not None and item["status"] == 0 and item["xtype"] == TYPE_FILE:
            store.check_access(user, item, READ)
            if item["file_version"] == version and item["sha1"] == sha1:
                return reply()
        raise ApiError(codes.NOT_FOUND, "no such upload")
    if sha1 != session.sha1:
        raise ApiError(codes.PARAM_INVALID, "sha1 differs from the upload's")
    if session.committing:
        raise ApiError(codes.CONCURRENT_CHANGE, "the upload is being committed")
    if block_max != session.count - 1:
        raise ApiError(codes.PARAM_INVALID, "blockMax is the last block's index")
    session.touched = time.monotonic()
    _take_commit_info(request.app[BLOCKS], session, entries)

    forced = request.app[LEGACY_FORCED_PARTIAL]
    if forced["times"] != 0:
        if forced["times"] > 0:
            forced["times"] -= 1
        listed = session.stub_list([entries[0]["i"] if entries else 0])
        if forced["index"] is not None:
            listed[0]["i"] = forced["index"]
        return reply(listed)

    missing = session.missing()
    if missing:
        return reply(session.stub_list(missing))
    if not await _finish(request, store, user, session):
        # Some block given to this upload was not the file's: every block is asked for again.
        session.received.clear()
        return reply(session.stub_list(session.missing()))
    if session in _sessions(request):
        _sessions(request).remove(session)
    return reply()


async def rollback(request, body):
    user = authenticate(request, body)
    for session in _sessions_of(request, user["xid"], body.u64("xid"), body.i64("fileVer")):
        _sessions(request).remove(session)
    return reply()


# -- downloads --------------------------------------------------------------------------------

def _download_stub(xid, version, index):
    return "lgd-%d-%d-%d" % (xid, version, index)


def stub_entries(manifest, xid, version):
    """The "stub" list of a prepare reply: every block with its stub, SHA-1 and MD5."""
    return [{"i": i, "t": _download_stub(xid, version, i), "s": b["s"], "w": b["w"]}
            for i, b in enumerate(manifest["blocks"])]


def _is_number(text):
    return text.isascii() and text.isdigit() and len(text) <= 20


def _block_record(bid, data, weak, strong, version, stub, xid):
    header = "%s;bid=%d;crc=%d;weak=%s;strong=%s;version=%d;stub=%s;xid=%d;size=%x\n" % (
        RECORD_PREFIX.decode(), bid, zlib.crc32(data) & 0xFFFFFFFF, weak, strong, version, stub,
        xid, len(data))
    return header.encode("utf-8") + data


async def block_download(request):
    """JSON {"token", "xid", "bid", "stub", "sha1", "md5"}; the answer is the block as a stored
    block record. Refusals are JSON with HTTP status 400 (bad request), 403 or 404."""
    store = request.app[STORE]
    try:
        body, user = await signed_in(request)
        xid = body.u64("xid")
        bid = body.u64("bid")
        stub = body.string("stub")
        sha1 = body.string("sha1").lower()
    except ApiError as err:
        err.status = 403 if err.code in (codes.LOGIN_REQUIRED, codes.ACCOUNT_LOCKED) else 400
        raise
    parts = stub.split("-")
    if len(parts) != 4 or parts[0] != "lgd" or not all(_is_number(p) for p in parts[1:]) or \
            int(parts[1]) != xid or int(parts[3]) != bid:
        raise ApiError(codes.PARAM_INVALID, "no such block stub", status=400)
    version = int(parts[2])
    try:
        item = store.accessible_item(user, xid, READ)
    except ApiError as err:
        err.status = 404 if err.code == codes.NOT_FOUND else 403
        raise
    blocks = request.app[BLOCKS]
    manifest = blocks.load_manifest(item["xid"], version)
    if manifest is None or bid >= len(manifest["blocks"]) or manifest["blocks"][bid]["s"] != sha1:
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "no such block", status=404)
    block = manifest["blocks"][bid]
    if not blocks.has_block(block["s"], block["z"]):
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "block bytes missing", status=404)
    data = blocks.read_block(block["s"])
    return web.Response(body=_block_record(bid, data, block["w"], block["s"], version, stub, xid),
                        content_type="application/octet-stream")


# -- admin ------------------------------------------------------------------------------------

async def admin_partial_commits(request):
    """{"times": N, "index": K}: the next N commits (-1: every one) answer as partial commits that
    list the first block the commit named (block 0 when it named none), whatever the service
    holds. With "index" the listed entry keeps that block's stub but carries index K (a block
    the file may not have)."""
    body = await read_body(request)
    forced = request.app[LEGACY_FORCED_PARTIAL]
    forced["times"] = body.i32("times")
    forced["index"] = body.i64("index", required=False)
    return reply({"times": forced["times"], "index": forced["index"]})


async def admin_sessions(request):
    return reply([{"xid": s.xid, "file_version": s.version, "kind": s.kind, "size": s.size,
                   "blocks": s.count, "received": sorted(s.received)}
                  for s in request.app[LEGACY_SESSIONS]])


def setup(app):
    app[LEGACY_SESSIONS] = []
    app[LEGACY_FORCED_PARTIAL] = {"times": 0, "index": None}
    api_route(app, "POST", BLOCK_UPLOAD, block_upload)
    api_route(app, "POST", BLOCK_DOWNLOAD, block_download)


def setup_admin(app):
    app.router.add_post("/_admin/legacy/partial_commits", admin_partial_commits)
    app.router.add_get("/_admin/legacy/sessions", admin_sessions)
