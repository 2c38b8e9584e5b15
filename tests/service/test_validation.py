"""Bad requests are answered with the service's codes, never with a crash."""

import sqlite3
import unittest

from aiohttp.test_utils import TestClient, TestServer

from standin_case import ServiceCase, build_app


class BadRequests(ServiceCase):

    async def test_malformed_bodies_are_1004(self):
        token = await self.login()
        cases = [
            b"{\"token\":",                       # cut off
            b"[1, 2]",                            # not an object
            b"\"text\"",
            b"\xff\xfe{}",                        # not UTF-8
            b"{\"token\": NaN}",
            ("{\"token\":\"%s\"} trailing" % token).encode(),
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                status, reply = await self.call("/api/v1/account/info", raw=raw)
                self.assertEqual(status, 200)
                self.assertEqual(reply["code"], 1004)

    async def test_missing_members_are_1003(self):
        token = await self.login()
        xid = self.user("alice")["cage_home"]
        cases = [
            ("/api/v1/account/info", {}),
            ("/api/v1/account/auth/refresh_token", {"token": None}),
            ("/api/v1/org/staff/space/info", {"token": token}),
            ("/api/v1/xfile/level/match", {"token": token, "xid": xid, "name": "a", "xtype": 1}),
            ("/api/v1/xfile/level/match", {"token": token, "name": "a", "xtype": 1,
                                           "isShare": False}),
            ("/api/v1/xfile/lock", {"token": token, "xid": xid}),
            ("/api/v1/xfile/lock/status", {"token": token}),
            ("/api/v1/xfile/cage/move", {"token": token, "xid": xid}),
            ("/api/xfile/level/search", {"token": token, "xid": xid}),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(await self.code(path, body), 1003)

    async def test_login_members_are_checked_before_credentials(self):
        base = {"loginType": 0, "loginTag": "alice", "userPwd": "alice-pw", "domainIdent": "corvo"}
        for key in base:
            body = {k: v for k, v in base.items() if k != key}
            with self.subTest(missing=key):
                self.assertEqual(await self.code("/v1/account/login", body, headers={"v": "4"}),
                                 1003)

    async def test_wrong_types_and_ranges_are_1004(self):
        token = await self.login()
        xid = self.user("alice")["cage_home"]
        match = {"token": token, "xid": xid, "name": "a", "xtype": 1, "isShare": False}
        cases = [
            ("/api/v1/account/info", {"token": 12}),
            ("/api/v1/xfile/level/match", dict(match, xid=str(xid))),
            ("/api/v1/xfile/level/match", dict(match, xid=-1)),
            ("/api/v1/xfile/level/match", dict(match, xid=1 << 64)),
            ("/api/v1/xfile/level/match", dict(match, xid=1.5)),
            ("/api/v1/xfile/level/match", dict(match, isShare=0)),
            ("/api/v1/xfile/level/match", dict(match, xtype=True)),
            ("/api/v1/xfile/level/match", dict(match, xtype=7)),
            ("/api/v1/xfile/level/match", dict(match, name=["a"])),
            ("/api/v1/xfile/lock", {"token": token, "xid": xid, "status": 2}),
            ("/api/v1/account/login", {"loginType": "0", "loginTag": "alice",
                                       "userPwd": "alice-pw", "domainIdent": "corvo"}),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(await self.code(path, body, headers={"v": "4"}), 1004)

    async def test_unknown_api_and_wrong_method_answer_an_envelope(self):
        status, reply = await self.call("/api/v1/no/such/call", {})
        self.assertEqual((status, reply["code"]), (404, 1001))
        resp = await self.client.get("/api/v1/account/info")
        self.assertEqual(resp.status, 405)
        self.assertEqual((await resp.json())["code"], 1001)

    async def test_failing_handlers_answer_an_envelope(self):
        async def broken(request):
            raise ZeroDivisionError("boom")

        async def broken_db(request):
            raise sqlite3.OperationalError("database is locked")
        # Routes cannot be added to the started application: build another one.
        app = build_app(self.store, self.config)
        app.router.add_post("/broken", broken)
        app.router.add_post("/broken_db", broken_db)
        async with TestClient(TestServer(app)) as client:
            resp = await client.post("/broken", data=b"{}")
            self.assertEqual(resp.status, 500)
            self.assertEqual(await resp.json(), {"code": 1001, "message": "internal error"})
            resp = await client.post("/broken_db", data=b"{}")
            self.assertEqual(resp.status, 500)
            self.assertEqual((await resp.json())["code"], 1100)
            # The service still answers afterwards.
            resp = await client.get("/platform/config")
            self.assertEqual(resp.status, 200)


if __name__ == "__main__":
    unittest.main()
