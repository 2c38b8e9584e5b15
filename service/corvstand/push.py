"""Push channel: a socket.io server (Engine.IO 4) on the application's own port.

A client subscribes with "subscribeCorvoShareSpace" (channel "CORVO:GLOBAL:SYNC:<domain id>")
and "subscribeCorvoCageSpace" (channel "CORVO:LOCAL:SYNC:<user xid>"), the number being the
low 32 bits of the id in unsigned decimal, each with one string
argument: the JSON object {"channel_name", "token", "user_agent"} and a line end. A subscription
whose token is not a live token of the channel's user (or of a user of the channel's domain) is
refused. Every committed change of the item tree is sent as a "message" event, one string
argument holding {"user_xid", "device_id", "ptype", "xid"}, to the channel of its space.
Nothing here logs a token or a message body.
"""

import asyncio
import json
import logging
import time

import socketio

from .keys import CONFIG, PUSH, STORE
from .codes import ApiError
from .envelope import dumps, read_body, reply
from .store import SPACE_SHARED

log = logging.getLogger("corvstand")


SHARE_EVENT = "subscribeCorvoShareSpace"
CAGE_EVENT = "subscribeCorvoCageSpace"
MESSAGE_EVENT = "message"
SHARE_CHANNEL = "CORVO:GLOBAL:SYNC:"
CAGE_CHANNEL = "CORVO:LOCAL:SYNC:"
MAX_RECORDS = 1000


def channel_number(ident):
    """The number of a channel: the low 32 bits of a domain id or user xid."""
    return ident & 0xFFFFFFFF

# ptype of a change by kind, in the personal and in the shared space.
PTYPES = {
    "create": (1001, 2001),
    "rename": (1002, 2002),
    "delete": (1003, 2003),
    "content": (1004, 2004),
    "move": (1005, 2005),
    "lock": (1004, 2006),
    "role": (None, 2007),
}


def push_message(change):
    """(channel, message) for a change of the tree; channel None when nothing is sent."""
    item = change["item"]
    shared = item["space"] == SPACE_SHARED
    ptype = PTYPES[change["kind"]][1 if shared else 0]
    if ptype is None:
        return None, None
    if change["kind"] == "move":
        xid = [item["xid"], change["dst_xid"]]
    elif change["kind"] == "delete":
        xid = [item["xid"]]
    else:
        xid = item["xid"]
    channel = (SHARE_CHANNEL + str(channel_number(item["domain_id"])) if shared
               else CAGE_CHANNEL + str(channel_number(item["owner_xid"])))
    return channel, {"user_xid": change["user_xid"], "device_id": change["device_id"] or "",
                     "ptype": ptype, "xid": xid}


class PushHub:
    def __init__(self, store):
        self.store = store
        self.sio = socketio.AsyncServer(async_mode="aiohttp", logger=False,
                                        engineio_logger=False)
        self.channels = {}          # channel -> set of sids
        self.records = []           # subscriptions as received (admin)
        self.sio.on("disconnect", self._disconnect)
        self.sio.on(SHARE_EVENT, self._subscribe_share)
        self.sio.on(CAGE_EVENT, self._subscribe_cage)

    # -- subscriptions --------------------------------------------------------------------

    async def _disconnect(self, sid):
        for members in self.channels.values():
            members.discard(sid)

    async def _subscribe_share(self, sid, *args):
        self._subscribe(sid, SHARE_EVENT, SHARE_CHANNEL, args)

    async def _subscribe_cage(self, sid, *args):
        self._subscribe(sid, CAGE_EVENT, CAGE_CHANNEL, args)

    def _subscribe(self, sid, event, prefix, args):
        record = {"event": event, "args": list(args), "accepted": False, "channel": None}
        self.records.append(record)
        del self.records[:-MAX_RECORDS]
        channel, refusal = self._check(prefix, args)
        record["channel"] = channel
        if refusal:
            record["refusal"] = refusal
            log.info("push subscription %s refused: %s", event, refusal)
            return
        record["accepted"] = True
        self.sio.enter_room(sid, channel)
        self.channels.setdefault(channel, set()).add(sid)

    def _check(self, prefix, args):
        """(channel, None) for a valid subscription, else (channel or None, reason)."""
        if len(args) != 1 or not isinstance(args[0], str):
            return None, "not one string argument"
        try:
            body = json.loads(args[0])
        except ValueError:
            return None, "body is not JSON"
        if not isinstance(body, dict):
            return None, "body is not an object"
        channel, token = body.get("channel_name"), body.get("token")
        if not isinstance(channel, str) or not isinstance(token, str):
            return None, "channel_name and token must be strings"
        number = channel[len(prefix):]
        if not channel.startswith(prefix) or not number.isdigit() or not number.isascii():
            return None, "unknown channel"
        try:
            user = self.store.user_for_token(token)
        except ApiError:
            return channel, "token refused"
        owner = user["domain_id"] if prefix == SHARE_CHANNEL else user["xid"]
        if int(number) != channel_number(owner):
            return channel, "the token does not belong to the channel"
        return channel, None

    # -- sending --------------------------------------------------------------------------

    def tree_changed(self, change):
        """The store's change hook: queues the change's message for its channel's members."""
        channel, message = push_message(change)
        if channel is None or not self.channels.get(channel):
            return
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return
        loop.create_task(self.emit(MESSAGE_EVENT, [dumps(message)], channel))

    async def emit(self, event, args, channel=None):
        """Sends an event with its arguments to a channel, or to every client when None."""
        await self.sio.emit(event, tuple(args) if len(args) != 1 else args[0], room=channel)


# -- admin routes ---------------------------------------------------------------------------

async def admin_subscriptions(request):
    hub = request.app[PUSH]
    return reply({"clients": len(hub.sio.eio.sockets), "subscriptions": hub.records})


async def admin_clear(request):
    request.app[PUSH].records.clear()
    return reply({})


async def admin_emit(request):
    """{channel (none: every client), event ("message"), and either args (the event's
    arguments) or messages (objects, each sent as one "message" with its JSON text; with
    "stamp" true each gets "emitted_at_us", the wall clock in microseconds)}."""
    hub = request.app[PUSH]
    body = await read_body(request)
    channel = body.string("channel", False, None)
    event = body.string("event", False, MESSAGE_EVENT)
    if body.has("messages"):
        stamp = body.boolean("stamp", False, False)
        for message in body.array("messages"):
            if stamp and isinstance(message, dict):
                message = dict(message, emitted_at_us=int(time.time() * 1e6))
            await hub.emit(event, [dumps(message)], channel)
        return reply({"sent": len(body.obj["messages"])})
    await hub.emit(event, body.array("args", False, []), channel)
    return reply({"sent": 1})


async def admin_raw(request):
    """{data}: an Engine.IO message payload (a socket.io packet text, well-formed or not) sent
    to every connected client as it is."""
    hub = request.app[PUSH]
    data = (await read_body(request)).string("data")
    sids = list(hub.sio.eio.sockets)
    for sid in sids:
        await hub.sio.eio.send(sid, data)
    return reply({"sent": len(sids)})


def setup(app):
    """Attaches the push server to the application and tells it of every tree change."""
    hub = PushHub(app[STORE])
    app[PUSH] = hub
    hub.sio.attach(app)
    app[STORE].change_hook = hub.tree_changed
    if app[CONFIG].admin:
        app.router.add_get("/_admin/push/subscriptions", admin_subscriptions)
        app.router.add_post("/_admin/push/subscriptions/clear", admin_clear)
        app.router.add_post("/_admin/push/emit", admin_emit)
        app.router.add_post("/_admin/push/raw", admin_raw)

