"""Folder creation, archive, batch move, rename, folder listings, snapshot and share-root pages,
ancestors, item information, version history, share roles and link publishing; plus the admin
routes that seed many items at once and show published links."""

from . import codes
from .app import STORE, api_route
from .codes import ApiError
from .envelope import U64_MAX, read_body, reply
from .items_model import ItemsModel, MAX_PAGE, item_json, space_of
from .routes_account import authenticate
from .routes_admin import _content, _split, _space, _type, _user, _walk
from .store import TYPE_FILE

MODEL = "items_model"
ADMIN_PREFIX = "/_admin"


def model_of(request):
    return request.app[MODEL]


def device_of(request):
    return request.headers.get("mv-did", "")


def u64_list(body, key, required=True):
    values = body.array(key, required, None)
    if values is None:
        return None
    for v in values:
        if isinstance(v, bool) or not isinstance(v, int) or v < 0 or v > U64_MAX:
            raise ApiError(codes.PARAM_INVALID, key + " holds unsigned integers")
    return values


def i64_list(body, key, required=True):
    values = body.array(key, required, None)
    if values is None:
        return None
    for v in values:
        if isinstance(v, bool) or not isinstance(v, int) or not -(1 << 63) <= v < (1 << 63):
            raise ApiError(codes.PARAM_INVALID, key + " holds signed integers")
    return values


def page_params(body):
    page_max = body.i32("pageMax")
    page_idx = body.i32("pageIdx")
    if page_max < 1 or page_max > MAX_PAGE:
        raise ApiError(codes.PARAM_INVALID, "pageMax is 1 to %d" % MAX_PAGE)
    if page_idx < 0:
        raise ApiError(codes.PARAM_INVALID, "pageIdx is 0 or more")
    return page_max, page_idx


def out(request, item):
    model = model_of(request)
    return item_json(item, model.store.role_of(request["user"], item))


async def begin(request):
    body = await read_body(request)
    user, _ = await authenticate(request, body)
    request["user"] = user
    return body, user, model_of(request)


# -- changes ----------------------------------------------------------------------------------

def create_folder(share):
    async def handler(request):
        body, user, model = await begin(request)
        item = model.create_folder(user, body.u64("xid"), body.string("name"), space_of(share),
                                   device_of(request))
        data = out(request, item)
        data["fileId"] = item["xid"]
        return reply(data)
    return handler


def create_folders(share):
    async def handler(request):
        body, user, model = await begin(request)
        names = body.array("names")
        if not names or any(not isinstance(n, str) for n in names):
            raise ApiError(codes.PARAM_INVALID, "names is a non-empty array of strings")
        items = model.create_folders(user, body.u64("xid"), names, space_of(share),
                                     device_of(request))
        return reply([out(request, i) for i in items])
    return handler


def archive(share):
    async def handler(request):
        body, user, model = await begin(request)
        item = model.archive(user, body.u64("xid"), body.i64("opVer", False, None),
                             space_of(share), device_of(request))
        return reply(out(request, item))
    return handler


def archive_many(share):
    async def handler(request):
        body, user, model = await begin(request)
        items = model.archive_many(user, u64_list(body, "xids"), i64_list(body, "opVers", False),
                                   space_of(share), device_of(request))
        return reply([out(request, i) for i in items])
    return handler


def move_many(share):
    async def handler(request):
        body, user, model = await begin(request)
        items = model.move_many(user, u64_list(body, "xids"), body.u64("dstXid"),
                                space_of(share), device_of(request))
        return reply([out(request, i) for i in items])
    return handler


def rename(share):
    async def handler(request):
        body, user, model = await begin(request)
        item = model.rename(user, body.u64("xid"), body.string("name"), space_of(share),
                            device_of(request))
        return reply(out(request, item))
    return handler


# -- listings ---------------------------------------------------------------------------------

def folder_list(share):
    async def handler(request):
        body, user, model = await begin(request)
        return reply(model.folder_list(user, body.u64("xid"), space_of(share)))
    return handler


async def snapshot_page(request):
    body, user, model = await begin(request)
    op_ver = body.i64("opVer")
    page_max, page_idx = page_params(body)
    return reply(model.snapshot_page(user, body.u64("xid"), max(op_ver, 0), page_max, page_idx))


async def share_root_page(request):
    body, user, model = await begin(request)
    page_max, page_idx = page_params(body)
    return reply(model.share_roots(user, body.u64("xid"), body.i32("sortBy"), body.i32("order"),
                                   page_max, page_idx))


# -- item information -------------------------------------------------------------------------

async def ancestor_list(request):
    body, user, model = await begin(request)
    return reply(model.ancestors(user, body.u64("xid")))


async def item_info(request):
    body, user, model = await begin(request)
    return reply(model.info(user, body.u64("xid")))


async def history_list(request):
    body, user, model = await begin(request)
    return reply(model.history(user, body.u64("xid")))


async def history_remark(request):
    body, user, model = await begin(request)
    return reply(model.set_remark(user, body.u64("xid"), body.i64("fileVer"),
                                  body.string("remark")))


async def share_role_list(request):
    body, user, model = await begin(request)
    return reply(model.share_roles(user, body.u64("xid")))


async def link_create(request):
    body, user, model = await begin(request)
    code = model.create_link(user, body.u64("xid"), body.string("password"), body.u64("age"))
    return reply({"link": code})


# -- admin ------------------------------------------------------------------------------------

async def admin_bulk(request):
    """Many items under one folder at once: "names", or "count" items named "prefix" + number
    (from "start", default 0)."""
    store = request.app[STORE]
    model = model_of(request)
    body = await read_body(request)
    user = _user(store, body, "as")
    xtype = _type(body)
    if body.has("parent_xid"):
        parent = store.live_item(body.u64("parent_xid"))
    else:
        parent = _walk(store, user, _space(body), _split(body.string("path")), True)
    if body.has("names"):
        names = body.array("names")
        if any(not isinstance(n, str) for n in names):
            raise ApiError(codes.PARAM_INVALID, "names holds strings")
    else:
        count = body.i32("count")
        start = body.i32("start", False, 0)
        if count < 0 or count > 1000000:
            raise ApiError(codes.PARAM_INVALID, "count is 0 to 1000000")
        prefix = body.string("prefix", False, "item")
        names = ["%s%d" % (prefix, start + i) for i in range(count)]
    sha1, size = _content(store, body) if xtype == TYPE_FILE else ("", 0)
    xids = model.bulk_create(user, parent, names, xtype, sha1, size, body.string("device", False, ""))
    return reply({"parent_xid": parent["xid"], "xids": xids,
                  "op_version": store.current_op_version()})


async def admin_links(request):
    return reply(model_of(request).links())


def setup(app):
    app[MODEL] = ItemsModel(app[STORE])
    for share, word in ((True, "share"), (False, "cage")):
        api_route(app, "POST", "/v1/xfile/dir/%s/create" % word, create_folder(share))
        api_route(app, "POST", "/v1/xfile/dir/%s/create/batch" % word, create_folders(share))
        api_route(app, "POST", "/v1/xfile/%s/archive" % word, archive(share))
        api_route(app, "POST", "/v1/xfile/%s/batch/archive" % word, archive_many(share))
        api_route(app, "POST", "/v1/xfile/%s/batch/move" % word, move_many(share))
        api_route(app, "POST", "/v1/xfile/%s/rename" % word, rename(share))
        api_route(app, "POST", "/v1/xfile/dir/%s/dir/list" % word, folder_list(share))
    api_route(app, "POST", "/v1/xfile/snapshot/page/list", snapshot_page)
    api_route(app, "POST", "/v1/xfile/dir/share/root/list", share_root_page)
    api_route(app, "POST", "/v1/xfile/ancestor/list", ancestor_list)
    api_route(app, "POST", "/v1/xfile/info", item_info)
    api_route(app, "POST", "/v1/xfile/file/history/list", history_list)
    api_route(app, "POST", "/v1/xfile/file/history/remark", history_remark)
    api_route(app, "POST", "/v1/xfile/dir/share/role/list", share_role_list)
    api_route(app, "POST", "/v1/xfile/link/create", link_create)


def setup_admin(app):
    r = app.router
    r.add_post(ADMIN_PREFIX + "/items/bulk", admin_bulk)
    r.add_get(ADMIN_PREFIX + "/links", admin_links)
