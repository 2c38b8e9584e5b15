"""The push server: subscriptions and their token check, a "message" event for every committed
change of the item tree on the channel of its space, and the admin injection routes."""

import asyncio
import json
import logging
import unittest

import socketio

from standin_case import ServiceCase

from corvstand.push import push_message  # noqa: E402

API = "/api/v1/xfile"
WAIT = 5.0


def cage(xid):
    """The personal channel of a user: the low 32 bits of the xid."""
    return "CORVO:LOCAL:SYNC:%d" % (xid & 0xFFFFFFFF)


def share(domain_id):
    return "CORVO:GLOBAL:SYNC:%d" % (domain_id & 0xFFFFFFFF)


class Listener:
    """A socket.io client that keeps what it receives."""

    def __init__(self):
        self.sio = socketio.AsyncClient(reconnection=False)
        self.messages = []
        self.events = []
        self.arrived = asyncio.Event()
        self.sio.on("message", self._on_message)
        self.sio.on("*", self._on_any)

    async def _on_message(self, *args):
        self.messages.append(list(args))
        self.arrived.set()

    async def _on_any(self, event, *args):
        self.events.append([event] + list(args))
        self.arrived.set()

    async def next_message(self, count=1):
        while len(self.messages) < count:
            self.arrived.clear()
            await asyncio.wait_for(self.arrived.wait(), WAIT)
        return self.messages[count - 1]


class PushCase(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.token = await self.login("alice")
        self.bob_token = await self.login("bob")
        self.alice = self.user("alice")
        self.bob = self.user("bob")
        self.listeners = []

    async def asyncTearDown(self):
        for listener in self.listeners:
            await listener.sio.disconnect()
        await super().asyncTearDown()

    async def listener(self):
        listener = Listener()
        await listener.sio.connect(str(self.server.make_url("/")), transports=["websocket"])
        self.listeners.append(listener)
        return listener

    @staticmethod
    def body(channel, token, agent="Corvane/1.0"):
        return json.dumps({"channel_name": channel, "token": token, "user_agent": agent},
                          separators=(",", ":")) + "\n"

    async def subscribe(self, listener, shared, channel, token):
        event = "subscribeCorvoShareSpace" if shared else "subscribeCorvoCageSpace"
        count = len((await self.get_subscriptions())["subscriptions"])
        await listener.sio.emit(event, self.body(channel, token))
        for _ in range(200):
            records = (await self.get_subscriptions())["subscriptions"]
            if len(records) > count:
                return records[-1]
            await asyncio.sleep(0.01)
        self.fail("subscription not recorded")

    async def get_subscriptions(self):
        resp = await self.client.get("/_admin/push/subscriptions")
        return (await resp.json())["data"]

    async def subscribed(self, user="alice", token=None):
        """A listener on both channels of a user."""
        u = self.user(user)
        token = token or (self.token if user == "alice" else self.bob_token)
        listener = await self.listener()
        for shared, channel in ((True, share(u["domain_id"])), (False, cage(u["xid"]))):
            record = await self.subscribe(listener, shared, channel, token)
            self.assertTrue(record["accepted"], record)
        return listener

    async def api(self, path, body, device="dev-A"):
        status, reply = await self.call(API + path, dict(body, token=self.token),
                                        headers={"mv-did": device})
        self.assertEqual(reply["code"], 0, reply)
        return reply.get("data")


class Subscriptions(PushCase):

    async def test_the_token_must_belong_to_the_channel(self):
        listener = await self.listener()
        alice, bob = self.alice, self.bob
        cases = [
            ("own personal channel", False, cage(alice["xid"]), self.token, True),
            ("own domain", True, share(alice["domain_id"]), self.token, True),
            ("another user's channel", False, cage(bob["xid"]), self.token, False),
            ("another domain", True, share(alice["domain_id"] + 1), self.token, False),
            # Channels carry the low 32 bits of an id; the whole 64-bit number names none.
            ("whole 64-bit number", False, "CORVO:LOCAL:SYNC:%d" % alice["xid"], self.token,
             False),
            ("unknown token", False, cage(alice["xid"]), "0" * 48, False),
            ("personal channel on the shared event", True, cage(alice["xid"]), self.token, False),
        ]
        with self.assertLogs("corvstand", logging.INFO) as logs:
            for what, shared, channel, token, accepted in cases:
                with self.subTest(what):
                    record = await self.subscribe(listener, shared, channel, token)
                    self.assertEqual(record["accepted"], accepted, record)
            # Bodies that are not a JSON object with strings are refused as well.
            for args in (["not json"], ["[1]"], [json.dumps({"channel_name": 5, "token": "t"})],
                         ["a", "b"]):
                with self.subTest(args=args):
                    before = len((await self.get_subscriptions())["subscriptions"])
                    await listener.sio.emit("subscribeCorvoCageSpace", tuple(args))
                    for _ in range(200):
                        records = (await self.get_subscriptions())["subscriptions"]
                        if len(records) > before:
                            break
                        await asyncio.sleep(0.01)
                    self.assertFalse(records[-1]["accepted"])
        for line in logs.output:
            self.assertNotIn(self.token, line)
        # The record keeps the exact body.
        records = (await self.get_subscriptions())["subscriptions"]
        self.assertEqual(records[0]["args"],
                         [self.body(cage(alice["xid"]), self.token)])

    async def test_an_expired_token_is_refused(self):
        listener = await self.listener()
        await self.admin("/tokens/expiry", {"token": self.token, "expires_in": 0})
        record = await self.subscribe(listener, False, cage(self.alice["xid"]), self.token)
        self.assertFalse(record["accepted"])


class Channels(unittest.TestCase):

    def test_a_change_goes_to_the_low_32_bits_of_its_owner(self):
        cases = [
            (0, "owner_xid", (1 << 32) + 5, "CORVO:LOCAL:SYNC:5"),
            (0, "owner_xid", 6000000001, "CORVO:LOCAL:SYNC:1705032705"),
            (1, "domain_id", (7 << 32) + 9, "CORVO:GLOBAL:SYNC:9"),
            (1, "domain_id", 0xFFFFFFFF, "CORVO:GLOBAL:SYNC:4294967295"),
        ]
        for space, key, ident, want in cases:
            with self.subTest(want=want, ident=ident):
                item = {"xid": 8000000000, "space": space, "domain_id": 1, "owner_xid": 6000000000}
                item[key] = ident
                change = {"kind": "create", "item": item, "user_xid": 6000000000,
                          "device_id": "d"}
                channel, message = push_message(change)
                self.assertEqual(channel, want)
                self.assertEqual(message["user_xid"], 6000000000)


class Messages(PushCase):

    async def test_changes_reach_the_channel_of_their_space(self):
        alice = await self.subscribed("alice")
        bob = await self.subscribed("bob")
        home = self.alice["cage_home"]
        folder = await self.api("/dir/cage/create", {"xid": home, "name": "Docs"})
        msg = json.loads((await alice.next_message(1))[0])
        self.assertEqual(msg, {"user_xid": self.alice["xid"], "device_id": "dev-A",
                               "ptype": 1001, "xid": folder["xid"]})
        file_ = await self.admin("/items/create", {"as": "alice", "space": "personal",
                                                   "path": "a.txt", "device": "dev-B"})
        await self.api("/cage/rename", {"xid": file_["xid"], "name": "b.txt"})
        await self.api("/cage/batch/move", {"xids": [file_["xid"]], "dstXid": folder["xid"]})
        await self.admin("/items/edit", {"as": "alice", "xid": file_["xid"], "content": "x"})
        await self.api("/cage/archive", {"xid": file_["xid"]})
        got = [json.loads((await alice.next_message(n))[0]) for n in range(2, 7)]
        self.assertEqual([(m["ptype"], m["xid"], m["device_id"]) for m in got], [
            (1001, file_["xid"], "dev-B"),
            (1002, file_["xid"], "dev-A"),
            (1005, [file_["xid"], folder["xid"]], "dev-A"),
            (1004, file_["xid"], ""),
            (1003, [file_["xid"]], "dev-A")])
        # Alice's personal space is hers alone.
        self.assertEqual(bob.messages, [])

        # The shared space goes to everyone of the domain, with the acting user.
        shared = await self.admin("/items/create", {"as": "bob", "space": "shared",
                                                    "path": "Team", "type": "folder",
                                                    "device": "dev-C"})
        for listener, seen in ((alice, 6), (bob, 0)):
            msg = json.loads((await listener.next_message(seen + 1))[0])
            self.assertEqual(msg, {"user_xid": self.bob["xid"], "device_id": "dev-C",
                                   "ptype": 2001, "xid": shared["xid"]})

    async def test_a_client_change_carries_the_push_device_of_its_user_agent(self):
        alice = await self.subscribed("alice")
        home = self.alice["cage_home"]
        cases = [
            ("device of the user agent", {"User-Agent": "brellis-vantor-pc;RizoDadu-{1};9.1"},
             "PC-RizoDadu-{1}"),
            ("the device header wins", {"User-Agent": "brellis-vantor-pc;RizoDadu-{1};9.1",
                                        "mv-did": "dev-A"}, "dev-A"),
            ("agent of another form", {"User-Agent": "Python/3 aiohttp"}, ""),
            ("agent with an empty device", {"User-Agent": "brellis-vantor-pc;;9.1"}, ""),
            ("agent of four parts", {"User-Agent": "a;b;c;d"}, ""),
        ]
        for n, (what, headers, device) in enumerate(cases, 1):
            with self.subTest(what):
                status, reply = await self.call(API + "/dir/cage/create",
                                                {"token": self.token, "xid": home,
                                                 "name": "F%d" % n}, headers=headers)
                self.assertEqual((status, reply["code"]), (200, 0), reply)
                msg = json.loads((await alice.next_message(n))[0])
                self.assertEqual((msg["xid"], msg["device_id"]), (reply["data"]["xid"], device))

    async def test_a_refused_batch_sends_nothing(self):
        alice = await self.subscribed("alice")
        home = self.alice["cage_home"]
        dst = await self.admin("/items/create", {"as": "alice", "space": "personal",
                                                 "path": "Dst", "type": "folder"})
        a = await self.admin("/items/create", {"as": "alice", "space": "personal", "path": "a"})
        clash = await self.admin("/items/create", {"as": "alice", "space": "personal",
                                                   "path": "Dst/b"})
        b = await self.admin("/items/create", {"as": "alice", "space": "personal", "path": "b"})
        await alice.next_message(4)
        _, reply = await self.call(API + "/cage/batch/move", {
            "token": self.token, "xids": [a["xid"], b["xid"]], "dstXid": dst["xid"]})
        self.assertNotEqual(reply["code"], 0)
        # A later change arrives next: the refused moves sent nothing.
        await self.api("/dir/cage/create", {"xid": home, "name": "After"})
        self.assertEqual(json.loads((await alice.next_message(5))[0])["ptype"], 1001)
        self.assertEqual(len(alice.messages), 5)
        self.assertNotEqual(clash["xid"], b["xid"])

    async def test_admin_injection(self):
        alice = await self.subscribed("alice")
        resp = await self.client.post("/_admin/push/emit", json={
            "channel": cage(self.alice["xid"]),
            "messages": [{"ptype": 1001, "xid": 7}], "stamp": True})
        self.assertEqual((await resp.json())["code"], 0)
        msg = json.loads((await alice.next_message(1))[0])
        self.assertEqual((msg["ptype"], msg["xid"]), (1001, 7))
        self.assertIn("emitted_at_us", msg)
        resp = await self.client.post("/_admin/push/emit", json={"args": [1, {"a": 2}]})
        self.assertEqual(await alice.next_message(2), [1, {"a": 2}])
        resp = await self.client.post("/_admin/push/raw", json={"data": '2["other","x"]'})
        self.assertEqual((await resp.json())["data"]["sent"], 1)
        for _ in range(200):
            if alice.events:
                break
            await asyncio.sleep(0.01)
        self.assertEqual(alice.events, [["other", "x"]])


if __name__ == "__main__":
    unittest.main()
