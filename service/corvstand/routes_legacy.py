"""The older block protocol: upload create / exists / commit / rollback, raw block posts,
the "stub" list of the prepare reply and block fetches answered as stored block records.

Create, exists, commit, rollback and prepare share their paths with the block hosts
(routes_upload.py, routes_download.py); the middleware legacy_forms hands the older forms to
this module and adds the "stub" list to prepare replies. Blocks live in the block store of the
upload host.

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

import hashlib
import json
import os
import time
import zlib

from aiohttp import web

from . import codes
from .app import CONFIG, STORE, api_route
from .codes import ApiError
from .envelope import dumps, read_body, reply
from .recorder import route_of
from .routes_account import authenticate
from .routes_download import BLOCK_SIZE, PREPARE, load_manifest
from .routes_items import READ, WRITE, accessible
from .routes_upload import BLOCKS
from .store import TYPE_FILE, TYPE_FOLDER, fold, valid_name

CREATE = "/v2/xfile/file/upload/create"
EXISTS = "/v2/xfile/file/upload/exists"
COMMIT = "/v2/xfile/file/upload/commit"
ROLLBACK = "/v2/xfile/file/upload/rollback"
BLOCK_UPLOAD = "/xfile/file/block/upload"
BLOCK_DOWNLOAD = "/xfile/file/block/download"

NOT_MODIFIED = 4005
BLOCKS_EXIST = 4006
STORAGE_ENGINE_ERROR = 4010

SESSIONS = "legacy_uploads"
FORCED_PARTIAL = "legacy_forced_partial"
RECORD_PREFIX = b"VANTOR_API_BLOCK"


def _sha1_text(body, key="sha1"):
    text = body.string(key).lower()
    if len(text) != 40 or any(c not in "0123456789abcdef" for c in text):
        raise ApiError(codes.PARAM_INVALID, "parameter must be 40 hexadecimal digits: " + key)
    return text


def _size_text(body):
    """"size" as decimal text (an integer is taken too)."""
    value = body.obj.get("size")
    if value is None:
        raise ApiError(codes.PARAM_MISSING, "missing parameter: size")
    if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        return value
    if isinstance(value, str) and value.isascii() and value.isdigit() and len(value) <= 20:
        return int(value)
    raise ApiError(codes.PARAM_INVALID, "size is a decimal number")


def block_count(size):
    return 1 if size == 0 else (size + BLOCK_SIZE - 1) // BLOCK_SIZE


def block_size(size, index):
    start = index * BLOCK_SIZE
    return max(0, min(BLOCK_SIZE, size - start))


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
        self.count = block_count(size)
        self.stubs = ["lgu-%d-%d-%d-%s" % (xid, version, i, os.urandom(4).hex())
                      for i in range(self.count)]
        self.received = {}                # block index -> SHA-1 of its stored bytes
        self.touched = time.monotonic()

    def missing(self):
        return [i for i in range(self.count) if i not in self.received]

    def stub_list(self, indices):
        return [{"i": i, "t": self.stubs[i]} for i in indices]


def _sessions(request):
    return request.app[SESSIONS]


def _find(request, key):
    for s in _sessions(request):
        if s.key == key:
            return s
    return None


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


# -- create and exists ------------------------------------------------------------------------

async def create(request):
    store = request.app[STORE]
    body = await read_body(request)
    user, _ = await authenticate(request, body)
    parent = accessible(store, user, body.u64("xid"), WRITE)
    name = body.string("name")
    sha1 = _sha1_text(body)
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

    key = ("create", user["xid"], parent["xid"], fold(name), sha1, size)
    session = _find(request, key)
    if session is not None:
        return _open_reply(session)
    blocks = request.app[BLOCKS]
    known = blocks.known_file(sha1, size) if size > 0 else None
    if known is not None:
        with store.transaction():
            item = blocks.new_item_with_content(user, parent, name, sha1, size,
                                                device_id=request.headers.get("mv-did", ""))
            blocks.copy_version(known[0], known[1], item["xid"], item["file_version"])
        raise ApiError(BLOCKS_EXIST, "content already stored", data={"xid": item["xid"]})
    session = Session(key, user["xid"], "create", store.next_xid(), 1, sha1, size,
                      parent_xid=parent["xid"], name=name)
    _sessions(request).append(session)
    return _open_reply(session)


async def exists(request):
    store = request.app[STORE]
    body = await read_body(request)
    user, _ = await authenticate(request, body)
    item = accessible(store, user, body.u64("xid"), WRITE)
    sha1 = _sha1_text(body)
    size = _size_text(body)
    _check_block_info(body)
    if item["xtype"] != TYPE_FILE:
        raise ApiError(codes.NOT_ALLOWED, "not a file")
    if item["lock_user_xid"] and item["lock_user_xid"] != user["xid"]:
        raise ApiError(codes.FILE_LOCKED, "file is locked")
    if item["sha1"] == sha1 and item["xsize"] == size:
        raise ApiError(NOT_MODIFIED, "file not modified", data={"xid": item["xid"]})

    key = ("exists", user["xid"], item["xid"], item["file_version"], sha1, size)
    session = _find(request, key)
    if session is not None:
        return _open_reply(session)
    blocks = request.app[BLOCKS]
    known = blocks.known_file(sha1, size) if size > 0 else None
    if known is not None:
        with store.transaction():
            item = store.update_content(user, item, sha1, size,
                                        device_id=request.headers.get("mv-did", ""))
            blocks.copy_version(known[0], known[1], item["xid"], item["file_version"])
        raise ApiError(BLOCKS_EXIST, "content already stored", data={"xid": item["xid"]})
    session = Session(key, user["xid"], "exists", item["xid"], item["file_version"] + 1, sha1, size)
    _sessions(request).append(session)
    return _open_reply(session)


# -- block posts ------------------------------------------------------------------------------

async def block_upload(request):
    store = request.app[STORE]
    user = store.user_for_token(request.headers.get("X-Auth-Token", ""))
    data = await request.read()
    sha1 = hashlib.sha1(data).hexdigest()
    request.app[BLOCKS].put_block(sha1, data)
    mine = sorted((s for s in _sessions(request) if s.user_xid == user["xid"]),
                  key=lambda s: s.touched, reverse=True)
    for session in mine:
        for i in session.missing():
            if block_size(session.size, i) == len(data):
                session.received[i] = sha1
                session.touched = time.monotonic()
                return reply({"i": i, "s": sha1})
    return reply({"s": sha1})


# -- commit and rollback ----------------------------------------------------------------------

def _take_commit_info(blocks, session, entries):
    """Counts every listed block whose stored bytes are there."""
    for e in entries:
        if not isinstance(e, dict):
            raise ApiError(codes.PARAM_INVALID, "blockCommitInfo is an array of objects")
        i, t, s = e.get("i"), e.get("t"), e.get("s")
        if isinstance(i, bool) or not isinstance(i, int) or not 0 <= i < session.count:
            raise ApiError(codes.PARAM_INVALID, "no such block index: %r" % (i,))
        if t != session.stubs[i] or not isinstance(s, str):
            continue
        if blocks.has_block(s.lower(), block_size(session.size, i)):
            session.received[i] = s.lower()


def _assemble(blocks, session):
    return [blocks.read_block(session.received[i]) for i in range(session.count)]


def _finish(request, store, user, session, parts):
    data = b"".join(parts)
    if hashlib.sha1(data).hexdigest() != session.sha1 or len(data) != session.size:
        return False
    blocks = request.app[BLOCKS]
    store.put_content(data)
    device = request.headers.get("mv-did", "")
    with store.transaction():
        if session.kind == "create":
            parent = store.live_item(session.parent_xid)
            store.check_access(user, parent, WRITE)
            store._check_new_name(parent, session.name, TYPE_FILE)
            blocks.new_item_with_content(user, parent, session.name, session.sha1, session.size,
                                         xid=session.xid, device_id=device)
        else:
            item = store.live_item(session.xid)
            if item["file_version"] != session.version - 1:
                raise ApiError(codes.CONCURRENT_CHANGE, "the file changed during the upload")
            store.update_content(user, item, session.sha1, session.size, device_id=device)
        # Plain blocks serve block downloads only where the deployment does not encrypt them.
        if request.app[CONFIG].crypto != 1 and session.size > 0:
            records = [{"s": hashlib.sha1(p).hexdigest(), "w": hashlib.md5(p).hexdigest(),
                        "z": len(p)} for p in parts]
            blocks._record_version(session.xid, session.version, session.sha1, session.size,
                                   records)
    return True


async def commit(request):
    store = request.app[STORE]
    body = await read_body(request)
    user, _ = await authenticate(request, body)
    xid = body.u64("xid")
    version = body.i64("fileVer")
    block_max = body.u64("blockMax")
    entries = body.array("blockCommitInfo", required=False, default=[])
    sha1 = _sha1_text(body)

    session = next((s for s in _sessions(request)
                    if s.user_xid == user["xid"] and s.xid == xid and s.version == version), None)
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
    if block_max != session.count - 1:
        raise ApiError(codes.PARAM_INVALID, "blockMax is the last block's index")
    session.touched = time.monotonic()
    _take_commit_info(request.app[BLOCKS], session, entries)

    forced = request.app[FORCED_PARTIAL]
    if forced["times"] != 0:
        if forced["times"] > 0:
            forced["times"] -= 1
        return reply(session.stub_list([entries[0]["i"] if entries else 0]))

    missing = session.missing()
    if missing:
        return reply(session.stub_list(missing))
    parts = _assemble(request.app[BLOCKS], session)
    if not _finish(request, store, user, session, parts):
        # Some block given to this upload was not the file's: every block is asked for again.
        session.received.clear()
        return reply(session.stub_list(session.missing()))
    _sessions(request).remove(session)
    return reply()


async def rollback(request):
    body = await read_body(request)
    user, _ = await authenticate(request, body)
    xid = body.u64("xid")
    version = body.i64("fileVer")
    sessions = _sessions(request)
    sessions[:] = [s for s in sessions
                   if not (s.user_xid == user["xid"] and s.xid == xid and s.version == version)]
    return reply()


# -- downloads --------------------------------------------------------------------------------

def _download_stub(xid, version, index):
    return "lgd-%d-%d-%d" % (xid, version, index)


def stub_entries(manifest, xid, version):
    """The "stub" list of a prepare reply: every block with its stub, SHA-1 and MD5."""
    return [{"i": i, "t": _download_stub(xid, version, i), "s": b["s"], "w": b["w"]}
            for i, b in enumerate(manifest["blocks"])]


async def _with_stub_list(request, response):
    """Adds the block list the older engine reads to a successful prepare reply."""
    if response.status != 200 or not isinstance(getattr(response, "body", None), (bytes, bytearray)):
        return response
    try:
        answer = json.loads(bytes(response.body).decode("utf-8"))
    except ValueError:
        return response
    data = answer.get("data") if isinstance(answer, dict) else None
    if answer.get("code") != 0 or not isinstance(data, dict) or "stub" in data:
        return response
    manifest = load_manifest(request.app[STORE], data.get("xid", 0), data.get("file_version", 0))
    if manifest is None:
        return response
    data["stub"] = stub_entries(manifest, data["xid"], data["file_version"])
    return reply(data)


def _is_legacy_form(request, route, obj):
    """The older forms: "size" as decimal text (create, exists), "blockCommitInfo" present
    (commit), a rollback of an open session of the older protocol."""
    if route in (CREATE, EXISTS):
        return isinstance(obj.get("size"), str)
    if route == COMMIT:
        return "blockCommitInfo" in obj
    try:
        user = request.app[STORE].user_for_token(obj.get("token") or "")
    except ApiError:
        return False
    xid, version = obj.get("xid"), obj.get("fileVer")
    return any(s.user_xid == user["xid"] and s.xid == xid and s.version == version
               for s in request.app[SESSIONS])


@web.middleware
async def legacy_forms(request, handler):
    """Sends requests of the older protocol on the paths it shares with the block upload and
    download hosts to this module."""
    route = route_of(request.path)
    if request.method == "POST" and route in LEGACY_HANDLERS:
        raw = await request.read()
        try:
            obj = json.loads(raw.decode("utf-8")) if raw.strip() else {}
        except (UnicodeDecodeError, ValueError):
            obj = None
        if isinstance(obj, dict) and _is_legacy_form(request, route, obj):
            return await LEGACY_HANDLERS[route](request)
        return await handler(request)
    if request.method == "POST" and route == PREPARE:
        return await _with_stub_list(request, await handler(request))
    return await handler(request)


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
        body = await read_body(request)
        user, _ = await authenticate(request, body)
        xid = body.u64("xid")
        bid = body.u64("bid")
        stub = body.string("stub")
        sha1 = body.string("sha1").lower()
    except ApiError as err:
        err.status = 403 if err.code in (codes.LOGIN_REQUIRED, codes.ACCOUNT_LOCKED) else 400
        raise
    parts = stub.split("-")
    if len(parts) != 4 or parts[0] != "lgd" or not all(p.isdigit() for p in parts[1:]) or \
            int(parts[1]) != xid or int(parts[3]) != bid:
        raise ApiError(codes.PARAM_INVALID, "no such block stub", status=400)
    version = int(parts[2])
    try:
        item = accessible(store, user, xid, READ)
    except ApiError as err:
        err.status = 404 if err.code == codes.NOT_FOUND else 403
        raise
    manifest = load_manifest(store, item["xid"], version)
    if manifest is None or bid >= len(manifest["blocks"]) or manifest["blocks"][bid]["s"] != sha1:
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "no such block", status=404)
    block = manifest["blocks"][bid]
    blocks = request.app[BLOCKS]
    if not blocks.has_block(block["s"], block["z"]):
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "block bytes missing", status=404)
    data = blocks.read_block(block["s"])
    return web.Response(body=_block_record(bid, data, block["w"], block["s"], version, stub, xid),
                        content_type="application/octet-stream")


LEGACY_HANDLERS = {CREATE: create, EXISTS: exists, COMMIT: commit, ROLLBACK: rollback}


# -- admin ------------------------------------------------------------------------------------

async def admin_partial_commits(request):
    """{"times": N}: the next N commits (-1: every one) answer as partial commits that list the
    first block the commit named (block 0 when it named none), whatever the service holds."""
    body = await read_body(request)
    request.app[FORCED_PARTIAL]["times"] = body.i32("times")
    return reply({"times": request.app[FORCED_PARTIAL]["times"]})


async def admin_sessions(request):
    return reply([{"xid": s.xid, "file_version": s.version, "kind": s.kind, "size": s.size,
                   "blocks": s.count, "received": sorted(s.received)}
                  for s in request.app[SESSIONS]])


def setup(app):
    app[SESSIONS] = []
    app[FORCED_PARTIAL] = {"times": 0}
    # Innermost: injected faults and the error envelope still apply to the older forms.
    app.middlewares.append(legacy_forms)
    api_route(app, "POST", BLOCK_UPLOAD, block_upload)
    api_route(app, "POST", BLOCK_DOWNLOAD, block_download)


def setup_admin(app):
    app.router.add_post("/_admin/legacy/partial_commits", admin_partial_commits)
    app.router.add_get("/_admin/legacy/sessions", admin_sessions)
