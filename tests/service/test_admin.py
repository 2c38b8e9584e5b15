"""The test-only admin interface: off by default, acting as other users, recorded requests,
injected faults and configuration overrides."""

import asyncio
import base64
import json
import unittest

from standin_case import ServiceCase


class AdminOff(ServiceCase):
    admin = False

    async def test_admin_routes_do_not_exist(self):
        for path in ("/_admin/users", "/_admin/requests", "/_admin/ping"):
            with self.subTest(path=path):
                resp = await self.client.get(path)
                self.assertEqual(resp.status, 404)
        status, reply = await self.call("/_admin/tokens/issue", {"user": "alice"})
        self.assertEqual((status, reply["code"]), (404, 1001))


class ActingAsOthers(ServiceCase):

    async def test_create_edit_rename_move_delete(self):
        folder = await self.admin("/items/create", {"as": "bob", "device": "dev-b",
                                                    "space": "shared", "path": "Team/Sub",
                                                    "type": "folder"})
        f = await self.admin("/items/create", {"as": "bob", "parent_xid": folder["xid"],
                                               "name": "a.txt", "content": "one"})
        self.assertEqual(f["path"], "/Team/Sub/a.txt")
        self.assertEqual((f["file_version"], f["xsize"], f["device_id"]), (1, 3, ""))

        edited = await self.admin("/items/edit", {"as": "bob", "xid": f["xid"],
                                                  "content_b64": base64.b64encode(b"\x00two")
                                                  .decode(), "device": "dev-b"})
        self.assertEqual((edited["file_version"], edited["xsize"]), (2, 4))
        self.assertEqual(edited["device_id"], "dev-b")
        self.assertGreater(edited["op_version"], f["op_version"])
        resp = await self.client.get("/_admin/items/%d/content" % f["xid"])
        self.assertEqual(await resp.read(), b"\x00two")

        renamed = await self.admin("/items/rename", {"as": "bob", "xid": f["xid"], "name": "b.txt"})
        self.assertEqual(renamed["path"], "/Team/Sub/b.txt")
        moved = await self.admin("/items/move", {"as": "bob", "xid": f["xid"],
                                                 "dst_xid": folder["parent_xid"]})
        self.assertEqual(moved["path"], "/Team/b.txt")

        team = self.store.item(folder["parent_xid"])
        deleted = await self.admin("/items/delete", {"as": "bob", "xid": team["xid"]})
        self.assertEqual(deleted["status"], 1)
        for xid in (folder["xid"], f["xid"]):
            self.assertEqual(self.store.item(xid)["status"], 1)
        status, reply = await self.call("/_admin/items/lookup",
                                        {"as": "alice", "space": "shared", "path": "Team"})
        self.assertEqual(reply["code"], 4003)

    async def test_conflicts_follow_the_api_rules(self):
        made = await self.admin("/items/create", {"as": "alice", "path": "Dir", "type": "folder"})
        await self.admin("/items/create", {"as": "alice", "path": "file"})
        cases = [
            ({"path": "DIR", "type": "folder"}, 11),     # folder exists: 11 with data.fileId
            ({"path": "FILE", "type": "folder"}, 4002),  # a file holds the name
            ({"path": "bad:name"}, 4002),
            ({"path": "Dir/.."}, 4002),
        ]
        for body, code in cases:
            with self.subTest(body=body):
                status, reply = await self.call("/_admin/items/create", dict(body, **{"as": "alice"}))
                self.assertEqual(reply["code"], code)
                if code == 11:
                    self.assertEqual(reply["data"]["fileId"], made["xid"])

    async def test_users_and_tokens(self):
        user = await self.admin("/users", {"domain": "other", "user_name": "dave",
                                           "password": "d", "email": "d@x"})
        self.assertEqual(user["domain_ident"], "other")
        issued = await self.admin("/tokens/issue", {"user": "dave", "expires_in": 10})
        self.assertEqual(issued["expires_in"], 10)
        self.assertEqual(await self.code("/v1/account/info", {"token": issued["token"]}), 0)
        names = [u["user_name"] for u in await self.admin_get("/users")]
        self.assertEqual(names, ["alice", "bob", "dave"])

    async def admin_get(self, route):
        resp = await self.client.get("/_admin" + route)
        return (await resp.json())["data"]


class RecordedRequests(ServiceCase):

    async def test_headers_path_and_body_as_received(self):
        token = await self.login()
        body = b'{"token":"%s","xid":1}' % token.encode()
        await self.client.post("/api/v1/xfile/lock/status", data=body,
                               headers={"mv-p": "1", "v": "2", "User-Agent": "UA-test"})
        resp = await self.client.get("/_admin/requests", params={"path": "/v1/xfile/lock/status"})
        entries = (await resp.json())["data"]
        self.assertEqual(len(entries), 1)
        entry = entries[0]
        self.assertEqual(entry["path"], "/api/v1/xfile/lock/status")
        self.assertEqual(entry["route"], "/v1/xfile/lock/status")
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["body"], body.decode())
        self.assertIn(["mv-p", "1"], entry["headers"])
        self.assertIn(["v", "2"], entry["headers"])
        self.assertIn(["User-Agent", "UA-test"], entry["headers"])
        self.assertEqual(entry["status"], 200)
        self.assertEqual(json.loads(entry["response"])["code"], 4003)

    async def test_since_limit_and_clear(self):
        for _ in range(3):
            await self.client.get("/platform/config")
        resp = await self.client.get("/_admin/requests", params={"limit": "2"})
        entries = (await resp.json())["data"]
        self.assertEqual(len(entries), 2)
        resp = await self.client.get("/_admin/requests", params={"since": str(entries[0]["seq"])})
        self.assertEqual(len((await resp.json())["data"]), 1)
        await self.admin("/requests/clear", {})
        resp = await self.client.get("/_admin/requests")
        self.assertEqual((await resp.json())["data"], [])

    async def test_binary_bodies_are_kept_as_base64(self):
        await self.client.post("/v2/server/info", data=b"\xff\x00")
        resp = await self.client.get("/_admin/requests", params={"path": "/v2/server/info"})
        entry = (await resp.json())["data"][0]
        self.assertIsNone(entry["body"])
        self.assertEqual(base64.b64decode(entry["body_b64"]), b"\xff\x00")


class Faults(ServiceCase):

    async def test_fault_answers_then_expires(self):
        await self.admin("/faults", {"path": "/v1/account/info", "status": 502,
                                     "body": "<html>bad gateway</html>", "content_type": "text/html",
                                     "times": 2})
        token = await self.login()
        for _ in range(2):
            resp = await self.client.post("/api/v1/account/info", json={"token": token})
            self.assertEqual((resp.status, await resp.text()), (502, "<html>bad gateway</html>"))
        self.assertEqual(await self.code("/api/v1/account/info", {"token": token}), 0)

    async def test_code_shortcut_and_delay(self):
        await self.admin("/faults", {"path": "/v2/server/info", "code": 2001, "delay_ms": 150})
        loop = asyncio.get_running_loop()
        start = loop.time()
        status, reply = await self.call("/v2/server/info")
        self.assertGreaterEqual(loop.time() - start, 0.14)
        self.assertEqual((status, reply), (200, {"code": 2001}))
        status, reply = await self.call("/v2/server/info")
        self.assertEqual(reply["code"], 0)


class Configuration(ServiceCase):

    async def test_platform_and_server_info_overrides(self):
        await self.admin("/platform", {"product_type": 1, "default_domain_ident": "corvo",
                                       "windowssync_updateurl": 5})
        await self.admin("/server_info", {"crypto": 1, "block": {"upload": {"port": "8443"}}})
        resp = await self.client.get("/platform/config")
        data = (await resp.json())["data"]
        self.assertEqual((data["product_type"], data["default_domain_ident"]), (1, "corvo"))
        self.assertEqual(data["windowssync_updateurl"], 5)
        self.assertEqual(data["sitename"], "澜舟企业云盘")
        _, reply = await self.call("/api/v2/server/info")
        self.assertEqual(reply["data"]["crypto"], 1)
        self.assertEqual(reply["data"]["block"]["upload"]["port"], "8443")
        self.assertEqual(reply["data"]["block"]["upload"]["path"], "/block")


if __name__ == "__main__":
    unittest.main()
