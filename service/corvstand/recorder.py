"""Keeps the headers and bodies of recent requests in memory for the admin interface."""

import base64
import collections
import time

MAX_ENTRIES = 2000
MAX_BODY = 256 * 1024


def route_of(path):
    """The API route of a path: the "/api" prefix the API host carries is not part of it."""
    if path == "/api" or path.startswith("/api/"):
        return path[4:] or "/"
    return path


class Recorder:
    def __init__(self):
        self.entries = collections.deque(maxlen=MAX_ENTRIES)
        self.seq = 0

    def start(self, request, body):
        self.seq += 1
        entry = {
            "seq": self.seq,
            "time": time.time(),
            "scheme": request.scheme,
            "method": request.method,
            "path": request.path,
            "route": route_of(request.path),
            "raw_path": request.raw_path,
            "query": [[k, v] for k, v in request.query.items()],
            "headers": [[k.decode("utf-8", "replace"), v.decode("utf-8", "replace")]
                        for k, v in request.raw_headers],
            "body_size": None if body is None else len(body),
            "status": None,
            "response": None,
        }
        if body is not None:
            put_bytes(entry, "body", body)
        self.entries.append(entry)
        return entry

    @staticmethod
    def finish(entry, status, response_body):
        entry["status"] = status
        if response_body is not None:
            put_bytes(entry, "response", response_body)

    def select(self, path=None, since=0, limit=None):
        found = [e for e in self.entries
                 if e["seq"] > since and (path is None or path in (e["path"], e["route"]))]
        if limit is not None:
            found = found[-limit:] if limit > 0 else []
        return found

    def clear(self):
        self.entries.clear()


def put_bytes(entry, key, data):
    """Stores bytes as text when they are UTF-8, else as Base64 under key + "_b64"."""
    clipped = data[:MAX_BODY]
    if len(data) > MAX_BODY:
        entry[key + "_truncated"] = True
    try:
        entry[key] = clipped.decode("utf-8")
    except UnicodeDecodeError:
        entry[key] = None
        entry[key + "_b64"] = base64.b64encode(clipped).decode("ascii")
