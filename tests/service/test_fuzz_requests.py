"""Randomized requests against every route: the service answers each with its envelope (never
HTTP 500), in bounded time, and keeps answering a ping while the others run.

Seeded and repeatable: STANDIN_FUZZ_SEED (default below) and STANDIN_FUZZ_COUNT choose the run,
STANDIN_FUZZ_ONLY=N replays request N alone. A failure prints the command that replays it.
"""

import asyncio
import hashlib
import json
import logging
import os
import random
import time
import unittest

from standin_case import ServiceCase

DEFAULT_SEED = 20261217
DEFAULT_COUNT = 3000
WORKERS = 8
MAX_REQUEST_SECONDS = 5.0
MAX_PING_SECONDS = 3.0
PING_PATH = "/platform/config"
BOUNDARY = "fuzzboundary7MA4YWxk"

# Routes whose purpose is to make later requests fail (injected faults): not fuzzed.
SKIPPED = {"/_admin/faults", "/_admin/blocks/faults"}

NASTY_INTS = [0, 1, -1, 2, 7, 255, 0x111, (1 << 31) - 1, 1 << 31, 1 << 32, (1 << 53) + 1,
              (1 << 63) - 1, 1 << 63, (1 << 64) - 1, 1 << 64, -(1 << 63), -(1 << 63) - 1,
              10 ** 30, 16 * 1024 ** 4, 6000000000]
NASTY_TEXTS = ["", "a", "..", ".", "a/b", "a\\b", "\x00", "\x7f", "名字", "x" * 300, " a ", "a.",
               "18446744073709551616", "9" * 25, "-1", "0x111", "\ud800", "a\udfffb", "\udcff",
               "\U0001f600", "%ff", "lgd-1-1-1", "lgd-" + "9" * 5000 + "-1-0", "/", "*", "²"]


def deep(depth, kind):
    text = ("[" * depth + "]" * depth) if kind == 0 else ('{"a":' * depth + "1" + "}" * depth)
    return RawJson(text)


class RawJson:
    """JSON text put into a body as it is (nesting deeper than json.dumps allows)."""

    def __init__(self, text):
        self.text = text


def nasty_value(rng):
    kind = rng.randrange(10)
    if kind < 3:
        return rng.choice(NASTY_INTS)
    if kind < 6:
        return rng.choice(NASTY_TEXTS)
    if kind == 6:
        return rng.choice([None, True, False, 1.5, -0.0, 1e308, 1e-320, [], {}, [1, 2], {"a": 1}])
    if kind == 7:
        return deep(rng.choice([2, 63, 65, 500, 3000, 100000]), rng.randrange(2))
    if kind == 8:
        return [rng.choice(NASTY_INTS) for _ in range(rng.choice([1, 64, 65, 5000]))]
    return [{"i": rng.choice(NASTY_INTS), "s": "0" * 40, "w": "0" * 32, "z": 1, "t": "x"}] * \
        rng.choice([1, 2, 100, 20000])


def to_json(value):
    if isinstance(value, RawJson):
        return value.text
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k) + ":" + to_json(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(to_json(v) for v in value) + "]"
    return json.dumps(value)        # lone surrogates come out as "\ud800" escapes


def mutate_body(rng, body):
    """A request body (bytes) from a valid one."""
    kind = rng.randrange(12)
    body = dict(body)
    if kind == 0 or not body:
        pass
    elif kind <= 4:
        for _ in range(rng.choice([1, 1, 2, 3])):
            body[rng.choice(list(body))] = nasty_value(rng)
    elif kind == 5:
        del body[rng.choice(list(body))]
    elif kind == 6:
        key = rng.choice(list(body))
        body[key] = rng.choice([[body[key]], {"v": body[key]}, str(body[key])])
    elif kind == 7:
        body[rng.choice(["extra", "\ud800", "blockCommitInfo", "size"])] = nasty_value(rng)
    elif kind == 8:
        return rng.choice([b"", b"{", b"[]", b"null", b"\"x\"", b"\xff\xfe{}", b"{\"a\":NaN}",
                           b"{\"a\":1e999}", b"{\"a\":" + b"1" * 5000 + b"}",
                           deep(rng.choice([64, 65, 2000, 50000]), rng.randrange(2)).text.encode()])
    elif kind == 9:
        raw = bytearray(to_json(body).encode("utf-8", "surrogatepass"))
        for _ in range(rng.randrange(1, 4)):
            raw[rng.randrange(len(raw))] = rng.randrange(256)
        return bytes(raw)
    elif kind == 10:
        return to_json(body).encode("utf-8")[:rng.randrange(1, 40)]
    else:
        body = {k: nasty_value(rng) for k in body}
    return to_json(body).encode("utf-8", "surrogatepass")


def multipart_body(rng):
    """A crash-report form, whole or damaged."""
    crlf = b"\r\n"
    head = b"--" + BOUNDARY.encode()
    parts = []
    for _ in range(rng.choice([0, 1, 1, 2, 70])):
        disposition = rng.choice([
            b'form-data; name="FileCont"; filename="report.zip"',
            b'form-data; name="FileCont"; filename*=utf-8\'\'%ff%fe.zip',
            b'form-data; name="FileCont"; filename="\xff\xfe"',
            b'form-data; name="other"', b"form-data", b"attachment; name=", b"\xff",
            b'form-data; name="FileCont"; filename="../../x"'])
        headers = [b"Content-Disposition: " + disposition]
        if rng.random() < 0.3:
            headers.append(rng.choice([b"Content-Type: multipart/mixed; boundary=inner",
                                       b"Content-Transfer-Encoding: base64",
                                       b"Content-Transfer-Encoding: x-unknown",
                                       b"Content-Encoding: deflate", b"Bad Header Line",
                                       b"Content-Type: text/plain; charset=x-none"]))
        data = rng.choice([b"", b"hello", os.urandom(100), b"--" + BOUNDARY.encode(), b"!!!"])
        parts.append(head + crlf + crlf.join(headers) + crlf + crlf + data + crlf)
    body = b"".join(parts) + head + b"--" + crlf
    cut = rng.randrange(4)
    if cut == 0 and body:
        body = body[:rng.randrange(len(body))]
    elif cut == 1:
        body = body.replace(crlf, b"\n")
    return body


class FuzzRequests(ServiceCase):

    async def seed_state(self):
        """Items, uploads and tokens that the valid request forms name."""
        self.token = await self.login()
        alice = self.user("alice")
        s = {"token": self.token, "me": alice["xid"], "cage": alice["cage_home"]}
        s["share"] = (await self.admin("/users", {"domain": "corvo", "user_name": "carol",
                                                  "password": "carol-pw"}))["share_home"]

        async def make(path, space="personal", who="alice", **kw):
            body = {"as": who, "space": space, "path": path, "type": kw.pop("type", "file")}
            body.update(kw)
            return (await self.admin("/items/create", body))["xid"]
        s["folder"] = await make("fz", type="folder")
        s["file"] = await make("fz/f.txt", content="hello")
        s["file2"] = await make("fz/g.txt", content="world")
        s["sfolder"] = await make("sf", space="shared", type="folder")
        for name in ("arch", "arch2", "mv", "rn"):
            s[name] = await make("fz/" + name, type="folder")
        s["bobfile"] = await make("b.txt", who="bob", content="bob")
        s["bobtmp"] = await make("t.txt", who="bob", content="tmp")
        data = b"payload"
        s["sha1"], s["md5"] = hashlib.sha1(data).hexdigest(), hashlib.md5(data).hexdigest()
        s["hello_sha1"] = hashlib.sha1(b"hello").hexdigest()
        s["hello_md5"] = hashlib.md5(b"hello").hexdigest()
        _, r = await self.call("/v2/xfile/file/upload/create", {
            "token": self.token, "xid": s["folder"], "name": "up.bin", "sha1": s["sha1"],
            "size": len(data)})
        s["up"] = r["data"]["xid"]
        _, r = await self.call("/v2/xfile/file/upload/diff", {
            "token": self.token, "xid": s["up"], "fileVer": 1,
            "blockInfo": [{"s": s["sha1"], "w": s["md5"], "i": 0, "z": len(data)}]})
        s["ticket"] = r["data"]["bundle"][0]["t"][1:]
        _, r = await self.call("/v2/xfile/file/upload/create", {
            "token": self.token, "xid": s["folder"], "name": "lg.bin", "sha1": s["sha1"],
            "size": str(len(data)), "fileVer": "1", "blockInfo": None})
        s["lg"], s["lgstub"] = r["data"]["xid"], r["data"]["stub"][0]["t"]
        _, r = await self.call("/v2/xfile/file/download/diff", {
            "token": self.token, "xid": s["file"], "fileVer": 1, "bids": [0]})
        s["dl_ticket"] = r["data"]["bundle"][0]["m"]["X-Block-Ticket"]
        s["dl_sha1"] = r["data"]["bundle"][0]["s"]
        return s

    def forms(self, s):
        """Valid request forms by route: body, or (body, headers)."""
        t, folder, file = s["token"], s["folder"], s["file"]
        block = {"s": s["sha1"], "w": s["md5"], "i": 0, "z": 7}
        return {
            "/v2/server/info": {},
            "/v1/account/login": ({"loginType": 0, "loginTag": "alice", "userPwd": "alice-pw",
                                   "domainIdent": "corvo"}, {"v": "4"}),
            "/v1/account/auth/refresh_token": {"token": t},
            "/v1/account/info": {"token": t},
            "/v1/org/staff/space/info": {"token": t, "xid": s["me"]},
            "/v1/xfile/level/match": {"token": t, "xid": folder, "name": "f.txt", "xtype": 1,
                                      "isShare": False},
            "/v1/xfile/lock": {"token": t, "xid": s["file2"], "status": 1},
            "/v1/xfile/lock/status": {"token": t, "xid": s["file2"]},
            "/v1/xfile/cage/move": {"token": t, "xid": s["mv"], "dstXid": s["arch"]},
            "/v1/xfile/share/move": {"token": t, "xid": s["sfolder"], "dstXid": s["share"]},
            "/xfile/level/search": {"token": t, "xid": folder, "name": "f"},
            "/v1/xfile/dir/cage/create": {"token": t, "xid": folder, "name": "new"},
            "/v1/xfile/dir/share/create": {"token": t, "xid": s["sfolder"], "name": "new"},
            "/v1/xfile/dir/cage/create/batch": {"token": t, "xid": folder, "names": ["a", "b"]},
            "/v1/xfile/dir/share/create/batch": {"token": t, "xid": s["sfolder"], "names": ["a"]},
            "/v1/xfile/cage/archive": {"token": t, "xid": s["arch"], "opVer": -1},
            "/v1/xfile/share/archive": {"token": t, "xid": s["sfolder"], "opVer": 0},
            "/v1/xfile/cage/batch/archive": {"token": t, "xids": [s["arch2"]], "opVers": [-1]},
            "/v1/xfile/share/batch/archive": {"token": t, "xids": [s["sfolder"]]},
            "/v1/xfile/cage/batch/move": {"token": t, "xids": [s["mv"]], "dstXid": folder},
            "/v1/xfile/share/batch/move": {"token": t, "xids": [s["sfolder"]], "dstXid": s["share"]},
            "/v1/xfile/cage/rename": {"token": t, "xid": s["rn"], "name": "rn2"},
            "/v1/xfile/share/rename": {"token": t, "xid": s["sfolder"], "name": "sf"},
            "/v1/xfile/dir/cage/dir/list": {"token": t, "xid": folder},
            "/v1/xfile/dir/share/dir/list": {"token": t, "xid": s["share"]},
            "/v1/xfile/snapshot/page/list": {"token": t, "xid": s["cage"], "opVer": 0,
                                             "pageMax": 100, "pageIdx": 0},
            "/v1/xfile/dir/share/root/list": {"token": t, "xid": s["share"], "sortBy": 1,
                                              "order": 1, "pageMax": 10, "pageIdx": 0},
            "/v1/xfile/ancestor/list": {"token": t, "xid": file},
            "/v1/xfile/info": {"token": t, "xid": file},
            "/v1/xfile/file/history/list": {"token": t, "xid": file},
            "/v1/xfile/file/history/remark": {"token": t, "xid": file, "fileVer": 1,
                                              "remark": "r"},
            "/v1/xfile/dir/share/role/list": {"token": t, "xid": s["sfolder"]},
            "/v1/xfile/link/create": {"token": t, "xid": file, "password": "pw", "age": 60},
            "/v2/xfile/file/upload/create": {"token": t, "xid": folder, "name": "n.bin",
                                             "sha1": s["sha1"], "size": 7},
            "/v2/xfile/file/upload/exists": {"token": t, "xid": file, "sha1": s["sha1"],
                                             "size": "7", "blockInfo": None},
            "/v2/xfile/file/upload/diff": {"token": t, "xid": s["up"], "fileVer": 1,
                                           "blockInfo": [block]},
            "/v2/xfile/file/block/upload/confirm": {"token": t, "xid": s["up"], "fileVer": 1,
                                                    "stub": "/" + s["ticket"], "bid": 0,
                                                    "weak": s["md5"], "strong": s["sha1"]},
            "/v2/xfile/file/upload/commit": {"token": t, "xid": s["lg"], "fileVer": 1,
                                             "blockMax": 0, "sha1": s["sha1"],
                                             "blockCommitInfo": [{"i": 0, "w": s["md5"],
                                                                  "s": s["sha1"],
                                                                  "t": s["lgstub"]}]},
            "/v2/xfile/file/upload/rollback": {"token": t, "xid": s["up"], "fileVer": 1},
            "/v2/xfile/file/transfer/shakehand": {"token": t, "xid": s["me"],
                                                  "clientKey": "0123456789abcdef",
                                                  "clientTime": 1700000000},
            "/v2/xfile/file/download/prepare": {"token": t, "xid": file, "fileVer": 0},
            "/v2/xfile/file/download/diff": {"token": t, "xid": file, "fileVer": 1, "bids": [0]},
            "/xfile/file/block/download": {"token": t, "xid": file, "bid": 0,
                                           "stub": "lgd-%d-1-0" % file, "sha1": s["hello_sha1"],
                                           "md5": s["hello_md5"]},
            "/_admin/users": {"domain": "fuzz", "user_name": "u", "password": "p"},
            "/_admin/users/get": {"user": "bob"},
            "/_admin/users/lock": {"user": "bob", "locked": False},
            "/_admin/tokens/issue": {"user": "bob", "expires_in": 60},
            "/_admin/tokens/expiry": {"user": "bob", "expires_in": 3600},
            "/_admin/tokens/lifetime": {"seconds": 7200},
            "/_admin/items/create": {"as": "bob", "space": "personal", "path": "c/d.txt",
                                     "type": "file", "content": "x", "mtime": 1},
            "/_admin/items/edit": {"as": "bob", "xid": s["bobfile"], "sha1": s["sha1"],
                                   "size": 7},
            "/_admin/items/rename": {"as": "bob", "xid": s["bobfile"], "name": "b2.txt"},
            "/_admin/items/move": {"as": "bob", "xid": s["bobfile"], "dst_xid": s["bobfile"]},
            "/_admin/items/delete": {"as": "bob", "xid": s["bobtmp"]},
            "/_admin/items/lock": {"as": "bob", "xid": s["bobfile"], "status": 1},
            "/_admin/items/role": {"user": "bob", "xid": s["sfolder"], "role": 0x111},
            "/_admin/items/lookup": {"as": "bob", "space": "personal", "path": "b.txt"},
            "/_admin/items/bulk": {"as": "bob", "space": "personal", "path": "bulk",
                                   "type": "folder", "count": 3, "prefix": "i"},
            "/_admin/blocks/manifest": {"xid": s["bobfile"], "blocks": [s["dl_sha1"]],
                                        "sha1": s["hello_sha1"], "size": 5},
            "/_admin/platform": {"sitename": "fuzz"},
            "/_admin/server_info": {"crypto": 0},
            "/_admin/legacy/partial_commits": {"times": 0},
            "/_admin/requests/clear": {},
            "/_admin/faults/clear": {},
        }

    def path_value(self, rng, s, name):
        return str(rng.choice([s["file"], s["dl_sha1"], s["ticket"], "1", "-1", "abc",
                               "9" * 30, "%ff", "%ed%a0%80", s["dl_sha1"].upper(), "0" * 40]))

    def request_for(self, index, routes, s, forms):
        """Request number index of this run: (method, path, body bytes, headers)."""
        rng = random.Random("%d:%d" % (self.seed, index))
        method, template = rng.choice(routes)
        path = template
        for name in ("{xid}", "{id}", "{sha1}", "{ticket}"):
            if name in path:
                path = path.replace(name, self.path_value(rng, s, name))
        headers = {}
        route = template[4:] if template.startswith("/api/") else template
        if method == "GET":
            if rng.random() < 0.5:
                path += "?" + rng.choice(["version=1", "version=99999999999999999999999",
                                          "removed=1", "path=%ff", "since=-5&limit=3",
                                          "limit=abc", "since=" + "9" * 30, "version=x"])
            if "/block/d/" in template:
                headers["X-Block-Ticket"] = rng.choice([s["dl_ticket"], "", "x" * 100])
                path = rng.choice([path, "/block/d/" + s["dl_sha1"]])
            return method, path, b"", headers
        if route == "/checkup":
            headers["Content-Type"] = rng.choice(["multipart/form-data; boundary=" + BOUNDARY,
                                                  "multipart/form-data",
                                                  "multipart/form-data; boundary=" + "b" * 80,
                                                  "multipart/mixed; boundary=" + BOUNDARY,
                                                  "application/json"])
            path += rng.choice(["", "?u=alice&agent=dev", "?u=%ff%fe", "?u=%ed%a0%80"])
            return method, path, multipart_body(rng), headers
        if method == "PUT" or route in ("/xfile/file/block/upload", "/_admin/blocks/put"):
            data = rng.choice([b"payload", b"", os.urandom(rng.choice([1, 4096]))])
            headers.update({"X-Block-Ticket": s["ticket"], "X-Block-Index": "0",
                            "X-Block-Sha1": s["sha1"], "X-Auth-Token": s["token"]})
            for key in list(headers):
                if rng.random() < 0.2:
                    headers[key] = rng.choice(["", "-1", "99999999999999999999", "x" * 300])
            if method == "PUT":
                path = "/block/" + rng.choice([s["ticket"], s["ticket"], "nope", "%ff"])
            return method, path, data, headers
        form = forms.get(route, {"token": s["token"], "xid": s["folder"]})
        if isinstance(form, tuple):
            form, extra = form
            headers.update(extra)
        if rng.random() < 0.1:
            headers["mv-did"] = rng.choice(["dev-1", "", "名", "x" * 1000])
        return method, path, mutate_body(rng, form), headers

    async def send(self, method, path, data, headers):
        started = time.monotonic()
        resp = await self.client.request(method, path, data=data, headers=headers,
                                         skip_auto_headers=["Content-Type"])
        body = await resp.read()
        return resp.status, body, time.monotonic() - started

    async def raw_send(self, raw):
        """A request as bytes (header bytes that are no UTF-8); the status of the answer."""
        started = time.monotonic()
        reader, writer = await asyncio.open_connection(self.client.host, self.client.port)
        try:
            writer.write(raw)
            await writer.drain()
            line = await asyncio.wait_for(reader.readline(), MAX_REQUEST_SECONDS * 2)
            await asyncio.wait_for(reader.read(), MAX_REQUEST_SECONDS * 2)
        finally:
            writer.close()
        parts = line.split()
        return (int(parts[1]) if len(parts) > 1 else 0), line, time.monotonic() - started

    def replay(self, index=None):
        cmd = "STANDIN_FUZZ_SEED=%d STANDIN_FUZZ_COUNT=%d" % (self.seed, self.count)
        if index is not None:
            cmd += " STANDIN_FUZZ_ONLY=%d" % index
        return cmd + (" /usr/bin/python3 -m unittest discover -s tests/service "
                      "-p test_fuzz_requests.py")

    async def test_randomized_requests(self):
        self.seed = int(os.environ.get("STANDIN_FUZZ_SEED", DEFAULT_SEED))
        self.count = int(os.environ.get("STANDIN_FUZZ_COUNT", DEFAULT_COUNT))
        only = os.environ.get("STANDIN_FUZZ_ONLY")
        failures = _FailureLog()
        logging.getLogger("corvstand").addHandler(failures)
        self.addCleanup(logging.getLogger("corvstand").removeHandler, failures)

        s = await self.seed_state()
        forms = self.forms(s)
        routes = sorted({(r.method, r.resource.canonical) for r in self.app.router.routes()
                         if r.method in ("GET", "POST", "PUT")
                         and r.resource.canonical not in SKIPPED})
        indices = [int(only)] if only is not None else list(range(self.count))
        problems = []
        pings = []
        done = asyncio.Event()

        async def pinger():
            while not done.is_set():
                started = time.monotonic()
                resp = await self.client.get(PING_PATH)
                await resp.read()
                pings.append((resp.status, time.monotonic() - started))
                await asyncio.sleep(0.02)

        async def worker(queue):
            while queue:
                index = queue.pop()
                method, path, data, headers = self.request_for(index, routes, s, forms)
                status, body, seconds = await self.send(method, path, data, headers)
                if status >= 500 or seconds > MAX_REQUEST_SECONDS:
                    problems.append("request %d: %s %s -> %d in %.1f s; body %r; %s" % (
                        index, method, path, status, seconds, data[:200], body[:200]))

        started = time.monotonic()
        ping_task = asyncio.ensure_future(pinger())
        queue = list(reversed(indices))
        await asyncio.gather(*(worker(queue) for _ in range(WORKERS)))
        if only is None:
            await self.raw_requests(s, problems)
        done.set()
        await ping_task
        elapsed = time.monotonic() - started

        slow_pings = [p for p in pings if p[0] != 200 or p[1] > MAX_PING_SECONDS]
        if slow_pings:
            problems.append("pings failed or slow: %r" % slow_pings[:5])
        problems.extend("logged failure: " + f for f in failures.entries[:3])
        leftovers = [n for n in os.listdir(os.path.join(self.data_dir, "checkup"))
                     if n.startswith(".incoming")] \
            if os.path.isdir(os.path.join(self.data_dir, "checkup")) else []
        if leftovers:
            problems.append("temporary upload files left: %r" % leftovers[:5])
        problems.extend(await self.still_serving())
        if problems:
            self.fail("%d problems (seed %d, %d requests in %.1f s); replay the run with:\n  %s\n%s"
                      % (len(problems), self.seed, len(indices), elapsed, self.replay(),
                         "\n".join(problems[:20])))
        print("\nfuzz: %d requests, %d pings (slowest %.2f s) in %.1f s, seed %d" % (
            len(indices), len(pings), max((p[1] for p in pings), default=0), elapsed, self.seed))

    async def raw_requests(self, s, problems):
        """Header, path and query bytes that are no UTF-8 text."""
        body = json.dumps({"token": s["token"], "xid": s["folder"], "name": "raw"}).encode()
        form = multipart_body(random.Random(self.seed))
        cases = [
            b"POST /v1/xfile/dir/cage/create HTTP/1.1\r\nHost: x\r\nmv-did: \xff\xfe\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body),
            b"POST /v1/xfile/dir/cage/create HTTP/1.1\r\nHost: x\r\nmv-did: \xed\xa0\x80\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body),
            b"PUT /block/%ff%fe HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close"
            b"\r\n\r\nx",
            b"PUT /block/\xff HTTP/1.1\r\nHost: x\r\nX-Block-Ticket: \xff\r\nContent-Length: 1"
            b"\r\nConnection: close\r\n\r\nx",
            b"GET /block/d/%ed%a0%80 HTTP/1.1\r\nHost: x\r\nX-Block-Ticket: \xff\r\n"
            b"Connection: close\r\n\r\n",
            b"POST /xfile/file/block/upload HTTP/1.1\r\nHost: x\r\nX-Auth-Token: \xff\xfe\r\n"
            b"Content-Length: 1\r\nConnection: close\r\n\r\nx",
            b"POST /checkup?u=%ff&agent=\xff HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/"
            b"form-data; boundary=" + BOUNDARY.encode() + b"\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n%s" % (len(form), form),
            b"GET /_admin/items/%ff/children HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            b"GET /_admin/requests HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        ]
        for raw in cases:
            status, line, seconds = await self.raw_send(raw)
            if status >= 500 or status == 0 or seconds > MAX_REQUEST_SECONDS:
                problems.append("raw request %r -> %r in %.1f s" % (raw[:80], line, seconds))

    async def still_serving(self):
        """After the run the public routes and the admin listings still answer."""
        out = []
        token = await self.login()
        for path, body in (("/v1/account/info", {"token": token}), ("/v2/server/info", {}),
                           ("/v1/xfile/info", {"token": token,
                                               "xid": self.user("alice")["cage_home"]})):
            status, reply = await self.call(path, body)
            if status != 200 or reply.get("code") != 0:
                out.append("%s fails after the run: %d %r" % (path, status, reply))
        for path in (PING_PATH, "/_admin/requests", "/_admin/users", "/_admin/links",
                     "/_admin/uploads", "/_admin/legacy/sessions"):
            resp = await self.client.get(path)
            if resp.status != 200 or (await resp.json())["code"] != 0:
                out.append("%s fails after the run: %d" % (path, resp.status))
        return out


class _FailureLog(logging.Handler):
    """Keeps the tracebacks of failed handlers."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.entries = []

    def emit(self, record):
        self.entries.append(record.getMessage()[-1500:])


if __name__ == "__main__":
    unittest.main()
