"""Item lookup by name, locks, move and search over the item tree."""

import unittest

from standin_case import ServiceCase

MATCH = "/api/v1/xfile/level/match"
LOCK = "/api/v1/xfile/lock"
LOCK_STATUS = "/api/v1/xfile/lock/status"
CAGE_MOVE = "/api/v1/xfile/cage/move"
SHARE_MOVE = "/api/v1/xfile/share/move"
SEARCH = "/api/xfile/level/search"


class Lookup(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.token = await self.login()
        self.home = self.user("alice")["cage_home"]
        self.doc = await self.admin("/items/create", {"as": "alice", "path": "Docs/Report.TXT",
                                                      "content": "hello"})

    def match(self, **kw):
        body = {"token": self.token, "xid": self.doc["parent_xid"], "name": "report.txt",
                "xtype": 1, "isShare": False}
        body.update(kw)
        return body

    async def test_match_finds_the_item_without_regard_to_case(self):
        _, reply = await self.call(MATCH, self.match())
        self.assertEqual(reply["code"], 0)
        data = reply["data"]
        self.assertEqual(data["xid"], self.doc["xid"])
        self.assertEqual(data["name"], "Report.TXT")
        self.assertEqual(data["sha1"], "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d")
        self.assertEqual(data["xsize"], 5)
        self.assertEqual(data["file_version"], 1)
        self.assertEqual(data["is_share"], 0)
        for key in ("parent_xid", "op_version", "ctime", "mtime"):
            self.assertIn(key, data)

    async def test_match_misses_are_4003(self):
        bob = await self.login("bob")
        cases = [
            self.match(name="other.txt"),
            self.match(xtype=0),                      # a file, not a folder
            self.match(isShare=True),                 # the folder is personal
            self.match(xid=123456),                   # no such parent
            self.match(token=bob),                    # another user's personal space
        ]
        for body in cases:
            with self.subTest(body=body):
                self.assertEqual(await self.code(MATCH, body), 4003)

    async def test_search_lists_matching_children_in_order(self):
        await self.admin("/items/create", {"as": "alice", "path": "Docs/report", "type": "folder"})
        await self.admin("/items/create", {"as": "alice", "path": "Docs/misc.txt"})
        _, reply = await self.call(SEARCH, {"token": self.token, "xid": self.doc["parent_xid"],
                                            "name": "REPORT"})
        self.assertEqual(reply["code"], 0)
        self.assertEqual([(e["name"], e["xtype"]) for e in reply["data"]],
                         [("Report.TXT", 1), ("report", 0)])
        self.assertIn("file_version", reply["data"][0])


class Locks(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.alice = await self.login()
        self.bob = await self.login("bob")
        self.file = await self.admin("/items/create", {"as": "alice", "space": "shared",
                                                       "path": "team/plan.doc", "content": "p"})

    async def lock(self, token, status):
        return await self.code(LOCK, {"token": token, "xid": self.file["xid"], "status": status})

    async def test_lock_cycle(self):
        _, reply = await self.call(LOCK_STATUS, {"token": self.alice, "xid": self.file["xid"]})
        self.assertEqual(reply["data"]["ctime"], 0)
        self.assertEqual(await self.lock(self.bob, 1), 0)
        self.assertEqual(await self.lock(self.bob, 1), 0)       # again: still the holder
        _, reply = await self.call(LOCK_STATUS, {"token": self.alice, "xid": self.file["xid"]})
        self.assertEqual(reply["code"], 0)
        self.assertGreater(reply["data"]["ctime"], 0)
        self.assertEqual(reply["data"]["user_xid"], self.user("bob")["xid"])
        self.assertEqual(reply["data"]["staff_name"], "鲍勃")
        self.assertEqual(await self.lock(self.alice, 1), 4058)
        self.assertEqual(await self.lock(self.alice, 0), 4004)
        self.assertEqual(await self.lock(self.bob, 0), 0)
        self.assertEqual(await self.lock(self.alice, 1), 0)

    async def test_locked_file_refuses_changes_of_others(self):
        self.assertEqual(await self.lock(self.bob, 1), 0)
        dst = await self.admin("/items/create", {"as": "alice", "space": "shared",
                                                 "path": "other", "type": "folder"})
        self.assertEqual(await self.code(SHARE_MOVE, {"token": self.alice, "xid": self.file["xid"],
                                                      "dstXid": dst["xid"]}), 4058)

    async def test_folders_and_unknown_items(self):
        folder = self.file["parent_xid"]
        self.assertEqual(await self.code(LOCK, {"token": self.alice, "xid": folder, "status": 1}),
                         4004)
        self.assertEqual(await self.code(LOCK_STATUS, {"token": self.alice, "xid": 99}), 4003)


class Move(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.token = await self.login()
        self.a = await self.admin("/items/create", {"as": "alice", "path": "A", "type": "folder"})
        self.b = await self.admin("/items/create", {"as": "alice", "path": "A/B", "type": "folder"})
        self.f = await self.admin("/items/create", {"as": "alice", "path": "f.txt"})

    async def move(self, xid, dst, path=CAGE_MOVE):
        return await self.call(path, {"token": self.token, "xid": xid, "dstXid": dst})

    async def test_move_changes_parent_and_op_version(self):
        _, reply = await self.move(self.f["xid"], self.b["xid"])
        self.assertEqual(reply["code"], 0)
        moved = self.store.item(self.f["xid"])
        self.assertEqual(moved["parent_xid"], self.b["xid"])
        self.assertGreater(moved["op_version"], self.f["op_version"])

    async def test_move_refusals(self):
        await self.admin("/items/create", {"as": "alice", "path": "A/F.TXT"})
        shared = await self.admin("/items/create", {"as": "alice", "space": "shared",
                                                    "path": "S", "type": "folder"})
        cases = [
            (self.a["xid"], self.b["xid"], CAGE_MOVE, 4004),   # into its own subfolder
            (self.a["xid"], self.a["xid"], CAGE_MOVE, 4004),
            (self.f["xid"], self.a["xid"], CAGE_MOVE, 4002),   # name taken (case folded)
            (self.f["xid"], shared["xid"], CAGE_MOVE, 4003),   # not in the personal space
            (self.f["xid"], self.a["xid"], SHARE_MOVE, 4003),  # the item is personal
            (self.f["xid"], 424242, CAGE_MOVE, 4003),
        ]
        for xid, dst, path, code in cases:
            with self.subTest(xid=xid, dst=dst, path=path):
                _, reply = await self.move(xid, dst, path)
                self.assertEqual(reply["code"], code)
        self.assertEqual(self.store.item(self.f["xid"])["parent_xid"], self.f["parent_xid"])

    async def test_viewer_may_not_move_in_shared_space(self):
        src = await self.admin("/items/create", {"as": "alice", "space": "shared",
                                                 "path": "T/x.txt"})
        dst = await self.admin("/items/create", {"as": "alice", "space": "shared",
                                                 "path": "U", "type": "folder"})
        await self.admin("/items/role", {"user": "bob", "xid": src["parent_xid"], "role": 0x11})
        bob = await self.login("bob")
        _, reply = await self.call(SHARE_MOVE, {"token": bob, "xid": src["xid"],
                                                "dstXid": dst["xid"]})
        self.assertEqual(reply["code"], 1005)
        await self.admin("/items/role", {"user": "bob", "xid": src["parent_xid"], "role": 0})
        _, reply = await self.call(SHARE_MOVE, {"token": bob, "xid": src["xid"],
                                                "dstXid": dst["xid"]})
        self.assertEqual(reply["code"], 4003)


if __name__ == "__main__":
    unittest.main()
