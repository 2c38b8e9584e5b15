"""Block upload: create, exists, diff, the PUT of a block on the upload block host, confirm,
commit and rollback; and the transfer-key handshake.

Create, exists, commit and rollback share their paths with the older block protocol: a request
in its form is answered by routes_legacy.py."""

import hashlib

from aiohttp.http import HttpVersion11

from . import block_cipher, codes, routes_legacy
from .blocks_store import BLOCK_HOST_PATH, MAX_STORED_BLOCK, block_count, is_md5
from .codes import ApiError
from .envelope import error_reply, is_int, read_body, read_limited, reply
from .keys import BLOCKS, STORE
from .routing import api_route, device_of
from .routes_account import authenticate, signed_in
from .store import TYPE_FILE, TYPE_FOLDER, WRITE, is_sha1, valid_name

ADMIN_PREFIX = "/_admin/blocks"

UPLOAD_FINISHED = 4005          # create: the service holds the whole file already
BLOCKS_EXIST = 4006             # diff: no block of the batch is needed
NAME_EXISTS = 4010              # create: a file of that name exists (data.xid names it)

# Headers that a block PUT must carry, as the diff reply names them.
TICKET_HEADER = "X-Block-Ticket"
INDEX_HEADER = "X-Block-Index"
SHA1_HEADER = "X-Block-Sha1"


def _pending_upload(request, body):
    """The user and the pending upload that "xid" and "fileVer" name."""
    user = authenticate(request, body)
    return user, request.app[BLOCKS].session(user, body.u64("xid"), body.u64("fileVer"))


async def create(request):
    body = await read_body(request)
    if routes_legacy.is_older_upload(body):
        return await routes_legacy.create(request, body)
    store = request.app[STORE]
    blocks = request.app[BLOCKS]
    user = authenticate(request, body)
    parent_xid = body.u64("xid")
    name = body.string("name")
    sha1 = body.sha1()
    size = body.u64("size")
    parent = store.accessible_item(user, parent_xid, WRITE)
    if parent["xtype"] != TYPE_FOLDER:
        raise ApiError(codes.NOT_FOUND, "no such folder")
    existing = store.child_by_name(parent["xid"], name)
    if existing is not None:
        if existing["xtype"] != TYPE_FILE:
            raise ApiError(codes.INVALID_NAME, "a folder of that name exists")
        store.check_lock(user, existing)
        if existing["sha1"] == sha1 and existing["xsize"] == size and \
                blocks.version_complete(existing["xid"], existing["file_version"]):
            raise ApiError(UPLOAD_FINISHED, "the file is there already",
                           data={"xid": existing["xid"], "file_version": existing["file_version"]})
        raise ApiError(NAME_EXISTS, "a file of that name exists", data={"xid": existing["xid"]})
    if not valid_name(name):
        raise ApiError(codes.INVALID_NAME, "invalid name")
    store.check_room(parent, size)
    known = blocks.known_file(sha1, size)
    if known is not None:
        item = blocks.new_file_from_known(user, parent, name, sha1, size, known,
                                          device_id=device_of(request))
        raise ApiError(UPLOAD_FINISHED, "the content is there already",
                       data={"xid": item["xid"], "file_version": item["file_version"]})
    xid = store.next_xid()
    blocks.open_session(xid, 1, user, parent["xid"], name, sha1, size, is_new=True)
    return reply({"xid": xid, "file_version": 1})


async def exists(request):
    body = await read_body(request)
    if routes_legacy.is_older_upload(body):
        return await routes_legacy.exists(request, body)
    store = request.app[STORE]
    blocks = request.app[BLOCKS]
    user = authenticate(request, body)
    item = store.accessible_item(user, body.u64("xid"), WRITE)
    sha1 = body.sha1()
    size = body.u64("size")
    if item["xtype"] != TYPE_FILE:
        raise ApiError(codes.NOT_ALLOWED, "not a file")
    store.check_lock(user, item)
    store.check_room(item, size, replaced=item["xsize"])
    version = item["file_version"] + 1
    blocks.open_session(item["xid"], version, user, item["parent_xid"], item["name"], sha1, size,
                        is_new=False)
    return reply({"xid": item["xid"], "file_version": version})


def _block_headers(stub, bid, sha1):
    return {TICKET_HEADER: stub[1:], INDEX_HEADER: bid, SHA1_HEADER: sha1}


async def diff(request):
    blocks = request.app[BLOCKS]
    body = await read_body(request)
    _, session = _pending_upload(request, body)
    info = body.array("blockInfo")
    count = block_count(session["xsize"])
    if len(info) > count:
        raise ApiError(codes.PARAM_INVALID, "blockInfo names more blocks than the file has")
    bundle = []
    with request.app[STORE].transaction():
        for entry in info:
            if not isinstance(entry, dict):
                raise ApiError(codes.PARAM_INVALID, "blockInfo holds objects")
            s, w, i, z = entry.get("s"), entry.get("w"), entry.get("i"), entry.get("z")
            if not is_sha1(s) or not is_md5(w):
                raise ApiError(codes.PARAM_INVALID, "s and w are lower-case hex digests")
            if not is_int(i) or not 0 <= i < count:
                raise ApiError(codes.PARAM_INVALID, "i is a block number of the file")
            if not is_int(z) or not 0 < z <= MAX_STORED_BLOCK:
                raise ApiError(codes.PARAM_INVALID, "z is the block file's size")
            blocks.set_upload_block(session, i, s, w, z)
            if not blocks.has_block(s, z):
                stub = blocks.new_ticket(session, i)
                bundle.append({"i": i, "t": stub, "m": _block_headers(stub, i, s)})
    if not bundle:
        raise ApiError(BLOCKS_EXIST, "the blocks are there already")
    return reply({"xid": session["xid"], "file_version": session["file_version"], "bundle": bundle})


def _put_refusal(request):
    """(upload block entry, refusal) of a block PUT, judged from its path and headers: the
    refusal is the error of a PUT that cannot be taken, None when it can."""
    blocks = request.app[BLOCKS]
    entry = blocks.upload_block_by_stub("/" + request.match_info["ticket"])
    if entry is None:
        return None, ApiError(codes.NOT_FOUND, "no such block ticket", status=404)
    expected = _block_headers(entry["stub"], entry["bid"], entry["sha1"])
    for name, value in expected.items():
        if request.headers.get(name) != str(value):
            return entry, ApiError(codes.PARAM_INVALID, "header %s missing or wrong" % name, status=400)
    length = request.content_length
    if length is not None and length != entry["size"]:
        return entry, ApiError(codes.PARAM_INVALID, "the block has another size", status=400)
    return entry, None


async def expect_put(request):
    """Answers "Expect: 100-continue" only for a PUT that will be taken."""
    _, refusal = _put_refusal(request)
    if refusal is not None:
        return error_reply(refusal)
    expect = request.headers.get("Expect", "")
    if request.version == HttpVersion11 and expect.lower() == "100-continue":
        await request.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        return None
    return error_reply(ApiError(codes.PARAM_INVALID, "unknown Expect: " + expect, status=417))


async def put_block(request):
    blocks = request.app[BLOCKS]
    entry, refusal = _put_refusal(request)
    if refusal is not None:
        raise refusal
    data = await read_limited(request, MAX_STORED_BLOCK)
    if blocks.put_failures:
        status = blocks.put_failures.pop(0)
        raise ApiError(codes.UNKNOWN_ERROR, "injected block failure", status=status)
    if len(data) != entry["size"] or hashlib.sha1(data).hexdigest() != entry["sha1"]:
        raise ApiError(codes.PARAM_INVALID, "the block's bytes do not match its digests", status=400)
    blocks.put_block(entry["sha1"], data)
    return reply()


async def confirm(request):
    blocks = request.app[BLOCKS]
    body = await read_body(request)
    _, session = _pending_upload(request, body)
    stub = body.string("stub")
    bid = body.i32("bid")
    weak = body.string("weak")
    strong = body.string("strong")
    entry = blocks.upload_block(session["xid"], session["file_version"], bid)
    if entry is None or entry["stub"] != stub or entry["sha1"] != strong or entry["md5"] != weak:
        raise ApiError(codes.PARAM_INVALID, "no such block of this upload")
    if not blocks.has_block(entry["sha1"], entry["size"]):
        raise ApiError(codes.MISSING_OR_NOT_ALLOWED, "the block has not arrived")
    blocks.confirm(entry)
    return reply()


async def commit(request):
    body = await read_body(request)
    if routes_legacy.is_older_commit(body):
        return await routes_legacy.commit(request, body)
    blocks = request.app[BLOCKS]
    user, session = _pending_upload(request, body)
    sha1 = body.sha1()
    block_max = body.i32("blockMax")
    if sha1 != session["sha1"]:
        raise ApiError(codes.PARAM_INVALID, "sha1 differs from the one the upload was created with")
    if block_max != max(block_count(session["xsize"]) - 1, 0):
        raise ApiError(codes.PARAM_INVALID, "blockMax does not fit the file size")
    blocks.lose_blocks_for_test(session)
    missing = blocks.missing_blocks(session)
    if missing:
        return reply(missing)
    await blocks.commit(user, session, device_id=device_of(request))
    return reply([])


async def rollback(request):
    body = await read_body(request)
    if routes_legacy.is_older_rollback(request, body):
        return await routes_legacy.rollback(request, body)
    _, session = _pending_upload(request, body)
    request.app[BLOCKS].close_session(session["xid"], session["file_version"])
    return reply()


async def shakehand(request):
    body, user = await signed_in(request)
    xid = body.u64("xid")
    client_key = body.string("clientKey")
    client_time = body.i64("clientTime")
    if xid != user["xid"]:
        raise ApiError(codes.NO_RIGHT, "xid is not the signed-in user's")
    if not 16 <= len(client_key) <= 64 or client_time < 0:
        raise ApiError(codes.PARAM_INVALID, "clientKey or clientTime out of range")
    derived = block_cipher.derive_key(client_key, client_time, user["xid"], user["domain_id"],
                                      user["xid"])
    key = block_cipher.encrypt_transfer_key(request.app[BLOCKS].transfer_key(), derived)
    return reply({"key": key})


# -- admin (test-only) --------------------------------------------------------------------

async def admin_faults(request):
    blocks = request.app[BLOCKS]
    body = await read_body(request)
    failures = body.i32("put_failures", False, 0)
    status = body.i32("put_status", False, 500)
    if failures < 0 or not 400 <= status <= 599:
        raise ApiError(codes.PARAM_INVALID, "put_failures >= 0, put_status 400..599")
    blocks.put_failures = [status] * failures
    lose = body.array("lose_bids", False, [])
    if not all(is_int(b) for b in lose):
        raise ApiError(codes.PARAM_INVALID, "lose_bids are block numbers")
    blocks.lose_bids = list(lose)
    blocks.lose_times = body.i32("lose_times", False, 1 if lose else 0)
    return reply({})


async def admin_version_blocks(request):
    blocks = request.app[BLOCKS]
    try:
        xid = int(request.match_info["xid"])
        version = int(request.query.get("version", "0"))
    except ValueError:
        raise ApiError(codes.PARAM_INVALID, "xid and version are numbers")
    if version == 0:
        item = request.app[STORE].item(xid)
        version = item["file_version"] if item else 0
    record = blocks.block_file(xid, version)
    if record is None:
        raise ApiError(codes.NOT_FOUND, "no block list for this version")
    return reply({"xid": xid, "file_version": version, "sha1": record["sha1"],
                  "xsize": record["xsize"], "crypto": record["crypto"],
                  "blocks": blocks.version_blocks(xid, version)})


def setup(app):
    api_route(app, "POST", "/v2/xfile/file/upload/create", create)
    api_route(app, "POST", "/v2/xfile/file/upload/exists", exists)
    api_route(app, "POST", "/v2/xfile/file/upload/diff", diff)
    api_route(app, "POST", "/v2/xfile/file/block/upload/confirm", confirm)
    api_route(app, "POST", "/v2/xfile/file/upload/commit", commit)
    api_route(app, "POST", "/v2/xfile/file/upload/rollback", rollback)
    api_route(app, "POST", "/v2/xfile/file/transfer/shakehand", shakehand)
    app.router.add_route("PUT", BLOCK_HOST_PATH + "/{ticket}", put_block, expect_handler=expect_put)


def setup_admin(app):
    app.router.add_post(ADMIN_PREFIX + "/faults", admin_faults)
    app.router.add_get(ADMIN_PREFIX + "/versions/{xid}", admin_version_blocks)
