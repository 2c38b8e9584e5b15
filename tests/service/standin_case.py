"""Shared set-up of the stand-in service's own tests."""

import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time

from aiohttp.test_utils import AioHTTPTestCase

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE_DIR = os.path.join(SOURCE_DIR, "service")
sys.path.insert(0, SERVICE_DIR)

from corvstand.app import Config, build_app  # noqa: E402
from corvstand.store import Store  # noqa: E402

# Keep expected failures and debug-mode timing notes out of the test output.
logging.getLogger("corvstand").addHandler(logging.NullHandler())
logging.getLogger("corvstand").propagate = False
logging.getLogger("asyncio").setLevel(logging.ERROR)

# The seed users the C++ fixture uses too.
with open(os.path.join(SOURCE_DIR, "tests", "support", "seed_users.json"), encoding="utf-8") as _f:
    SEED_USERS = json.load(_f)["users"]


class ServiceCase(AioHTTPTestCase):
    """Runs the application in-process on a fresh data directory with the two seed users."""

    admin = True
    crypto = 0          # the crypto type the service announces and stores blocks under

    async def get_application(self):
        self.data_dir = tempfile.mkdtemp(prefix="corvstand-")
        self.addCleanup(shutil.rmtree, self.data_dir, True)
        self.store = Store(self.data_dir)
        self.addCleanup(self.store.close)
        for u in SEED_USERS:
            self.store.create_user(u["domain"], u["user_name"], u["password"],
                                   email=u.get("email", ""), mobile=u.get("mobile", ""),
                                   staff_name=u.get("staff_name", ""))
        self.config = Config(admin=self.admin, crypto=self.crypto)
        return build_app(self.store, self.config)

    async def call(self, path, body=None, headers=None, raw=None):
        """POSTs a JSON body (or raw bytes); returns (HTTP status, parsed reply)."""
        data = raw if raw is not None else (b"" if body is None else json.dumps(body).encode())
        resp = await self.client.post(path, data=data, headers=headers or {})
        text = await resp.text()
        try:
            return resp.status, json.loads(text)
        except ValueError:
            return resp.status, text

    async def code(self, path, body=None, **kw):
        _, reply = await self.call(path, body, **kw)
        return reply["code"]

    async def login(self, user="alice", password=None):
        password = password or user + "-pw"
        status, reply = await self.call("/api/v1/account/login", {
            "loginType": 0, "loginTag": user, "userPwd": password, "domainIdent": "corvo"},
            headers={"v": "4"})
        assert reply["code"] == 0, reply
        return reply["data"]["token"]

    async def admin(self, route, body):
        status, reply = await self.call("/_admin" + route, body)
        assert reply["code"] == 0, reply
        return reply["data"]

    def user(self, name):
        for u in self.store.users():
            if u["user_name"] == name:
                return u
        raise KeyError(name)


class ServeProcess:
    """service/serve started as its own process on a free port."""

    def __init__(self, *args, data_dir=None):
        self.tmp = tempfile.mkdtemp(prefix="corvstand-proc-")
        self.data_dir = data_dir or os.path.join(self.tmp, "data")
        cmd = ["/usr/bin/python3", os.path.join(SERVICE_DIR, "serve"), "--data", self.data_dir,
               "--port", "0"] + list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.port = None
        self.http_port = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            line = line.strip()
            if line.startswith("LISTENING_HTTP "):
                self.http_port = int(line.split()[1])
            elif line.startswith("LISTENING "):
                self.port = int(line.split()[1])
            elif line == "READY":
                return
        self.stop()
        raise RuntimeError("serve did not start: " + self.proc.stderr.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, True)
