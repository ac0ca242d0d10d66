#!/usr/bin/env python3
"""Writes the seed corpora of the sftppackets and sftppath fuzz targets: a client's
session (version exchange, directory listing, open, reads, writes, close, stat,
realpath, refused requests), broken packets, and paths and file names of the
configuration view with dots, quotes, control bytes and a long name."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def text(value):
    value = value.encode() if isinstance(value, str) else value
    return struct.pack(">I", len(value)) + value


def packet(kind, *fields, request=None):
    body = bytes([kind]) + (b"" if request is None else struct.pack(">I", request)) + b"".join(fields)
    return struct.pack(">I", len(body)) + body


def u32(value):
    return struct.pack(">I", value)


def u64(value):
    return struct.pack(">Q", value)


INIT = packet(1, u32(3))
SESSIONS = {
    "listing": INIT + packet(11, text("/"), request=1) + packet(12, text("1"), request=2)
    + packet(12, text("1"), request=3) + packet(4, text("1"), request=4),
    "reads": INIT + packet(3, text("/S0001_config.bin"), u32(1), u32(0), request=1)
    + packet(5, text("1"), u64(0), u32(32768), request=2) + packet(5, text("1"), u64(1 << 40), u32(10), request=3)
    + packet(8, text("1"), request=4) + packet(4, text("1"), request=5) + packet(4, text("1"), request=6),
    "writes": INIT + packet(3, text("/f"), u32(3), u32(0), request=1)
    + packet(6, text("1"), u64(0), text("abc"), request=2) + packet(6, text("9"), u64(0), text("x"), request=3),
    "others": INIT + packet(17, text("/VALUES"), request=1) + packet(7, text("/"), request=2)
    + packet(16, text("a/b c/.."), request=3) + packet(13, text("/x"), request=4)
    + packet(18, text("/a"), text("/b"), request=5) + packet(200, text("limits@openssh.com"), request=6)
    + packet(9, text("/x"), u32(0x80000001), u64(5), u32(1), text("k"), text("v"), request=7),
    "broken": INIT + packet(5, text("1"), request=1) + packet(99, request=2) + struct.pack(">I", 0x7FFFFFFF),
    "noinit": packet(11, text("/"), request=1),
    "handles": INIT + b"".join(packet(11, text("/dir%d" % i), request=i) for i in range(70)),
}

PATHS = {
    "root": b"\x01/",
    "nested": b"\x01/ADMINRIGHTS/USERS/",
    "config": b"\x01/S0001_config_2024-03-05_141502.bin",
    "object": b"\x03/SERVERS/S0001_object_serverlist.bin",
    "dots": b"\x09/a/../b/./../..",
    "quotes": b'\x01/"my ""item"""/x "y z"',
    "controls": b"\x01/a\x00b\x7f/c\td",
    "long": b"\x01/" + b"a" * 5000 + b"_config.bin",
    "append": b"\x05/S0001_config.bin",
}


def write(folder, seeds):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(HERE, folder, name), "wb") as out:
            out.write(data)


write("sftppackets", SESSIONS)
write("sftppath", PATHS)
