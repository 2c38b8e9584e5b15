"""Requests that once failed the service (HTTP 500, a blocked loop, huge replies) are refused
with the envelope's codes; and the application's structure that keeps it that way."""

import ast
import asyncio
import hashlib
import json
import os
import sqlite3
import threading
import time
import unittest

from aiohttp.test_utils import TestClient, TestServer

from standin_case import SERVICE_DIR, ServiceCase, build_app

from corvstand.keys import BLOCKS  # noqa: E402

GIB = 1024 ** 3
SHA = "ab" * 20
FAST = 2.0          # seconds: a refusal takes far less


class Refusals(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.token = await self.login()
        alice = self.user("alice")
        self.me, self.cage = alice["xid"], alice["cage_home"]
        self.shared = (await self.admin("/items/create", {
            "as": "alice", "space": "shared", "path": "big", "type": "folder"}))["xid"]
        self.file = (await self.admin("/items/create", {
            "as": "alice", "space": "personal", "path": "f.txt", "content": "hello"}))["xid"]

    async def timed_code(self, path, body, **kw):
        started = time.monotonic()
        status, reply = await self.call(path, body, **kw)
        self.assertLess(time.monotonic() - started, FAST, path)
        self.assertEqual(status, 200, reply)
        return reply

    async def test_deep_nesting_is_1004_on_every_json_route(self):
        deep = (b'{"token":"%s","xid":' % self.token.encode()) + b"[" * 100000 + b"]" * 100000 + b"}"
        just_too_deep = b'{"a":' + b"[" * 64 + b"]" * 64 + b"}"
        routes = {r.resource.canonical for r in self.app.router.routes() if r.method == "POST"}
        for path in sorted(routes - {"/checkup", "/xfile/file/block/upload",
                                     "/api/xfile/file/block/upload", "/_admin/blocks/put",
                                     "/v2/server/info", "/api/v2/server/info",
                                     "/_admin/requests/clear", "/_admin/faults/clear",
                                     "/_admin/push/subscriptions/clear", "/socket.io/"}):
            for raw in (deep, just_too_deep):
                with self.subTest(path=path, size=len(raw)):
                    status, reply = await self.call(path, raw=raw, headers={"v": "4"})
                    self.assertEqual(reply["code"], 1004, reply)
                    self.assertLess(status, 500)

    async def test_texts_that_are_no_unicode_are_1004(self):
        cases = [
            ("/v1/xfile/dir/cage/create", {"token": self.token, "xid": self.cage,
                                           "name": "a\ud800"}),
            ("/v1/account/login", {"loginType": 0, "loginTag": "\ud800", "userPwd": "x",
                                   "domainIdent": "corvo"}),
            ("/v1/xfile/link/create", {"token": self.token, "xid": self.file,
                                       "password": "\udfff", "age": 0}),
            ("/xfile/level/search", {"token": self.token, "xid": self.cage, "\ud800": 1}),
            ("/_admin/platform", {"sitename": "\ud800"}),
            ("/_admin/users", {"domain": "corvo", "user_name": "\ud800", "password": "p"}),
        ]
        for path, body in cases:
            with self.subTest(path=path):
                raw = json.dumps(body).encode()
                self.assertIn(b"\\ud", raw)
                status, reply = await self.call(path, raw=raw, headers={"v": "4"})
                self.assertEqual((status, reply["code"]), (200, 1004))
        resp = await self.client.get("/platform/config")
        self.assertEqual((resp.status, (await resp.json())["code"]), (200, 0))

    async def test_numbers_past_the_ranges_are_refused(self):
        t = self.token
        cases = [
            # (path, body, code)
            ("/v2/xfile/file/upload/create", {"token": t, "xid": self.shared, "name": "a",
                                              "sha1": SHA, "size": 1 << 63}, 1004),
            ("/v2/xfile/file/upload/create", {"token": t, "xid": self.shared, "name": "a",
                                              "sha1": SHA, "size": (1 << 64) - 1}, 1004),
            ("/v2/xfile/file/upload/create", {"token": t, "xid": self.shared, "name": "a",
                                              "sha1": SHA, "size": 1 << 53}, 1004),
            ("/v2/xfile/file/upload/create", {"token": t, "xid": self.shared, "name": "a",
                                              "sha1": SHA, "size": "99999999999999999999",
                                              "fileVer": "1", "blockInfo": None}, 1004),
            ("/v2/xfile/file/upload/exists", {"token": t, "xid": self.file, "sha1": SHA,
                                              "size": 1 << 63}, 4001),
            ("/_admin/items/create", {"as": "alice", "path": "m", "content": "x",
                                      "mtime": 1 << 63}, 1004),
            ("/_admin/tokens/issue", {"user": "alice", "expires_in": (1 << 63) - 1}, 1004),
            ("/_admin/tokens/expiry", {"user": "alice", "expires_in": (1 << 63) - 1}, 1004),
            ("/_admin/tokens/lifetime", {"seconds": (1 << 63) - 1}, 1004),
            ("/_admin/faults", {"path": "/x", "delay_ms": 1 << 63}, 1004),
        ]
        for path, body, code in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual((await self.timed_code(path, body))["code"], code)
        resp = await self.client.get("/_admin/items/%d/children" % (1 << 64))
        self.assertEqual((resp.status, (await resp.json())["data"]), (200, []))
        self.assertEqual(await self.code("/v1/account/info", {"token": await self.login()}), 0)

    async def test_quota_holds_on_every_upload_path(self):
        t = self.token
        big = 16 * 1024 * GIB
        cases = [
            ("/v2/xfile/file/upload/create", {"token": t, "xid": self.cage, "name": "a",
                                              "sha1": SHA, "size": 11 * GIB}),
            ("/v2/xfile/file/upload/create", {"token": t, "xid": self.cage, "name": "a",
                                              "sha1": SHA, "size": str(big), "fileVer": "1",
                                              "blockInfo": None}),
            ("/v2/xfile/file/upload/exists", {"token": t, "xid": self.file, "sha1": SHA,
                                              "size": 11 * GIB}),
            ("/v2/xfile/file/upload/exists", {"token": t, "xid": self.file, "sha1": SHA,
                                              "size": str(big), "blockInfo": None}),
        ]
        for path, body in cases:
            with self.subTest(body=body):
                reply = await self.timed_code(path, body)
                self.assertEqual(reply["code"], 4001)
                self.assertNotIn("data", reply)

    async def uploaded(self, name, data):
        """xid of a new file's upload whose one block has arrived, ready to commit."""
        sha1 = hashlib.sha1(data).hexdigest()
        _, reply = await self.call("/v2/xfile/file/upload/create", {
            "token": self.token, "xid": self.cage, "name": name, "sha1": sha1,
            "size": len(data)})
        xid = reply["data"]["xid"]
        _, reply = await self.call("/v2/xfile/file/upload/diff", {
            "token": self.token, "xid": xid, "fileVer": 1,
            "blockInfo": [{"s": sha1, "w": hashlib.md5(data).hexdigest(), "i": 0,
                           "z": len(data)}]})
        m = reply["data"]["bundle"][0]["m"]
        resp = await self.client.put("/block/" + m["X-Block-Ticket"], data=data,
                                     headers={k: str(v) for k, v in m.items()})
        self.assertEqual(resp.status, 200)
        return xid, {"token": self.token, "xid": xid, "fileVer": 1, "sha1": sha1, "blockMax": 0}

    async def test_commit_checks_the_quota_again(self):
        _, commit = await self.uploaded("late.bin", b"fits now")
        await self.admin("/items/create", {"as": "alice", "path": "filler", "sha1": SHA,
                                           "size": 10 * GIB})
        self.assertEqual(await self.code("/v2/xfile/file/upload/commit", commit), 4001)

    async def test_commit_puts_the_content_together_while_the_service_answers(self):
        _, commit = await self.uploaded("slow.bin", b"slow content")
        blocks = self.app[BLOCKS]
        release = threading.Event()
        assemble = blocks.assemble_content

        def held(*args):
            release.wait(10)
            return assemble(*args)
        blocks.assemble_content = held
        try:
            pending = asyncio.ensure_future(self.call("/v2/xfile/file/upload/commit", commit))
            await asyncio.sleep(0.1)
            self.assertFalse(pending.done())
            resp = await self.client.get("/platform/config")
            self.assertEqual(resp.status, 200)
            self.assertEqual(await self.code("/v2/xfile/file/upload/commit", commit), 1106)
        finally:
            release.set()
        status, reply = await pending
        self.assertEqual((status, reply["code"], reply["data"]), (200, 0, []))

    async def test_large_block_counts_stay_bounded(self):
        # The largest file taken: its older-protocol session lists every block, at once.
        size = 64 * GIB
        reply = await self.timed_code("/v2/xfile/file/upload/create", {
            "token": self.token, "xid": self.shared, "name": "l.bin", "sha1": SHA,
            "size": str(size), "fileVer": "1", "blockInfo": None})
        self.assertEqual(len(reply["data"]["stub"]), size // (4 * 1024 ** 2))
        reply = await self.timed_code("/v2/xfile/file/upload/create", {
            "token": self.token, "xid": self.shared, "name": "n.bin", "sha1": SHA, "size": size})
        xid = reply["data"]["xid"]
        reply = await self.timed_code("/v2/xfile/file/upload/commit", {
            "token": self.token, "xid": xid, "fileVer": 1, "sha1": SHA, "blockMax": 16383})
        self.assertEqual(len(reply["data"]), 16384)
        reply = await self.timed_code("/v2/xfile/file/upload/diff", {
            "token": self.token, "xid": xid, "fileVer": 1,
            "blockInfo": [{"s": SHA, "w": "c" * 32, "i": 0, "z": 1}] * 16385})
        self.assertEqual(reply["code"], 1004)

    async def test_malformed_forms_are_1004_and_leave_no_file(self):
        boundary = "b0undary"
        head = ("--%s\r\nContent-Disposition: form-data; name=\"FileCont\"; "
                "filename=\"r.zip\"\r\n" % boundary).encode()
        cases = [
            head + b"\r\nsome bytes",                                     # cut off
            head + b"Bad Header Line\r\n\r\nx\r\n--b0undary--\r\n",
            b"--b0undary\r\nContent-Type: multipart/mixed\r\n\r\nx\r\n--b0undary--\r\n",
            head + b"\r\nx\r\n--b0undary\r\n\xff\r\n\r\n--b0undary--\r\n",
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                status, reply = await self.call(
                    "/checkup?u=alice", raw=raw,
                    headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
                self.assertLess(status, 500)
                self.assertIn(reply["code"], (1003, 1004))
        folder = os.path.join(self.data_dir, "checkup")
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".incoming")], [])

    async def test_device_header_that_is_no_utf8_is_1004(self):
        reader, writer = await asyncio.open_connection(self.client.host, self.client.port)
        body = ('{"token":"%s","xid":%d,"name":"d"}' % (self.token, self.cage)).encode()
        writer.write(b"POST /v1/xfile/dir/cage/create HTTP/1.1\r\nHost: x\r\nmv-did: \xff\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
        await writer.drain()
        answer = await reader.read()
        writer.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:40])
        self.assertIn(b'"code":1004', answer)


class Structure(unittest.TestCase):

    def test_route_modules_do_not_import_the_app_and_imports_have_no_cycle(self):
        folder = os.path.join(SERVICE_DIR, "corvstand")
        graph = {}
        for name in os.listdir(folder):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                tree = ast.parse(f.read())
            deps = set()
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom) and node.level == 1:
                    if node.module:
                        deps.add(node.module)
                    else:
                        deps.update(a.name for a in node.names)
            graph[name[:-3]] = deps
        for module, deps in graph.items():
            if module not in ("main",):
                self.assertFalse(module != "app" and "app" in deps, module)
        state = {}

        def visit(module, trail):
            if state.get(module) == "done":
                return
            self.assertNotEqual(state.get(module), "open", " -> ".join(trail + [module]))
            state[module] = "open"
            for dep in graph.get(module, ()):
                visit(dep, trail + [module])
            state[module] = "done"
        for module in graph:
            visit(module, [])


class StoreClosing(ServiceCase):

    async def test_the_app_clean_up_closes_the_store(self):
        from corvstand.store import Store
        store = Store(os.path.join(self.data_dir, "other"))
        async with TestClient(TestServer(build_app(store, self.config))) as client:
            resp = await client.get("/platform/config")
            self.assertEqual(resp.status, 200)
        with self.assertRaises(sqlite3.ProgrammingError):
            store.db.execute("SELECT 1")


if __name__ == "__main__":
    unittest.main()
