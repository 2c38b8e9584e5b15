#!/usr/bin/python3
"""A client of Corvane's shell-extension methods written from the wire format alone.

usage: shellext_client.py <socket path> <calls.json> <replies.json>

calls.json is a list of {"method": text, "args": [["u32", n] | ["wstr", text], ...]}; each call
opens its own connection. replies.json receives the raw reply payload of each call in hex.
"""
import json
import socket
import struct
import sys


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def wide(text):
    data = text.encode("utf-16-le") + b"\0\0"
    return u32(len(data)) + data


def call(path, method, args):
    name = method.encode("utf-16-le") + b"\0"
    payload = u32(len(name)) + name + args
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(5)
        s.connect(path)
        s.send(u32(len(payload)))
        s.send(payload)
        (length,) = struct.unpack("<I", s.recv(4))
        return s.recv(length) if length else b""


def main():
    path, calls_file, out_file = sys.argv[1:4]
    with open(calls_file, encoding="utf-8") as f:
        calls = json.load(f)
    replies = []
    for c in calls:
        args = b"".join(u32(v) if kind == "u32" else wide(v) for kind, v in c["args"])
        replies.append(call(path, c["method"], args).hex())
    with open(out_file, "w", encoding="utf-8") as f:
        json.dump(replies, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
