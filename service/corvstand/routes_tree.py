"""Folder creation, archive, batch move, rename, folder listings, snapshot and share-root pages,
ancestors, item information, version history, share roles and link publishing; plus the admin
routes that seed many items at once and show published links."""

from . import codes
from .codes import ApiError
from .envelope import I64_MAX, I64_MIN, U64_MAX, is_int, reply
from .items_model import ItemsModel, MAX_PAGE, item_json, space_of
from .keys import ITEMS_MODEL, STORE
from .routing import api_route, device_of
from .routes_account import signed_in
from .routes_admin import acting, content_of, space_param, split_path, type_param, walk_path
from .store import TYPE_FILE

ADMIN_PREFIX = "/_admin"


def model_of(request):
    return request.app[ITEMS_MODEL]


def _int_list(body, key, lo, hi, what, required):
    values = body.array(key, required, None)
    if values is None:
        return None
    for v in values:
        if not is_int(v) or not lo <= v <= hi:
            raise ApiError(codes.PARAM_INVALID, key + " holds " + what)
    return values


def u64_list(body, key, required=True):
    return _int_list(body, key, 0, U64_MAX, "unsigned integers", required)


def i64_list(body, key, required=True):
    return _int_list(body, key, I64_MIN, I64_MAX, "signed integers", required)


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
    body, user = await signed_in(request)
    request["user"] = user
    return body, user, model_of(request)


def in_space(action):
    """Handlers of a route served for the personal ("cage") and the shared ("share") space:
    in_space(action)(share) answers with the data of action(request, body, user, model, space)."""
    def for_space(share):
        async def handler(request):
            body, user, model = await begin(request)
            return reply(action(request, body, user, model, space_of(share)))
        return handler
    return for_space


# -- changes ----------------------------------------------------------------------------------

@in_space
def create_folder(request, body, user, model, space):
    item = model.create_folder(user, body.u64("xid"), body.string("name"), space,
                               device_of(request))
    data = out(request, item)
    data["fileId"] = item["xid"]
    return data


@in_space
def create_folders(request, body, user, model, space):
    names = body.array("names")
    if not names or any(not isinstance(n, str) for n in names):
        raise ApiError(codes.PARAM_INVALID, "names is a non-empty array of strings")
    items = model.create_folders(user, body.u64("xid"), names, space, device_of(request))
    return [out(request, i) for i in items]


@in_space
def archive(request, body, user, model, space):
    item = model.archive(user, body.u64("xid"), body.i64("opVer", False, None), space,
                         device_of(request))
    return out(request, item)


@in_space
def archive_many(request, body, user, model, space):
    items = model.archive_many(user, u64_list(body, "xids"), i64_list(body, "opVers", False),
                               space, device_of(request))
    return [out(request, i) for i in items]


@in_space
def move_many(request, body, user, model, space):
    items = model.move_many(user, u64_list(body, "xids"), body.u64("dstXid"), space,
                            device_of(request))
    return [out(request, i) for i in items]


@in_space
def rename(request, body, user, model, space):
    item = model.rename(user, body.u64("xid"), body.string("name"), space, device_of(request))
    return out(request, item)


# -- listings ---------------------------------------------------------------------------------

@in_space
def folder_list(request, body, user, model, space):
    return model.folder_list(user, body.u64("xid"), space)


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
    store, body, user = await acting(request)
    xtype = type_param(body)
    if body.has("parent_xid"):
        parent = store.live_item(body.u64("parent_xid"))
    else:
        parent = walk_path(store, user, space_param(body), split_path(body.string("path")), True)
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
    sha1, size = content_of(store, body) if xtype == TYPE_FILE else ("", 0)
    xids = model_of(request).bulk_create(user, parent, names, xtype, sha1, size, body.string("device", False, ""))
    return reply({"parent_xid": parent["xid"], "xids": xids,
                  "op_version": store.current_op_version()})


async def admin_links(request):
    return reply(model_of(request).links())


def setup(app):
    app[ITEMS_MODEL] = ItemsModel(app[STORE])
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
