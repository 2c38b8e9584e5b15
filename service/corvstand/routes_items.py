"""Item lookup by name, locks, move and search."""

from . import codes, items_model
from .codes import ApiError
from .envelope import reply
from .keys import STORE
from .routing import api_route, device_of
from .routes_account import signed_in
from .store import READ, SPACE_PERSONAL, SPACE_SHARED, WRITE


def item_json(store, user, item, role=None):
    """An item as these replies carry it; role: the user's role on it, when known already."""
    if role is None:
        role = store.role_of(user, item)
    return items_model.item_json(item, role, with_owner=False)


async def level_match(request):
    store = request.app[STORE]
    body, user = await signed_in(request)
    parent_xid = body.u64("xid")
    name = body.string("name")
    xtype = body.i32("xtype")
    is_share = body.boolean("isShare")
    if xtype not in (0, 1):
        raise ApiError(codes.PARAM_INVALID, "xtype is 0 or 1")
    parent = store.accessible_item(user, parent_xid, READ,
                                   SPACE_SHARED if is_share else SPACE_PERSONAL)
    found = store.child_by_name(parent["xid"], name)
    role = store.role_of(user, found) if found is not None and found["xtype"] == xtype else 0
    if role == 0:
        raise ApiError(codes.NOT_FOUND, "no item of that name")
    return reply(item_json(store, user, found, role))


async def lock(request):
    store = request.app[STORE]
    body, user = await signed_in(request)
    xid = body.u64("xid")
    status = body.i32("status")
    if status not in (0, 1):
        raise ApiError(codes.PARAM_INVALID, "status is 1 (lock) or 0 (unlock)")
    item = store.accessible_item(user, xid, WRITE)
    item = store.set_lock(user, item, status == 1)
    return reply(lock_json(store, item))


def lock_json(store, item):
    holder = store.user_by_xid(item["lock_user_xid"]) if item["lock_user_xid"] else None
    return {"xid": item["xid"], "ctime": item["lock_ctime"], "user_xid": item["lock_user_xid"],
            "staff_name": holder["staff_name"] if holder else ""}


async def lock_status(request):
    store = request.app[STORE]
    body, user = await signed_in(request)
    item = store.accessible_item(user, body.u64("xid"), READ)
    return reply(lock_json(store, item))


def move_handler(space):
    async def move(request):
        store = request.app[STORE]
        body, user = await signed_in(request)
        xid = body.u64("xid")
        dst_xid = body.u64("dstXid")
        item = store.accessible_item(user, xid, WRITE, space)
        dst = store.accessible_item(user, dst_xid, WRITE, space)
        moved = store.move_item(user, item, dst, device_id=device_of(request))
        return reply(item_json(store, user, moved))
    return move


async def level_search(request):
    store = request.app[STORE]
    body, user = await signed_in(request)
    name = body.string("name")
    parent = store.accessible_item(user, body.u64("xid"), READ)
    found = []
    for child in store.search_children(parent["xid"], name):
        role = store.role_of(user, child)
        if role != 0:
            found.append(item_json(store, user, child, role))
    return reply(found)


def setup(app):
    api_route(app, "POST", "/v1/xfile/level/match", level_match)
    api_route(app, "POST", "/v1/xfile/lock", lock)
    api_route(app, "POST", "/v1/xfile/lock/status", lock_status)
    api_route(app, "POST", "/v1/xfile/share/move", move_handler(SPACE_SHARED))
    api_route(app, "POST", "/v1/xfile/cage/move", move_handler(SPACE_PERSONAL))
    api_route(app, "POST", "/xfile/level/search", level_search)
