"""The older block protocol: create / exists with raw block posts, commit with partial answers,
rollback, the prepare reply's "stub" list and block fetches as stored block records."""

import base64
import hashlib
import io
import json
import unittest
import zlib

from standin_case import ServiceCase

CREATE = "/api/v2/xfile/file/upload/create"
EXISTS = "/api/v2/xfile/file/upload/exists"
COMMIT = "/api/v2/xfile/file/upload/commit"
ROLLBACK = "/api/v2/xfile/file/upload/rollback"
PREPARE = "/api/v2/xfile/file/download/prepare"
BLOCK_UP = "/api/xfile/file/block/upload"
BLOCK_DOWN = "/api/xfile/file/block/download"
MiB4 = 4 * 1024 * 1024


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def md5(data):
    return hashlib.md5(data).hexdigest()


class LegacyUpload(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.token = await self.login()
        self.home = self.user("alice")["cage_home"]

    async def create(self, name, data, **kw):
        body = {"blockInfo": None, "fileVer": "0", "name": name, "xid": self.home,
                "sha1": sha1(data), "size": str(len(data)), "token": self.token}
        body.update(kw)
        return (await self.call(CREATE, body))[1]

    async def post_block(self, data):
        resp = await self.client.post(BLOCK_UP, data=io.BytesIO(data), headers={"X-Auth-Token": self.token})
        return json.loads(await resp.text())

    async def commit(self, opened, data, items):
        body = {"token": self.token, "xid": opened["xid"], "fileVer": opened["file_version"],
                "blockMax": (len(data) + MiB4 - 1) // MiB4 - 1 if data else 0,
                "blockCommitInfo": items or None, "sha1": sha1(data)}
        return (await self.call(COMMIT, body))[1]

    def parts(self, data):
        return [data[i:i + MiB4] for i in range(0, len(data), MiB4)] or [b""]

    async def upload(self, name, data):
        opened = (await self.create(name, data))["data"]
        items = []
        for entry in opened["stub"]:
            part = self.parts(data)[entry["i"]]
            self.assertEqual((await self.post_block(part))["code"], 0)
            items.append({"i": entry["i"], "w": md5(part), "s": sha1(part), "t": entry["t"]})
        return opened, await self.commit(opened, data, items)

    async def content(self, xid):
        resp = await self.client.get("/_admin/items/%d/content" % xid)
        return await resp.read()

    async def test_round_trips_of_empty_small_and_multi_block_files(self):
        for name, data in (("empty.bin", b""), ("small.txt", b"hello"),
                           ("big.bin", bytes(range(256)) * (MiB4 // 256) + b"tail")):
            with self.subTest(name=name):
                opened, answer = await self.upload(name, data)
                self.assertEqual(answer, {"code": 0})
                self.assertEqual(len(opened["stub"]), len(self.parts(data)))
                self.assertEqual(await self.content(opened["xid"]), data)

    async def test_a_repeated_create_lists_only_the_blocks_still_missing(self):
        data = b"a" * MiB4 + b"b" * 10
        first = (await self.create("resume.bin", data))["data"]
        self.assertEqual([e["i"] for e in first["stub"]], [0, 1])
        await self.post_block(data[:MiB4])
        again = (await self.create("resume.bin", data))["data"]
        self.assertEqual((again["xid"], [e["i"] for e in again["stub"]]), (first["xid"], [1]))
        await self.post_block(data[MiB4:])
        self.assertEqual(await self.commit(again, data, []), {"code": 0})
        self.assertEqual(await self.content(first["xid"]), data)

    async def test_a_commit_lists_missing_blocks_and_the_switch_forces_partial_answers(self):
        data = b"x" * 100
        opened = (await self.create("part.bin", data))["data"]
        stub = opened["stub"][0]["t"]
        answer = await self.commit(opened, data, [{"i": 0, "w": md5(data), "s": sha1(data), "t": stub}])
        self.assertEqual(answer, {"code": 0, "data": [{"i": 0, "t": stub}]})
        await self.post_block(data)
        await self.admin("/legacy/partial_commits", {"times": 2})
        for _ in range(2):
            self.assertEqual((await self.commit(opened, data, []))["data"], [{"i": 0, "t": stub}])
        await self.admin("/legacy/partial_commits", {"times": 1, "index": -1})
        self.assertEqual((await self.commit(opened, data, []))["data"], [{"i": -1, "t": stub}])
        self.assertEqual(await self.commit(opened, data, []), {"code": 0})

    async def test_rollback_forgets_the_upload(self):
        data = b"gone"
        opened = (await self.create("rb.bin", data))["data"]
        await self.post_block(data)
        answer = (await self.call(ROLLBACK, {"xid": opened["xid"], "token": self.token,
                                             "fileVer": opened["file_version"]}))[1]
        self.assertEqual(answer["code"], 0)
        self.assertEqual((await self.commit(opened, data, []))["code"], 4003)

    async def test_a_rollback_whose_token_is_not_text_is_malformed(self):
        opened = (await self.create("rb.bin", b"kept"))["data"]
        status, answer = await self.call(ROLLBACK, {"xid": opened["xid"], "token": 5,
                                                    "fileVer": opened["file_version"]})
        self.assertEqual((status, answer["code"]), (200, 1004))

    async def test_existing_names_and_contents(self):
        folder = await self.admin("/items/create", {"as": "alice", "path": "Dir", "type": "folder"})
        opened, _ = await self.upload("same.txt", b"same")
        self.assertEqual((await self.create("same.txt", b"same"))["code"], 4005)
        exists = await self.create("same.txt", b"other")
        self.assertEqual((exists["code"], exists["data"]["xid"]), (4010, opened["xid"]))
        clash = await self.create("Dir", b"x")
        self.assertEqual((clash["code"], clash["__data__"]["file"]["fileId"]), (11, folder["xid"]))
        dup = await self.create("copy.txt", b"same")
        self.assertEqual(dup["code"], 4006)
        self.assertEqual(await self.content(dup["data"]["xid"]), b"same")

    async def test_exists_uploads_a_new_version(self):
        opened, _ = await self.upload("v.txt", b"one")
        body = {"blockInfo": None, "xid": opened["xid"], "sha1": sha1(b"two!"), "size": "4",
                "token": self.token}
        again = (await self.call(EXISTS, body))[1]["data"]
        self.assertEqual((again["xid"], again["file_version"]), (opened["xid"], 2))
        await self.post_block(b"two!")
        items = [{"i": 0, "w": md5(b"two!"), "s": sha1(b"two!"), "t": again["stub"][0]["t"]}]
        self.assertEqual(await self.commit(again, b"two!", items), {"code": 0})
        self.assertEqual(await self.content(opened["xid"]), b"two!")

    async def test_the_current_forms_still_reach_the_block_upload_host(self):
        _, reply = await self.call(CREATE, {"token": self.token, "xid": self.home, "name": "new.bin",
                                            "sha1": sha1(b"n"), "size": 1})
        self.assertEqual(reply["code"], 0)
        self.assertNotIn("stub", reply["data"])


class LegacyDownload(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.token = await self.login()
        self.data = b"q" * MiB4 + b"r" * 7
        self.item = await self.admin("/items/create", {
            "as": "alice", "path": "dl.bin", "content_b64": base64.b64encode(self.data).decode()})

    async def test_prepare_lists_blocks_and_fetches_answer_stored_block_records(self):
        _, reply = await self.call(PREPARE, {"xid": self.item["xid"], "token": self.token})
        stubs = reply["data"]["stub"]
        self.assertEqual([(e["i"], e["s"]) for e in stubs],
                         [(0, sha1(self.data[:MiB4])), (1, sha1(self.data[MiB4:]))])
        e = stubs[1]
        resp = await self.client.post(BLOCK_DOWN, data=json.dumps({
            "token": self.token, "xid": self.item["xid"], "bid": 1, "stub": e["t"],
            "sha1": e["s"], "md5": e["w"]}))
        body = await resp.read()
        header, payload = body.split(b"\n", 1)
        self.assertEqual(payload, b"r" * 7)
        fields = header.decode().split(";")
        self.assertEqual(fields[0], "VANTOR_API_BLOCK")
        self.assertEqual(fields[1:], ["bid=1", "crc=%d" % zlib.crc32(b"r" * 7),
                                      "weak=" + md5(b"r" * 7), "strong=" + e["s"], "version=1",
                                      "stub=" + e["t"], "xid=%d" % self.item["xid"], "size=7"])

    async def test_fetches_of_unknown_blocks_are_refused_with_an_http_status(self):
        _, reply = await self.call(PREPARE, {"xid": self.item["xid"], "token": self.token})
        e = reply["data"]["stub"][0]
        base = {"token": self.token, "xid": self.item["xid"], "bid": 0, "stub": e["t"],
                "sha1": e["s"], "md5": e["w"]}
        for change, status in (({"stub": "../x"}, 400), ({"bid": 1}, 400), ({"sha1": "0" * 40}, 404),
                               ({"token": "nope"}, 403)):
            with self.subTest(change=change):
                body = dict(base, **change)
                resp = await self.client.post(BLOCK_DOWN, data=json.dumps(body))
                self.assertEqual(resp.status, status)


if __name__ == "__main__":
    unittest.main()
