"""The crash-report form upload "/checkup"."""

import hashlib
import os
import unittest

import aiohttp

from standin_case import ServiceCase


class Checkup(ServiceCase):

    async def upload(self, filename, data, field="FileCont", query="?u=alice&agent=dev-1"):
        form = aiohttp.FormData()
        form.add_field(field, data, filename=filename, content_type="application/octet-stream")
        resp = await self.client.post("/checkup" + query, data=form,
                                      headers={"X-Auth-Token": "t"})
        return resp.status, await resp.json()

    async def test_upload_is_stored_with_its_parameters(self):
        data = os.urandom(300000)
        status, reply = await self.upload("report_1.zip", data)
        self.assertEqual((status, reply["code"]), (200, 0))
        self.assertEqual(reply["data"]["size"], len(data))
        self.assertEqual(reply["data"]["sha1"], hashlib.sha1(data).hexdigest())
        upload = self.store.uploads()[0]
        self.assertEqual((upload["user_param"], upload["agent_param"]), ("alice", "dev-1"))
        self.assertEqual(upload["filename"], "report_1.zip")
        resp = await self.client.get("/_admin/uploads/%d/content" % upload["id"])
        self.assertEqual(await resp.read(), data)
        resp = await self.client.get("/_admin/requests", params={"path": "/checkup"})
        entry = (await resp.json())["data"][0]
        self.assertEqual(entry["form"][0]["name"], "FileCont")
        self.assertEqual(entry["form"][0]["size"], len(data))
        self.assertIn(["X-Auth-Token", "t"], entry["headers"])

    async def test_file_names_from_the_form_stay_in_the_upload_folder(self):
        folder = os.path.join(self.data_dir, "checkup")
        for name in ("../../escape.zip", "..\\..\\escape.zip", "/etc/passwd", "..", "名字.zip"):
            with self.subTest(name=name):
                status, reply = await self.upload(name, b"x")
                self.assertEqual(reply["code"], 0)
        stored = sorted(os.listdir(folder))
        self.assertEqual(len(stored), 5)
        for entry in stored:
            self.assertTrue(os.path.isfile(os.path.join(folder, entry)), entry)
            self.assertNotIn("..", entry.split("_", 1)[1][:2])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "..", "escape.zip")))

    async def test_refusals(self):
        status, reply = await self.upload("a.zip", b"x", field="Other")
        self.assertEqual(reply["code"], 1003)
        status, reply = await self.call("/checkup", {"a": 1})
        self.assertEqual(reply["code"], 1004)
        status, reply = await self.call("/checkup", raw=b"--x\r\n",
                                        headers={"Content-Type": "multipart/form-data"})
        self.assertEqual(reply["code"], 1004)
        self.assertEqual(self.store.uploads(), [])


if __name__ == "__main__":
    unittest.main()
