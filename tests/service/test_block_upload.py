"""The block upload host, the transfer-key handshake and the cipher values shared with the
client."""

import hashlib
import os
import re
import unittest
import warnings

from standin_case import SOURCE_DIR, ServiceCase

from corvstand import block_cipher  # noqa: E402
from corvstand.blocks_store import BLOCK_SIZE  # noqa: E402
from corvstand.keys import BLOCKS  # noqa: E402

PARAMS_HEADER = os.path.join(SOURCE_DIR, "vaultlink", "ZQ_UPDOWN", "BlockCipherParams.h")

# Shared with tests/vaultlink/test_block_crypto.cpp.
VECTOR_RECORD = ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef", 1700000000, 6000000001, 1, 6000000001)
VECTOR_DERIVED = "b83179b6b6dXQ5c9dfd0#754d7d1cdH9"
VECTOR_TRANSFER_KEY = "0123456789abcdefghijABCDEFGHIJ#@"


def c_string(text, name):
    m = re.search(r"\b%s\[\]\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*;" % name, text)
    assert m, name
    parts = re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(1))
    return "".join(parts).encode("latin-1").decode("unicode_escape")


def c_int(text, name):
    m = re.search(r"\b%s\s*=\s*(-?\d+)\s*;" % name, text)
    assert m, name
    return int(m.group(1))


class CipherValues(unittest.TestCase):

    def test_values_agree_with_the_client(self):
        with open(PARAMS_HEADER, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(c_string(text, "kBlockFileIv").encode(), block_cipher.BLOCK_FILE_IV)
        self.assertEqual(c_string(text, "kClientKeyAlphabet"), block_cipher.CLIENT_KEY_ALPHABET)
        self.assertEqual(c_string(text, "kMixSymbols"), block_cipher.MIX_SYMBOLS)
        self.assertEqual(c_string(text, "kDeriveTemplateA").replace("%llu", "%d"),
                         block_cipher.DERIVE_TEMPLATE_A)
        self.assertEqual(c_string(text, "kDeriveTemplateB").replace("%llu", "%d"),
                         block_cipher.DERIVE_TEMPLATE_B)
        table = re.search(r"kMixTable\[16\]\s*=\s*\{([^}]*)\}", text).group(1)
        self.assertEqual(tuple(int(v) for v in table.split(",")), block_cipher.MIX_TABLE)
        for name, value in (("kDigitLetterOffset", block_cipher.DIGIT_LETTER_OFFSET),
                            ("kDigitSumBound", block_cipher.DIGIT_SUM_BOUND),
                            ("kLetterBoundBase", block_cipher.LETTER_BOUND_BASE),
                            ("kLetterBoundStep", block_cipher.LETTER_BOUND_STEP),
                            ("kLetterSumRestartModulo", block_cipher.LETTER_SUM_RESTART_MODULO),
                            ("kClientKeyLength", block_cipher.CLIENT_KEY_LENGTH)):
            self.assertEqual(c_int(text, name), value, name)

    def test_shared_vector(self):
        derived = block_cipher.derive_key(*VECTOR_RECORD)
        self.assertEqual(derived, VECTOR_DERIVED)
        hex_text = block_cipher.encrypt_transfer_key(VECTOR_TRANSFER_KEY, derived)
        self.assertEqual(block_cipher.decrypt_transfer_key(hex_text, derived), VECTOR_TRANSFER_KEY)

    def test_derivation_depends_on_the_order_of_the_numbers(self):
        key, t, x, d, u = VECTOR_RECORD
        base = block_cipher.derive_key(key, t, x, d, u)
        for changed in ((key, t + 1, x, d, u), (key, t, x, d + 1, u), (key, t, x, d, u + 1),
                        (key, x, t, d, u)):
            self.assertNotEqual(block_cipher.derive_key(*changed), base)

    def test_block_sizes(self):
        for plain, stored in ((0, 16), (4194303, 4194304), (4194304, 4194320)):
            self.assertEqual(len(block_cipher.encrypt_block("k" * 32, b"x" * plain)), stored)


def digests(data):
    return hashlib.sha1(data).hexdigest(), hashlib.md5(data).hexdigest()


class BlockUpload(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        # Block bodies are sent as bytes on purpose.
        warnings.filterwarnings("ignore", category=ResourceWarning)
        self.token = await self.login()
        self.home = self.user("alice")["cage_home"]

    async def api(self, path, body, expect=0):
        body = dict(body, token=self.token)
        status, reply = await self.call("/api" + path, body)
        self.assertEqual(reply["code"], expect, reply)
        return reply.get("data")

    def stored(self, data):
        if self.crypto:
            return block_cipher.encrypt_block(self.transfer_key, data)
        return data

    async def upload(self, name, content, parent=None, expect_puts=None):
        """Runs the protocol as the client does; returns (xid, version, puts)."""
        parent = parent or self.home
        sha1 = hashlib.sha1(content).hexdigest()
        status, reply = await self.call("/api/v2/xfile/file/upload/create", {
            "token": self.token, "xid": parent, "name": name, "sha1": sha1, "size": len(content)})
        if reply["code"] == 4005:
            return reply["data"]["xid"], reply["data"]["file_version"], 0
        self.assertEqual(reply["code"], 0, reply)
        xid, version = reply["data"]["xid"], reply["data"]["file_version"]
        pieces = [content[i:i + BLOCK_SIZE] for i in range(0, len(content), BLOCK_SIZE)]
        puts = 0
        for first in range(0, len(pieces), 16):
            info = []
            for i, piece in enumerate(pieces[first:first + 16], first):
                s, w = digests(self.stored(piece))
                info.append({"s": s, "w": w, "i": i, "z": len(self.stored(piece))})
            status, reply = await self.call("/api/v2/xfile/file/upload/diff", {
                "token": self.token, "xid": xid, "fileVer": version, "blockInfo": info})
            if reply["code"] == 4006:
                continue
            self.assertEqual(reply["code"], 0, reply)
            for b in reply["data"]["bundle"]:
                data = self.stored(pieces[b["i"]])
                headers = {k: str(v) for k, v in b["m"].items()}
                resp = await self.client.put("/block" + b["t"], data=data, headers=headers)
                self.assertEqual(resp.status, 200, await resp.text())
                puts += 1
                s, w = digests(data)
                await self.api("/v2/xfile/file/block/upload/confirm", {
                    "xid": xid, "fileVer": version, "stub": b["t"], "bid": b["i"], "weak": w,
                    "strong": s})
        missing = await self.api("/v2/xfile/file/upload/commit", {
            "xid": xid, "fileVer": version, "sha1": sha1,
            "blockMax": max(len(pieces) - 1, 0)})
        self.assertEqual(missing, [])
        if expect_puts is not None:
            self.assertEqual(puts, expect_puts)
        return xid, version, puts

    async def content_of(self, xid):
        resp = await self.client.get("/_admin/items/%d/content" % xid)
        return await resp.read()

    async def test_upload_commits_an_item_and_keeps_blocks_once(self):
        content = os.urandom(BLOCK_SIZE + 1000)
        xid, version, puts = await self.upload("a.bin", content, expect_puts=2)
        item = self.store.item(xid)
        self.assertEqual((item["name"], item["xsize"], item["file_version"]), ("a.bin", len(content), 1))
        self.assertEqual(item["sha1"], hashlib.sha1(content).hexdigest())
        self.assertEqual(await self.content_of(xid), content)
        # Same content under another name: the whole file is known.
        xid2, _, puts = await self.upload("b.bin", content)
        self.assertNotEqual(xid2, xid)
        self.assertEqual(puts, 0)
        self.assertEqual(self.store.item(xid2)["sha1"], item["sha1"])
        # Same name, same content: the file is there already.
        self.assertEqual((await self.upload("a.bin", content))[:2], (xid, 1))

    async def test_new_version_sends_only_new_blocks(self):
        content = os.urandom(2 * BLOCK_SIZE)
        xid, _, _ = await self.upload("v.bin", content)
        changed = content[:BLOCK_SIZE] + os.urandom(BLOCK_SIZE)
        sha1 = hashlib.sha1(changed).hexdigest()
        status, reply = await self.call("/api/v2/xfile/file/upload/create", {
            "token": self.token, "xid": self.home, "name": "V.BIN", "sha1": sha1, "size": len(changed)})
        self.assertEqual((reply["code"], reply["data"]), (4010, {"xid": xid}))
        data = await self.api("/v2/xfile/file/upload/exists", {"xid": xid, "sha1": sha1, "size": len(changed)})
        self.assertEqual(data, {"xid": xid, "file_version": 2})
        b0, b1 = self.stored(changed[:BLOCK_SIZE]), self.stored(changed[BLOCK_SIZE:])
        (s0, w0), (s1, w1) = digests(b0), digests(b1)
        data = await self.api("/v2/xfile/file/upload/diff", {
            "xid": xid, "fileVer": 2, "blockInfo": [{"s": s0, "w": w0, "i": 0, "z": len(b0)},
                                                    {"s": s1, "w": w1, "i": 1, "z": len(b1)}]})
        self.assertEqual([b["i"] for b in data["bundle"]], [1])
        self.assertEqual(await self.api("/v2/xfile/file/upload/commit", {
            "xid": xid, "fileVer": 2, "sha1": sha1, "blockMax": 1}), [1])

    async def test_put_is_checked_before_and_after_the_body(self):
        content = os.urandom(1000)
        sha1 = hashlib.sha1(content).hexdigest()
        data = await self.api("/v2/xfile/file/upload/create", {
            "xid": self.home, "name": "c.bin", "sha1": sha1, "size": len(content)})
        s, w = digests(content)
        data = await self.api("/v2/xfile/file/upload/diff", {
            "xid": data["xid"], "fileVer": 1, "blockInfo": [{"s": s, "w": w, "i": 0, "z": 1000}]})
        b = data["bundle"][0]
        headers = {k: str(v) for k, v in b["m"].items()}
        cases = [
            ("/block/" + "0" * 32, headers, content, 404),
            ("/block" + b["t"], dict(headers, **{"X-Block-Index": "5"}), content, 400),
            ("/block" + b["t"], {}, content, 400),
            ("/block" + b["t"], headers, content[:-1] + bytes([content[-1] ^ 0xFF]), 400),
            ("/block" + b["t"], dict(headers, Expect="100-continue"), content, 200),
        ]
        for path, hdrs, body, status in cases:
            with self.subTest(path=path, status=status):
                resp = await self.client.put(path, data=body, headers=hdrs)
                self.assertEqual(resp.status, status, await resp.text())

    async def test_refusals(self):
        content = b"hello"
        sha1 = hashlib.sha1(content).hexdigest()
        cases = [
            ({"xid": self.home, "name": "x", "sha1": "nothex", "size": 5}, 1004),
            ({"xid": self.home, "name": "a/b", "sha1": sha1, "size": 5}, 4002),
            ({"xid": 1, "name": "x", "sha1": sha1, "size": 5}, 4003),
        ]
        for body, code in cases:
            with self.subTest(body=body):
                await self.api("/v2/xfile/file/upload/create", body, expect=code)
        await self.api("/v2/xfile/file/upload/commit", {
            "xid": 123, "fileVer": 1, "sha1": sha1, "blockMax": 0}, expect=4003)
        data = await self.api("/v2/xfile/file/upload/create", {
            "xid": self.home, "name": "r.bin", "sha1": sha1, "size": 5})
        # A commit whose blocks do not make the file, and a rollback.
        self.assertEqual(await self.api("/v2/xfile/file/upload/commit", {
            "xid": data["xid"], "fileVer": 1, "sha1": sha1, "blockMax": 0}), [0])
        await self.api("/v2/xfile/file/upload/rollback", {"xid": data["xid"], "fileVer": 1})
        await self.api("/v2/xfile/file/upload/commit", {
            "xid": data["xid"], "fileVer": 1, "sha1": sha1, "blockMax": 0}, expect=4003)

    async def test_an_answer_replaced_after_serving_keeps_what_the_diff_recorded(self):
        first = os.urandom(BLOCK_SIZE + 10)
        await self.upload("a.bin", first)
        part = first[:BLOCK_SIZE]  # its one block is stored already
        sha1 = hashlib.sha1(part).hexdigest()
        s, w = digests(self.stored(part))
        info = [{"s": s, "w": w, "i": 0, "z": len(self.stored(part))}]
        # Unserved first: its upload stays open, so the content is not yet known to the second.
        for name, after_handler, missing in (("unserved.bin", False, [0]), ("served.bin", True, [])):
            with self.subTest(after_handler=after_handler):
                data = await self.api("/v2/xfile/file/upload/create", {
                    "xid": self.home, "name": name, "sha1": sha1, "size": len(part)})
                await self.admin("/faults", {"path": "/v2/xfile/file/upload/diff", "status": 200,
                                             "body": '{"code":0,"data":{"bundle":[]}}',
                                             "after_handler": after_handler})
                self.assertEqual(await self.api("/v2/xfile/file/upload/diff", {
                    "xid": data["xid"], "fileVer": 1, "blockInfo": info}), {"bundle": []})
                self.assertEqual(await self.api("/v2/xfile/file/upload/commit", {
                    "xid": data["xid"], "fileVer": 1, "sha1": sha1, "blockMax": 0}), missing)

    async def test_empty_file(self):
        xid, version, puts = await self.upload("empty.txt", b"")
        self.assertEqual((self.store.item(xid)["xsize"], puts), (0, 0))
        self.assertEqual(await self.content_of(xid), b"")


class EncryptedBlockUpload(BlockUpload):
    crypto = 1

    async def asyncSetUp(self):
        await super().asyncSetUp()
        user = self.user("alice")
        client_key = "k" * 32
        data = await self.api("/v2/xfile/file/transfer/shakehand", {
            "xid": user["xid"], "clientKey": client_key, "clientTime": 1234})
        derived = block_cipher.derive_key(client_key, 1234, user["xid"], user["domain_id"], user["xid"])
        self.transfer_key = block_cipher.decrypt_transfer_key(data["key"], derived)
        self.assertEqual(len(self.transfer_key), 32)

    async def test_stored_blocks_are_ciphertext(self):
        content = os.urandom(3000)
        xid, _, _ = await self.upload("enc.bin", content)
        blocks = self.app[BLOCKS].version_blocks(xid, 1)
        path = self.app[BLOCKS].block_path(blocks[0]["s"])
        with open(path, "rb") as f:
            stored = f.read()
        self.assertNotEqual(stored, content)
        self.assertEqual(block_cipher.decrypt_block(self.transfer_key, stored), content)

    async def test_handshake_refuses_another_users_xid(self):
        await self.api("/v2/xfile/file/transfer/shakehand", {
            "xid": self.user("bob")["xid"], "clientKey": "k" * 32, "clientTime": 1}, expect=1005)


if __name__ == "__main__":
    unittest.main()
