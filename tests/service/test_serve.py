"""service/serve as its own process: free port, seed, admin switch, HTTPS, persistence."""

import json
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from standin_case import SEED_USERS, SERVICE_DIR, ServeProcess


def fetch(url, body=None, headers=None, context=None):
    request = urllib.request.Request(url, data=body, headers=headers or {},
                                     method="POST" if body is not None else "GET")
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read())


def login(base, context=None):
    body = json.dumps({"loginType": 0, "loginTag": "alice", "userPwd": "alice-pw",
                       "domainIdent": "corvo"}).encode()
    return fetch(base + "/api/v1/account/login", body, {"v": "4"}, context)[1]


class Serve(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvstand-serve-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.seed = os.path.join(self.tmp, "seed.json")
        with open(self.seed, "w", encoding="utf-8") as f:
            json.dump({"users": SEED_USERS, "platform": {"sitename": "测试站点"}}, f)

    def start(self, *args, data_dir=None):
        proc = ServeProcess("--seed", self.seed, *args, data_dir=data_dir)
        self.addCleanup(proc.cleanup)
        return proc

    def test_free_port_seed_and_admin_off_by_default(self):
        proc = self.start()
        base = "http://127.0.0.1:%d" % proc.port
        status, reply = fetch(base + "/platform/config")
        self.assertEqual(reply["data"]["api_server"], "//127.0.0.1:%d" % proc.port)
        self.assertEqual(reply["data"]["sitename"], "测试站点")
        self.assertEqual(login(base)["code"], 0)
        status, reply = fetch(base + "/_admin/users")
        self.assertEqual((status, reply["code"]), (404, 1001))

    def test_state_persists_across_restarts(self):
        data_dir = os.path.join(self.tmp, "data")
        proc = self.start("--admin", data_dir=data_dir)
        base = "http://127.0.0.1:%d" % proc.port
        token = login(base)["data"]["token"]
        body = json.dumps({"as": "alice", "path": "kept.txt", "content": "k"}).encode()
        item = fetch(base + "/_admin/items/create", body)[1]["data"]
        proc.stop()
        proc = self.start("--admin", data_dir=data_dir)
        base = "http://127.0.0.1:%d" % proc.port
        status, reply = fetch(base + "/api/v1/xfile/level/match", json.dumps({
            "token": token, "xid": item["parent_xid"], "name": "KEPT.txt", "xtype": 1,
            "isShare": False}).encode())
        self.assertEqual(reply["data"]["xid"], item["xid"])

    def test_https_verifies_against_its_ca_only(self):
        certs = os.path.join(self.tmp, "certs")
        other = os.path.join(self.tmp, "other")
        make = os.path.join(SERVICE_DIR, "make_test_cert")
        subprocess.run([make, certs], check=True, capture_output=True)
        subprocess.run([make, other, "Other CA"], check=True, capture_output=True)
        proc = self.start("--https", os.path.join(certs, "server.pem"),
                          os.path.join(certs, "server.key"), "--http-port", "0")
        self.assertNotEqual(proc.http_port, proc.port)
        plain = fetch("http://127.0.0.1:%d/platform/config" % proc.http_port)[1]["data"]
        self.assertEqual(plain["https"], "1")
        self.assertEqual(plain["api_server"], "//127.0.0.1:%d" % proc.port)

        good = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                base = "https://%s:%d" % (host, proc.port)
                self.assertEqual(login(base, good)["code"], 0)
        _, info = fetch("https://127.0.0.1:%d/api/v2/server/info" % proc.port, b"", context=good)
        self.assertEqual(info["data"]["common"]["host"], "https://127.0.0.1")
        wrong = ssl.create_default_context(cafile=os.path.join(other, "ca.pem"))
        with self.assertRaises(urllib.error.URLError) as caught:
            login("https://127.0.0.1:%d" % proc.port, wrong)
        self.assertIsInstance(caught.exception.reason, ssl.SSLCertVerificationError)

    def test_bad_arguments_end_with_a_message(self):
        result = subprocess.run(["/usr/bin/python3", os.path.join(SERVICE_DIR, "serve"),
                                 "--data", os.path.join(self.tmp, "d"), "--port", "0",
                                 "--https", "/nonexistent.pem", "/nonexistent.key"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("cannot start", result.stderr)


if __name__ == "__main__":
    unittest.main()
