"""Sign-in, token renewal, account information and space."""

from . import codes
from .codes import ApiError
from .envelope import read_body, reply
from .keys import STORE
from .routing import api_route

LOGIN_API_VERSION = "4"


def authenticate(request, body):
    """The user of the request's "token" member (1003 when absent, 2001 when not live)."""
    return request.app[STORE].user_for_token(body.string("token"))


async def signed_in(request):
    """The JSON body of a request and the user that its "token" member signs in."""
    body = await read_body(request)
    return body, authenticate(request, body)


async def login(request):
    store = request.app[STORE]
    if request.headers.get("v") != LOGIN_API_VERSION:
        raise ApiError(codes.PARAM_INVALID, "unsupported API version for login")
    body = await read_body(request)
    login_type = body.i32("loginType")
    login_tag = body.string("loginTag")
    password = body.string("userPwd")
    domain_ident = body.string("domainIdent")
    if login_type not in (0, 1, 2):
        raise ApiError(codes.PARAM_INVALID, "unknown loginType")
    domain = store.domain_by_ident(domain_ident)
    user = store.find_login_user(domain["domain_id"], login_type, login_tag) if domain else None
    if user is None or not store.check_password(user, password):
        raise ApiError(codes.BAD_CREDENTIALS, "account or password incorrect")
    if user["locked"]:
        raise ApiError(codes.ACCOUNT_LOCKED, "account locked")
    if user["is_superuser"]:
        raise ApiError(codes.SUPERUSER_LOGIN, "super administrators sign in on the web")
    token, lifetime = store.issue_token(user["xid"])
    return reply({"token": token, "expires_in": lifetime, "user_id": user["user_id"],
                  "xid": user["xid"]})


async def refresh_token(request):
    _, user = await signed_in(request)
    token, lifetime = request.app[STORE].issue_token(user["xid"])
    return reply({"token": token, "expires_in": lifetime})


async def account_info(request):
    body, user = await signed_in(request)
    domain = request.app[STORE].domain_by_id(user["domain_id"])
    return reply({
        "user_id": user["user_id"],
        "token": body.string("token"),
        "space_id": user["space_id"],
        "domain_name": domain["name"],
        "domain_id": domain["domain_id"],
        "domain_ident": domain["ident"],
        "is_superuser": user["is_superuser"],
        "dept_id": user["dept_id"],
        "xid": user["xid"],
        "user_name": user["user_name"],
        "staff_name": user["staff_name"],
        "device_id": user["device_id"],
        "email": user["email"],
        "mobile": user["mobile"],
        "cage_home": user["cage_home"],
        "share_home": domain["share_home"],
    })


async def space_info(request):
    body, user = await signed_in(request)
    if body.u64("xid") != user["xid"]:
        raise ApiError(codes.NO_RIGHT, "space of another user")
    return reply({"quota": user["quota"], "used": request.app[STORE].space_used(user)})


def setup(app):
    api_route(app, "POST", "/v1/account/login", login)
    api_route(app, "POST", "/v1/account/auth/refresh_token", refresh_token)
    api_route(app, "POST", "/v1/account/info", account_info)
    api_route(app, "POST", "/v1/org/staff/space/info", space_info)
