#!/usr/bin/python3
"""A pipe RPC client written from the wire format alone: calls "/test/echo" with one wide
string and writes the raw reply payload to the output file.

usage: rpc_client.py <socket path> <output file> <text>
"""
import socket
import struct
import sys


def wide(text):
    data = text.encode("utf-16-le") + b"\0\0"
    return struct.pack("<I", len(data)) + data


def call(path, method, args):
    name = method.encode("utf-16-le") + b"\0"
    payload = struct.pack("<I", len(name)) + name + args
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(5)
        s.connect(path)
        s.send(struct.pack("<I", len(payload)))
        s.send(payload)
        (length,) = struct.unpack("<I", s.recv(4))
        return s.recv(length)


def main():
    path, out, text = sys.argv[1], sys.argv[2], sys.argv[3]
    reply = call(path, "/test/echo", wide(text))
    result, count = struct.unpack_from("<iI", reply)
    echoed = reply[8:8 + count].decode("utf-16-le").rstrip("\0")
    with open(out, "wb") as f:
        f.write(reply)
    return 0 if result == 0 and echoed == text else 1


if __name__ == "__main__":
    sys.exit(main())
