#!/usr/bin/python3
"""Checks that no log written during a test run carries a test password or a session token.

  scan_log_secrets.py mark SOURCE_DIR BUILD_DIR   before the tests: notes how far each log goes
  scan_log_secrets.py scan SOURCE_DIR BUILD_DIR   after them: searches what was written since

Logs: every file in a "LogZOzada" folder below BUILD_DIR/bin, and the stand-in service's logs
that the test fixture keeps in BUILD_DIR/test-logs. Secrets: the passwords of the demo seed and
of the fixture's seeded accounts, the fixed test secrets of the HTTP test server, and any text
shaped like a token of the stand-in service. Without a mark, whole files are searched.
"""

import json
import os
import re
import sys

STATE_NAME = "log-scan-mark.json"
HEAD_BYTES = 64  # a file's identity besides its inode (a freed inode may come back)


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(2)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def secrets(source):
    demo = json.loads(read_text(os.path.join(source, "service/demo_seed.json")))
    seed = json.loads(read_text(os.path.join(source, "tests/support/seed_users.json")))
    server = read_text(os.path.join(source, "tests/support/http_test_server.h"))
    found = set()
    for where, words in (
            ("service/demo_seed.json", [u["password"] for u in demo["users"]]),
            ("tests/support/seed_users.json", [u["password"] for u in seed["users"]]),
            ("the HTTP test server", re.findall(r'constexpr const char\* kTest\w+ = "([^"]+)";', server))):
        if not words:
            fail("no secrets found in " + where)
        found.update(words)
    return sorted(s.encode("utf-8") for s in found)


def token_pattern(source):
    store = read_text(os.path.join(source, "service/corvstand/store.py"))
    m = re.search(r"token = secrets\.token_hex\((\d+)\)", store)
    if not m:
        fail("cannot tell how the stand-in service makes its tokens (service/corvstand/store.py)")
    return re.compile(rb"(?<![0-9A-Za-z])[0-9a-f]{%d}(?![0-9A-Za-z])" % (2 * int(m.group(1))))


def log_files(build):
    for top, below in ((os.path.join(build, "bin"), False), (os.path.join(build, "test-logs"), True)):
        for folder, _, files in os.walk(top):
            if below or "LogZOzada" in folder[len(top):].split(os.sep):
                for name in files:
                    if name != STATE_NAME:
                        yield os.path.join(folder, name)


def identity(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        head = f.read(HEAD_BYTES)
    return "%d:%d" % (st.st_dev, st.st_ino), st.st_size, head


def mark(build, state_path):
    state = {}
    for path in log_files(build):
        key, size, head = identity(path)
        state[key] = [size, head.hex()]
    with open(state_path, "w") as f:
        json.dump(state, f)


def scan(source, build, state_path):
    words = secrets(source)
    tokens = token_pattern(source)
    state = {}
    if os.path.exists(state_path):
        with open(state_path) as f:
            state = json.load(f)
    hits = []
    files = 0
    for path in log_files(build):
        key, size, head = identity(path)
        start = 0
        if key in state:
            old_size, old_head = state[key]
            old_head = bytes.fromhex(old_head)
            if old_size <= size and head[:len(old_head)] == old_head:
                start = old_size
        with open(path, "rb") as f:
            f.seek(start)
            data = f.read()
        if not data:
            continue
        files += 1
        found = [(m.start(), "token-shaped text") for m in tokens.finditer(data)]
        for word in words:
            at = data.find(word)
            while at >= 0:
                found.append((at, "password or test secret"))
                at = data.find(word, at + 1)
        if found:
            with open(path, "rb") as f:
                before = f.read(start)
            lines_before = before.count(b"\n")
            for at, what in sorted(found):
                line = lines_before + data.count(b"\n", 0, at) + 1
                hits.append("%s:%d: %s" % (path, line, what))
    if hits:
        print("secrets in the logs:\n" + "\n".join(hits))
        return 1
    print("%d log files with new lines: none holds one of the %d secrets or a token" % (files, len(words)))
    return 0


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("mark", "scan"):
        fail(__doc__)
    command, source, build = sys.argv[1:]
    state_path = os.path.join(build, "test-logs", STATE_NAME)
    os.makedirs(os.path.dirname(state_path), exist_ok=True)
    if command == "mark":
        mark(build, state_path)
        return 0
    return scan(source, build, state_path)


if __name__ == "__main__":
    sys.exit(main())
