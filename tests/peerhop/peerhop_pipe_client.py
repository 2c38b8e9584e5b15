#!/usr/bin/python3
"""A client of Peerhop's pipe written from the wire format alone: each request is raw UTF-8
bytes after the method name; prints one line per call: the 32-bit result and the reply bytes
after it, as JSON.

usage: peerhop_pipe_client.py <socket path> <method> <request> [<method> <request> ...]
"""
import json
import socket
import struct
import sys


def call(path, method, request):
    name = method.encode("utf-16-le") + b"\0"
    payload = struct.pack("<I", len(name)) + name + request
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(10)
        s.connect(path)
        s.send(struct.pack("<I", len(payload)))
        s.send(payload)
        (length,) = struct.unpack("<I", s.recv(4))
        return s.recv(length)


def main():
    path = sys.argv[1]
    pairs = sys.argv[2:]
    for i in range(0, len(pairs), 2):
        reply = call(path, pairs[i], pairs[i + 1].encode("utf-8"))
        (result,) = struct.unpack_from("<i", reply)
        print(json.dumps({"result": result, "reply": reply[4:].decode("utf-8")}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
