"""The block download host: prepare, diff, block GETs with the diff's ticket header, and the
admin routes that seed stored blocks."""

import base64
import hashlib

from standin_case import ServiceCase

from corvstand.blocks_store import BLOCK_SIZE  # noqa: E402
from corvstand.routes_download import TICKET_HEADER  # noqa: E402

PREPARE = "/api/v2/xfile/file/download/prepare"
DIFF = "/api/v2/xfile/file/download/diff"


class BlockDownload(ServiceCase):

    async def file_with(self, data, path="d/file.bin"):
        item = await self.admin("/items/create", {"as": "alice", "path": path,
                                                  "content_b64": base64.b64encode(data).decode()})
        return item["xid"]

    async def fetch(self, block):
        resp = await self.client.get("/block" + block["t"], headers=block["m"])
        return resp.status, await resp.read()

    async def test_content_is_served_in_blocks(self):
        token = await self.login()
        data = bytes(range(256)) * (BLOCK_SIZE // 256) + b"tail"
        xid = await self.file_with(data)
        _, prep = await self.call(PREPARE, {"token": token, "xid": xid})
        self.assertEqual(prep["data"]["block_max"], 1)
        self.assertEqual(prep["data"]["file_version"], 1)
        self.assertEqual(prep["data"]["sha1"], hashlib.sha1(data).hexdigest())
        _, diff = await self.call(DIFF, {"token": token, "xid": xid, "fileVer": 1, "bids": [1, 0]})
        bundle = diff["data"]["bundle"]
        self.assertEqual([b["i"] for b in bundle], [1, 0])
        got = {}
        for b in bundle:
            status, body = await self.fetch(b)
            self.assertEqual(status, 200)
            self.assertEqual(hashlib.sha1(body).hexdigest(), b["s"])
            self.assertEqual(b["t"], "/d/" + b["s"])
            got[b["i"]] = body
        self.assertEqual(got[0] + got[1], data)

    async def test_empty_file_and_refusals(self):
        token = await self.login()
        xid = await self.file_with(b"", "d/empty.bin")
        _, prep = await self.call(PREPARE, {"token": token, "xid": xid})
        self.assertEqual(prep["data"]["block_max"], -1)
        for bids, code in (([0], 1004), ([-1], 1004), (["0"], 1004)):
            _, reply = await self.call(DIFF, {"token": token, "xid": xid, "fileVer": 1, "bids": bids})
            self.assertEqual(reply["code"], code)
        self.assertEqual(await self.code(PREPARE, {"token": token, "xid": xid, "fileVer": 9}), 4003)
        bob = await self.login("bob")
        self.assertEqual(await self.code(PREPARE, {"token": bob, "xid": xid}), 4003)  # not visible to bob

    async def test_a_block_needs_its_own_ticket(self):
        token = await self.login()
        a = await self.file_with(b"first", "d/a.bin")
        b = await self.file_with(b"second", "d/b.bin")
        _, da = await self.call(DIFF, {"token": token, "xid": a, "fileVer": 1, "bids": [0]})
        _, db = await self.call(DIFF, {"token": token, "xid": b, "fileVer": 1, "bids": [0]})
        block_a, block_b = da["data"]["bundle"][0], db["data"]["bundle"][0]
        resp = await self.client.get("/block" + block_a["t"])
        self.assertEqual(resp.status, 403)
        resp = await self.client.get("/block" + block_a["t"], headers={TICKET_HEADER: block_b["m"][TICKET_HEADER]})
        self.assertEqual(resp.status, 403)
        self.assertEqual((await self.fetch(block_a))[1], b"first")

    async def test_seeded_blocks_make_a_version(self):
        token = await self.login()
        stored = [b"cipher-one", b"cipher-two"]
        sha1s = []
        for data in stored:
            _, put = await self.call("/_admin/blocks/put", raw=data)
            self.assertEqual(put["data"]["s"], hashlib.sha1(data).hexdigest())
            sha1s.append(put["data"]["s"])
        plain_sha1 = hashlib.sha1(b"plain").hexdigest()
        item = await self.admin("/items/create", {"as": "alice", "path": "d/seeded.bin",
                                                  "sha1": plain_sha1, "size": BLOCK_SIZE + 1})
        await self.admin("/blocks/manifest", {"xid": item["xid"], "blocks": sha1s, "sha1": plain_sha1,
                                              "size": BLOCK_SIZE + 1})
        _, prep = await self.call(PREPARE, {"token": token, "xid": item["xid"]})
        self.assertEqual((prep["data"]["block_max"], prep["data"]["sha1"]), (1, plain_sha1))
        _, diff = await self.call(DIFF, {"token": token, "xid": item["xid"], "fileVer": 1, "bids": [0, 1]})
        self.assertEqual([(await self.fetch(b))[1] for b in diff["data"]["bundle"]], stored)
        _, bad = await self.call("/_admin/blocks/manifest", {"xid": item["xid"], "blocks": ["../x"],
                                                            "sha1": plain_sha1, "size": 1})
        self.assertEqual(bad["code"], 1004)
