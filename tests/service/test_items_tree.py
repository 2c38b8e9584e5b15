"""Folder creation, archive, batch move, rename, listings, snapshot pages, item information,
history, share roles and links."""

import unittest

from standin_case import ServiceCase

API = "/api/v1/xfile"
SNAPSHOT = API + "/snapshot/page/list"
SHARE_ROOTS = API + "/dir/share/root/list"


class TreeCase(ServiceCase):

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.token = await self.login("alice")
        self.alice = self.user("alice")
        self.bob = self.user("bob")
        self.home = self.alice["cage_home"]
        self.share_home = (await self.admin("/users", {
            "domain": "corvo", "user_name": "carol", "password": "c"}))["share_home"]

    async def api(self, path, body, token=None):
        body = dict(body)
        body["token"] = token or self.token
        _, reply = await self.call(API + path, body)
        return reply

    async def ok(self, path, body, token=None):
        reply = await self.api(path, body, token)
        self.assertEqual(reply["code"], 0, reply)
        return reply.get("data")

    async def get(self, path):
        resp = await self.client.get(path)
        reply = await resp.json()
        self.assertEqual(reply["code"], 0, reply)
        return reply["data"]

    async def make(self, path, kind="folder", space="personal", who="alice", **extra):
        body = {"as": who, "space": space, "path": path, "type": kind}
        body.update(extra)
        return await self.admin("/items/create", body)

    async def page(self, root, op_ver=0, page_max=4096, page_idx=0, token=None):
        body = {"token": token or self.token, "xid": root, "opVer": op_ver, "pageMax": page_max,
                "pageIdx": page_idx}
        _, reply = await self.call(SNAPSHOT, body)
        self.assertEqual(reply["code"], 0, reply)
        return reply["data"]


class Changes(TreeCase):

    async def test_create_folder_and_the_existing_name(self):
        made = await self.ok("/dir/cage/create", {"xid": self.home, "name": "Docs"})
        self.assertEqual(made["xid"], made["fileId"])
        self.assertEqual(made["parent_xid"], self.home)
        again = await self.api("/dir/cage/create", {"xid": self.home, "name": "DOCS"})
        self.assertEqual(again["code"], 11)
        self.assertEqual(again["data"]["fileId"], made["xid"])

    async def test_create_refusals(self):
        root = await self.make("Team", space="shared")
        await self.admin("/items/role", {"user": "bob", "xid": root["xid"], "role": 0x11})
        bob = await self.login("bob")
        await self.make("a.txt", kind="file")
        cases = [
            ("/dir/cage/create", {"xid": self.home, "name": ""}, None, 4002),
            ("/dir/cage/create", {"xid": self.home, "name": ".."}, None, 4002),
            ("/dir/cage/create", {"xid": self.home, "name": "a/b"}, None, 4002),
            ("/dir/cage/create", {"xid": self.home, "name": "a\\b"}, None, 4002),
            ("/dir/cage/create", {"xid": self.home, "name": "tab\there"}, None, 4002),
            ("/dir/cage/create", {"xid": self.home, "name": "del\x7fhere"}, None, 4002),
            ("/dir/cage/create", {"xid": self.home, "name": "A.TXT"}, None, 4002),
            ("/dir/cage/create", {"xid": root["xid"], "name": "x"}, None, 4003),   # other space
            ("/dir/share/create", {"xid": root["xid"], "name": "x"}, bob, 1005),  # viewer
            ("/dir/share/create", {"xid": self.share_home, "name": "x"}, None, 4004),
            ("/dir/cage/create", {"xid": 1, "name": "x"}, None, 4003),
            ("/dir/cage/create", {"xid": self.home}, None, 1003),
            ("/dir/cage/create", {"xid": -1, "name": "x"}, None, 1004),
            ("/dir/cage/create", {"xid": self.home, "name": "x"}, "nope", 2001),
        ]
        for path, body, token, code in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual((await self.api(path, body, token))["code"], code)

    async def test_batch_create_keeps_order_and_existing_folders(self):
        first = await self.ok("/dir/cage/create", {"xid": self.home, "name": "b"})
        made = await self.ok("/dir/cage/create/batch",
                             {"xid": self.home, "names": ["a", "B", "c", "A"]})
        self.assertEqual([m["name"] for m in made], ["a", "b", "c", "a"])
        self.assertEqual(made[1]["xid"], first["xid"])
        self.assertEqual(made[0]["xid"], made[3]["xid"])
        # One bad name leaves nothing made.
        reply = await self.api("/dir/cage/create/batch", {"xid": self.home, "names": ["d", "."]})
        self.assertEqual(reply["code"], 4002)
        kids = await self.get("/_admin/items/%d/children" % self.home)
        self.assertEqual(sorted(k["name"] for k in kids), ["a", "b", "c"])

    async def test_archive_checks_the_op_version_of_the_subtree(self):
        folder = await self.make("Plans")
        inner = await self.make("Plans/x.txt", kind="file", content="1")
        known = inner["op_version"]
        await self.admin("/items/edit", {"as": "alice", "xid": inner["xid"],
                                         "content": "2", "device": "other"})
        reply = await self.api("/cage/archive", {"xid": folder["xid"], "opVer": known})
        self.assertEqual(reply["code"], 1106)
        latest = (await self.ok("/info", {"xid": inner["xid"]}))["op_version"]
        await self.ok("/cage/archive", {"xid": folder["xid"], "opVer": latest})
        for xid in (folder["xid"], inner["xid"]):
            info = await self.ok("/info", {"xid": xid})
            self.assertEqual(info["status"], 1)
            self.assertGreater(info["op_version"], latest)
        # Already removed: 4003; a space root: 4004.
        self.assertEqual((await self.api("/cage/archive", {"xid": folder["xid"]}))["code"], 4003)
        self.assertEqual((await self.api("/cage/archive", {"xid": self.home}))["code"], 4004)

    async def test_batch_archive_is_all_or_nothing(self):
        a = await self.make("a.txt", kind="file")
        b = await self.make("b.txt", kind="file")
        await self.admin("/items/lock", {"as": "alice", "xid": b["xid"],
                                         "status": 1})
        cases = [
            ({"xids": [a["xid"], b["xid"]], "opVers": [a["op_version"]]}, 1004),
            ({"xids": [a["xid"], b["xid"]], "opVers": [a["op_version"] - 1, -1]}, 1106),
            ({"xids": [a["xid"], "x"]}, 1004),
        ]
        for body, code in cases:
            with self.subTest(body=body):
                self.assertEqual((await self.api("/cage/batch/archive", body))["code"], code)
        self.assertEqual((await self.ok("/info", {"xid": a["xid"]}))["status"], 0)
        done = await self.ok("/cage/batch/archive", {"xids": [a["xid"], b["xid"], 12345],
                                                     "opVers": [-1, -1, -1]})
        self.assertEqual(sorted(d["xid"] for d in done), sorted([a["xid"], b["xid"]]))

    async def test_batch_move_and_rename(self):
        dst = await self.make("Dst")
        a = await self.make("a.txt", kind="file")
        b = await self.make("B", kind="folder")
        moved = await self.ok("/cage/batch/move", {"xids": [a["xid"], b["xid"]],
                                                   "dstXid": dst["xid"]})
        self.assertEqual({m["parent_xid"] for m in moved}, {dst["xid"]})
        clash = await self.make("b", kind="folder")
        reply = await self.api("/cage/batch/move", {"xids": [clash["xid"]], "dstXid": dst["xid"]})
        self.assertEqual(reply["code"], 11)
        self.assertEqual((await self.api("/cage/batch/move", {"xids": [dst["xid"]],
                                                              "dstXid": dst["xid"]}))["code"], 4004)
        renamed = await self.ok("/cage/rename", {"xid": a["xid"], "name": "c.txt"})
        self.assertEqual(renamed["name"], "c.txt")
        self.assertGreater(renamed["op_version"], moved[0]["op_version"])
        self.assertEqual((await self.api("/cage/rename", {"xid": a["xid"], "name": "b"}))["code"],
                         4002)
        self.assertEqual((await self.api("/share/rename", {"xid": a["xid"], "name": "d"}))["code"],
                         4003)


class Listings(TreeCase):

    async def test_folder_list_gives_sub_folders_with_roles(self):
        root = await self.make("Team", space="shared")
        secret = await self.make("Team/Secret", space="shared")
        await self.make("Team/Open", space="shared")
        await self.make("Team/f.txt", kind="file", space="shared")
        await self.admin("/items/role", {"user": "alice", "xid": secret["xid"], "role": 0})
        data = await self.ok("/dir/share/dir/list", {"xid": root["xid"]})
        self.assertEqual(sorted((d["name"], d["role"], d["type"]) for d in data),
                         [("Open", 0x11111111, 0), ("Secret", 0, 0)])
        self.assertEqual((await self.api("/dir/cage/dir/list", {"xid": root["xid"]}))["code"], 4003)

    async def test_share_roots_are_paged_and_sorted(self):
        for name in ["Gamma", "alpha", "Beta"]:
            await self.make(name, space="shared")
        hidden = await self.make("Hidden", space="shared")
        await self.admin("/items/role", {"user": "alice", "xid": hidden["xid"], "role": 0})
        body = {"token": self.token, "xid": self.share_home, "sortBy": 1, "order": 1,
                "pageMax": 2, "pageIdx": 0}
        _, first = await self.call(SHARE_ROOTS, body)
        body["pageIdx"] = 1
        _, second = await self.call(SHARE_ROOTS, body)
        names = [d["name"] for d in first["data"] + second["data"]]
        self.assertEqual(names, ["alpha", "Beta", "Gamma"])
        body["xid"] = self.home
        _, wrong = await self.call(SHARE_ROOTS, body)
        self.assertEqual(wrong["code"], 4003)

    async def test_snapshot_pages_list_every_item_once_in_op_version_order(self):
        root = await self.make("Big")
        for count in (5, 6, 7):
            folder = await self.admin("/items/bulk", {"as": "alice", "parent_xid": root["xid"],
                                                      "type": "folder", "count": 1,
                                                      "prefix": "n%d-" % count})
            await self.admin("/items/bulk", {"as": "alice", "parent_xid": folder["xids"][0],
                                             "type": "file", "count": count})
        expected = 3 + 5 + 6 + 7
        for page_max in (1, 4, 21, 22, 100):
            with self.subTest(page_max=page_max):
                seen = []
                idx = 0
                while True:
                    page = await self.page(root["xid"], page_max=page_max, page_idx=idx)
                    seen += page
                    idx += 1
                    if len(page) < page_max:
                        break
                self.assertEqual(len(seen), expected)
                self.assertEqual(len({s["xid"] for s in seen}), expected)
                keys = [(s["op_version"], s["xid"]) for s in seen]
                self.assertEqual(keys, sorted(keys))

    async def test_incremental_page_lists_exactly_the_changes(self):
        root = await self.make("R")
        a = await self.make("R/A")
        f = await self.make("R/A/f.txt", kind="file")
        g = await self.make("R/g.txt", kind="file")
        h = await self.make("R/h.txt", kind="file")
        await self.make("R/still.txt", kind="file")
        outside = await self.make("Elsewhere")
        mark = (await self.get("/_admin/ping"))["op_version"]
        await self.admin("/items/edit", {"as": "alice", "xid": g["xid"], "content": "x",
                                         "device": "d2"})
        await self.admin("/items/rename", {"as": "alice", "xid": a["xid"], "name": "A2"})
        await self.admin("/items/delete", {"as": "alice", "xid": h["xid"]})
        await self.admin("/items/move", {"as": "alice", "xid": f["xid"], "dst_xid": root["xid"]})
        gone = await self.make("R/gone", kind="folder")
        inner = await self.make("R/gone/in.txt", kind="file")
        await self.admin("/items/move", {"as": "alice", "xid": gone["xid"],
                                         "dst_xid": outside["xid"]})
        page = await self.page(root["xid"], op_ver=mark)
        got = {p["xid"]: p["status"] for p in page}
        self.assertEqual(got, {g["xid"]: 0, a["xid"]: 0, h["xid"]: 1, f["xid"]: 0,
                               gone["xid"]: 2, inner["xid"]: 2})
        # A page asked from the latest op version is empty.
        top = max(p["op_version"] for p in page)
        self.assertEqual(await self.page(root["xid"], op_ver=top), [])

    async def test_a_folder_moved_into_the_root_is_listed_with_its_content(self):
        root = await self.make("R")
        outside = await self.make("Out")
        cases = [("moved in", "Out", [root]), ("out and back in", "R", [outside, root])]
        for what, start, trips in cases:
            with self.subTest(what):
                folder = await self.make("%s/%s" % (start, what))
                sub = await self.make("%s/%s/Sub" % (start, what))
                deep = await self.make("%s/%s/Sub/deep.txt" % (start, what), kind="file")
                top = await self.make("%s/%s/top.txt" % (start, what), kind="file")
                mark = (await self.get("/_admin/ping"))["op_version"]
                for dst in trips:
                    await self.admin("/items/move", {"as": "alice", "xid": folder["xid"],
                                                     "dst_xid": dst["xid"], "device": "d2"})
                page = await self.page(root["xid"], op_ver=mark)
                self.assertEqual({p["xid"]: p["status"] for p in page},
                                 {x["xid"]: 0 for x in (folder, sub, deep, top)})
                keys = [(p["op_version"], p["xid"]) for p in page]
                self.assertEqual(keys, sorted(keys))
                # Each folder comes before its content.
                at = {p["xid"]: i for i, p in enumerate(page)}
                for p in page:
                    if p["parent_xid"] in at:
                        self.assertLess(at[p["parent_xid"]], at[p["xid"]])

    async def test_locks_and_role_grants_show_in_the_next_page(self):
        root = await self.make("S", space="share")
        sub = await self.make("S/sub", space="share")
        doc = await self.make("S/sub/doc.txt", kind="file", space="share")
        other = await self.make("S/other.txt", kind="file", space="share")
        mark = (await self.get("/_admin/ping"))["op_version"]
        await self.admin("/items/lock", {"as": "alice", "xid": other["xid"], "status": 1})
        page = await self.page(root["xid"], op_ver=mark)
        self.assertEqual({p["xid"] for p in page}, {other["xid"]})
        self.assertTrue(page[0]["locked"])
        mark = max(p["op_version"] for p in page)
        # A role set on a folder changes the whole subtree for that user.
        await self.admin("/items/role", {"user": "alice", "xid": sub["xid"], "role": 0x111})
        page = await self.page(root["xid"], op_ver=mark)
        self.assertEqual({p["xid"] for p in page}, {sub["xid"], doc["xid"]})

    async def test_snapshot_refusals(self):
        root = await self.make("R")
        cases = [
            ({"xid": root["xid"], "opVer": 0, "pageMax": 0, "pageIdx": 0}, 1004),
            ({"xid": root["xid"], "opVer": 0, "pageMax": 10, "pageIdx": -1}, 1004),
            ({"xid": root["xid"], "opVer": 0, "pageMax": 10}, 1003),
            ({"xid": 42, "opVer": 0, "pageMax": 10, "pageIdx": 0}, 4003),
        ]
        for body, code in cases:
            body["token"] = self.token
            with self.subTest(body=body):
                _, reply = await self.call(SNAPSHOT, body)
                self.assertEqual(reply["code"], code)


class Information(TreeCase):

    async def test_ancestors_run_from_the_item_to_the_space_home(self):
        f = await self.make("Team/Sub/f.txt", kind="file", space="shared")
        chain = await self.ok("/ancestor/list", {"xid": f["xid"]})
        self.assertEqual([c["name"] for c in chain], ["f.txt", "Sub", "Team", "共享空间"])
        self.assertEqual(chain[-1]["xid"], self.share_home)
        self.assertEqual({c["is_share"] for c in chain}, {1})
        # A removed item still has its chain (push messages of deletes ask for it).
        await self.admin("/items/delete", {"as": "alice", "xid": f["xid"]})
        self.assertEqual(len(await self.ok("/ancestor/list", {"xid": f["xid"]})), 4)

    async def test_history_and_remarks(self):
        f = await self.make("v.txt", kind="file", content="one")
        await self.admin("/items/edit", {"as": "alice", "xid": f["xid"], "content": "two!"})
        versions = await self.ok("/file/history/list", {"xid": f["xid"]})
        self.assertEqual([(v["file_version"], v["size"]) for v in versions], [(1, 3), (2, 4)])
        await self.ok("/file/history/remark", {"xid": f["xid"], "fileVer": 1, "remark": "初稿"})
        versions = await self.ok("/file/history/list", {"xid": f["xid"]})
        self.assertEqual(versions[0]["remark"], "初稿")
        cases = [("/file/history/remark", {"xid": f["xid"], "fileVer": 9, "remark": ""}, 4003),
                 ("/file/history/list", {"xid": self.home}, 4004)]
        for path, body, code in cases:
            with self.subTest(path=path):
                self.assertEqual((await self.api(path, body))["code"], code)

    async def test_share_roles_and_links(self):
        root = await self.make("Team", space="shared")
        await self.admin("/items/role", {"user": "bob", "xid": root["xid"], "role": 0x111})
        roles = await self.ok("/dir/share/role/list", {"xid": root["xid"]})
        self.assertIn({"xid": self.bob["xid"], "name": "鲍勃", "xtype": 0, "role": 0x111}, roles)
        f = await self.make("Team/f.txt", kind="file", space="shared")
        link = await self.ok("/link/create", {"xid": f["xid"], "password": "s3cret",
                                              "age": 7 * 86400})
        self.assertTrue(link["link"])
        links = await self.get("/_admin/links")
        self.assertEqual(links[0]["code"], link["link"])
        self.assertEqual(links[0]["age"], 604800)
        stored = self.store.db.execute("SELECT * FROM links").fetchone()
        self.assertNotIn(b"s3cret", bytes(stored["pw_hash"]))

    async def test_link_ages(self):
        f = await self.make("l.txt", kind="file")
        cases = [(0, 0), (365 * 86400, 0), (-1, 1004), (2 ** 63 - 1, 1004), (2 ** 64 - 1, 1004)]
        for age, code in cases:
            with self.subTest(age=age):
                status, reply = await self.call(API + "/link/create", {
                    "token": self.token, "xid": f["xid"], "password": "", "age": age})
                self.assertEqual((status, reply["code"]), (200, code))


if __name__ == "__main__":
    unittest.main()
