"""Test-only admin interface (served only with --admin): users, tokens, acting as another
user or device on the item tree, recorded requests, injected faults and configuration."""

import base64
import binascii
import os

from aiohttp import web

from . import codes
from .codes import ApiError
from .envelope import I64_MAX, read_body, reply
from .keys import CONFIG, FAULTS, RECORDER, STORE
from .recorder import route_of
from .store import (DEFAULT_QUOTA, MAX_LIFETIME, ROLE_LEVELS, SPACE_PERSONAL, SPACE_SHARED,
                    TYPE_FILE, TYPE_FOLDER, WRITE, fold, public_item, public_user)

PREFIX = "/_admin"
MAX_FAULT_DELAY_MS = 10 * 60 * 1000
MAX_PATH_PARTS = 256


def space_param(body):
    value = body.obj.get("space", "personal")
    if value in ("personal", "cage", 0):
        return SPACE_PERSONAL
    if value in ("shared", "share", 1):
        return SPACE_SHARED
    raise ApiError(codes.PARAM_INVALID, "space is \"personal\" or \"shared\"")


def type_param(body):
    value = body.obj.get("type", "file")
    if value in ("file", 1):
        return TYPE_FILE
    if value in ("folder", 0):
        return TYPE_FOLDER
    raise ApiError(codes.PARAM_INVALID, "type is \"file\" or \"folder\"")


def user_named(store, body, key):
    """A user named by body[key] (a name, in body["domain"] when given) or body[key + "_xid"]."""
    if body.has(key + "_xid"):
        user = store.user_by_xid(body.u64(key + "_xid"))
    else:
        name = body.string(key)
        domain_ident = body.string("domain", required=False)
        if domain_ident is not None:
            domain = store.domain_by_ident(domain_ident)
            user = store.user_by_name(domain["domain_id"], name) if domain else None
        else:
            matches = [u for u in store.users() if fold(u["user_name"]) == fold(name)]
            if len(matches) > 1:
                raise ApiError(codes.PARAM_INVALID, "user name in several domains: give \"domain\"")
            user = matches[0] if matches else None
    if user is None:
        raise ApiError(codes.NOT_FOUND, "no such user")
    return user


def content_of(store, body):
    """(sha1, size) from "content" (text), "content_b64", or "sha1" and "size"."""
    if body.has("content"):
        return store.put_content(body.string("content").encode("utf-8"))
    if body.has("content_b64"):
        try:
            data = base64.b64decode(body.string("content_b64"), validate=True)
        except (binascii.Error, ValueError):
            raise ApiError(codes.PARAM_INVALID, "content_b64 is not Base64")
        return store.put_content(data)
    if body.has("sha1"):
        return body.sha1(), body.ranged("size", 0, I64_MAX)
    return store.put_content(b"")


def path_of(store, item):
    names = [item["name"]] + [a["name"] for a in store.ancestors(item)]
    if not item["parent_xid"]:
        return "/"
    return "/" + "/".join(reversed(names[:-1]))


def item_out(store, item):
    out = public_item(item)
    out["path"] = path_of(store, item)
    out["locked"] = 1 if item["lock_user_xid"] else 0
    return out


def split_path(path):
    parts = [p for p in path.replace("\\", "/").split("/") if p]
    if not parts or len(parts) > MAX_PATH_PARTS:
        raise ApiError(codes.PARAM_INVALID, "path has 1 to %d names" % MAX_PATH_PARTS)
    return parts


async def acting(request, key="as"):
    """(store, body, user) of a call made as the user that body[key] names."""
    store = request.app[STORE]
    body = await read_body(request)
    return store, body, user_named(store, body, key)


def walk_path(store, user, space, parts, create_missing):
    folder = store.live_item(store.home_of(user, space))
    for name in parts:
        child = store.child_by_name(folder["xid"], name)
        if child is None:
            if not create_missing:
                raise ApiError(codes.NOT_FOUND, "no item at that path")
            store.check_access(user, folder, WRITE)
            child = store.create_item(user, folder, name, TYPE_FOLDER)
        folder = child
    return folder


# -- users and tokens ---------------------------------------------------------------------

async def create_user(request):
    store = request.app[STORE]
    body = await read_body(request)
    user = store.create_user(
        body.string("domain"), body.string("user_name"), body.string("password"),
        email=body.string("email", False, ""), mobile=body.string("mobile", False, ""),
        staff_name=body.string("staff_name", False, ""),
        is_superuser=body.i32("is_superuser", False, 0), dept_id=body.i32("dept_id", False, 1),
        quota=body.ranged("quota", 0, I64_MAX, False, DEFAULT_QUOTA), locked=body.i32("locked", False, 0),
        device_id=body.string("device_id", False, ""),
        domain_name=body.string("domain_name", False, None))
    return reply(user_out(store, user))


def user_out(store, user):
    out = public_user(user)
    domain = store.domain_by_id(user["domain_id"])
    out["domain_ident"] = domain["ident"]
    out["domain_name"] = domain["name"]
    out["share_home"] = domain["share_home"]
    return out


async def list_users(request):
    store = request.app[STORE]
    return reply([user_out(store, u) for u in store.users()])


async def get_user(request):
    store, _, user = await acting(request, "user")
    return reply(user_out(store, user))


async def lock_user(request):
    store, body, user = await acting(request, "user")
    store.set_user_locked(user["xid"], body.boolean("locked"))
    return reply(user_out(store, store.user_by_xid(user["xid"])))


async def issue_token(request):
    store, body, user = await acting(request, "user")
    token, lifetime = store.issue_token(
        user["xid"], body.ranged("expires_in", -MAX_LIFETIME, MAX_LIFETIME, False, None))
    return reply({"token": token, "expires_in": lifetime, "xid": user["xid"]})


async def token_expiry(request):
    store = request.app[STORE]
    body = await read_body(request)
    expires_in = body.ranged("expires_in", -MAX_LIFETIME, MAX_LIFETIME)
    if body.has("token"):
        count = store.set_token_expiry(expires_in, token=body.string("token"))
    else:
        count = store.set_token_expiry(expires_in, user_xid=user_named(store, body, "user")["xid"])
    return reply({"count": count})


async def token_lifetime(request):
    store = request.app[STORE]
    body = await read_body(request)
    seconds = body.ranged("seconds", 1, MAX_LIFETIME)
    store.token_lifetime = seconds
    return reply({"seconds": seconds})


# -- acting on the item tree --------------------------------------------------------------

async def create_item(request):
    store, body, user = await acting(request)
    xtype = type_param(body)
    device = body.string("device", False, "")
    if body.has("parent_xid"):
        parent = store.live_item(body.u64("parent_xid"))
        name = body.string("name")
    else:
        parts = split_path(body.string("path"))
        parent = walk_path(store, user, space_param(body), parts[:-1], True)
        name = parts[-1]
    store.check_access(user, parent, WRITE)
    sha1, size = content_of(store, body) if xtype == TYPE_FILE else ("", 0)
    item = store.create_item(user, parent, name, xtype, sha1, size,
                             mtime=body.ranged("mtime", 0, I64_MAX, False, None), device_id=device)
    return reply(item_out(store, item))


async def edit_item(request):
    store, body, user = await acting(request)
    item = store.accessible_item(user, body.u64("xid"), WRITE)
    sha1, size = content_of(store, body)
    item = store.update_content(user, item, sha1, size, mtime=body.ranged("mtime", 0, I64_MAX, False, None),
                                device_id=body.string("device", False, ""))
    return reply(item_out(store, item))


async def rename_item(request):
    store, body, user = await acting(request)
    item = store.accessible_item(user, body.u64("xid"), WRITE)
    item = store.rename_item(user, item, body.string("name"),
                             device_id=body.string("device", False, ""))
    return reply(item_out(store, item))


async def move_item(request):
    store, body, user = await acting(request)
    item = store.live_item(body.u64("xid"))
    dst = store.live_item(body.u64("dst_xid"))
    store.check_access(user, item, WRITE)
    store.check_access(user, dst, WRITE)
    item = store.move_item(user, item, dst, device_id=body.string("device", False, ""))
    return reply(item_out(store, item))


async def delete_item(request):
    store, body, user = await acting(request)
    item = store.accessible_item(user, body.u64("xid"), WRITE)
    item = store.archive_item(user, item, device_id=body.string("device", False, ""))
    return reply(item_out(store, item))


async def lock_item(request):
    store, body, user = await acting(request)
    item = store.accessible_item(user, body.u64("xid"), WRITE)
    status = body.i32("status")
    if status not in (0, 1):
        raise ApiError(codes.PARAM_INVALID, "status is 1 (lock) or 0 (unlock)")
    item = store.set_lock(user, item, status == 1)
    return reply(item_out(store, item))


async def set_role(request):
    store, body, user = await acting(request, "user")
    item = store.live_item(body.u64("xid"))
    role = body.u64("role")
    if role not in ROLE_LEVELS:
        raise ApiError(codes.PARAM_INVALID, "unknown role mask")
    store.set_role(item["xid"], user["xid"], role)
    return reply({"xid": item["xid"], "user_xid": user["xid"], "role": role})


async def lookup_item(request):
    store, body, user = await acting(request)
    item = walk_path(store, user, space_param(body), split_path(body.string("path")), False)
    return reply(item_out(store, item))


def _xid_param(request):
    try:
        return int(request.match_info["xid"])
    except ValueError:
        raise ApiError(codes.PARAM_INVALID, "xid is a number")


async def get_item(request):
    store = request.app[STORE]
    item = store.item(_xid_param(request))
    if item is None:
        raise ApiError(codes.NOT_FOUND, "no such item")
    return reply(item_out(store, item))


async def item_children(request):
    store = request.app[STORE]
    removed = request.query.get("removed") == "1"
    return reply([item_out(store, c) for c in store.children(_xid_param(request), removed)])


async def item_content(request):
    store = request.app[STORE]
    item = store.item(_xid_param(request))
    path = store.content_path(item["sha1"]) if item else None
    if path is None:
        raise ApiError(codes.NOT_FOUND, "no content")
    return web.FileResponse(path)


# -- recorded requests, faults, configuration, uploads ------------------------------------

def _int_query(request, key, default):
    try:
        return int(request.query.get(key, default))
    except (TypeError, ValueError):
        raise ApiError(codes.PARAM_INVALID, key + " is a number")


async def list_requests(request):
    recorder = request.app[RECORDER]
    limit = request.query.get("limit")
    return reply(recorder.select(path=request.query.get("path"),
                                 since=_int_query(request, "since", 0),
                                 limit=None if limit is None else _int_query(request, "limit", 0)))


async def clear_requests(request):
    request.app[RECORDER].clear()
    return reply({})


async def add_fault(request):
    body = await read_body(request)
    path = body.string("path")
    if body.has("code"):
        text = '{"code":%d}' % body.i64("code")
    else:
        text = body.string("body", False, "")
    fault = {
        "route": route_of(path),
        "status": body.ranged("status", 100, 599, False, 200 if body.has("code") else None),
        "body": text,
        "content_type": body.string("content_type", False, "application/json"),
        "delay_ms": body.ranged("delay_ms", 0, MAX_FAULT_DELAY_MS, False, 0),
        "times": body.i32("times", False, 1),
        # The request is served first (its changes stay); only its answer is replaced.
        "after_handler": body.boolean("after_handler", False, False),
    }
    if fault["status"] is None and not fault["delay_ms"]:
        raise ApiError(codes.PARAM_MISSING, "a fault needs a status, a code or a delay")
    request.app[FAULTS].append(fault)
    return reply(fault)


async def clear_faults(request):
    request.app[FAULTS].clear()
    return reply({})


async def set_platform(request):
    body = await read_body(request)
    request.app[CONFIG].platform_overrides.update(body.obj)
    return reply(request.app[CONFIG].platform_overrides)


async def set_server_info(request):
    body = await read_body(request)
    request.app[CONFIG].server_info_overrides.update(body.obj)
    return reply(request.app[CONFIG].server_info_overrides)


async def list_uploads(request):
    return reply(request.app[STORE].uploads())


async def upload_content(request):
    store = request.app[STORE]
    try:
        upload = store.upload(int(request.match_info["id"]))
    except ValueError:
        upload = None
    if upload is None or not upload["stored_name"]:
        raise ApiError(codes.NOT_FOUND, "no such upload")
    return web.FileResponse(os.path.join(store.data_dir, "checkup", upload["stored_name"]))


async def ping(request):
    return reply({"op_version": request.app[STORE].current_op_version()})


def setup_admin(app):
    r = app.router
    r.add_get(PREFIX + "/ping", ping)
    r.add_post(PREFIX + "/users", create_user)
    r.add_get(PREFIX + "/users", list_users)
    r.add_post(PREFIX + "/users/get", get_user)
    r.add_post(PREFIX + "/users/lock", lock_user)
    r.add_post(PREFIX + "/tokens/issue", issue_token)
    r.add_post(PREFIX + "/tokens/expiry", token_expiry)
    r.add_post(PREFIX + "/tokens/lifetime", token_lifetime)
    r.add_post(PREFIX + "/items/create", create_item)
    r.add_post(PREFIX + "/items/edit", edit_item)
    r.add_post(PREFIX + "/items/rename", rename_item)
    r.add_post(PREFIX + "/items/move", move_item)
    r.add_post(PREFIX + "/items/delete", delete_item)
    r.add_post(PREFIX + "/items/lock", lock_item)
    r.add_post(PREFIX + "/items/role", set_role)
    r.add_post(PREFIX + "/items/lookup", lookup_item)
    r.add_get(PREFIX + "/items/{xid}", get_item)
    r.add_get(PREFIX + "/items/{xid}/children", item_children)
    r.add_get(PREFIX + "/items/{xid}/content", item_content)
    r.add_get(PREFIX + "/requests", list_requests)
    r.add_post(PREFIX + "/requests/clear", clear_requests)
    r.add_post(PREFIX + "/faults", add_fault)
    r.add_post(PREFIX + "/faults/clear", clear_faults)
    r.add_post(PREFIX + "/platform", set_platform)
    r.add_post(PREFIX + "/server_info", set_server_info)
    r.add_get(PREFIX + "/uploads", list_uploads)
    r.add_get(PREFIX + "/uploads/{id}/content", upload_content)
