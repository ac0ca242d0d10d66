#!/usr/bin/env python3
"""Writes the seed corpus of the rtnetlinkrule fuzz target: policy rules as
the kernel lists them (IPv4 and IPv6, a table above 255, other selectors),
an attribute cut short by the message length, and a header claiming more
than arrived."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "rtnetlinkrule")

RTM_NEWRULE = 32
FRA_SRC, FRA_IIFNAME, FRA_PRIORITY, FRA_FWMARK, FRA_TABLE, FRA_PROTOCOL = 2, 3, 6, 10, 15, 21
FR_ACT_TO_TBL = 1


def attr(kind, payload):
    data = struct.pack("<HH", 4 + len(payload), kind) + payload
    return data + b"\x00" * ((4 - len(data) % 4) % 4)


def rule(family, source, table, extra=b"", length=None):
    src_len = 32 if family == 2 else 128
    hdr = struct.pack("<BBBBBBBBI", family, 0, src_len, 0, min(table, 252) if table < 256 else 0, 0, 0,
                      FR_ACT_TO_TBL, 0)
    body = hdr + attr(FRA_SRC, source) + attr(FRA_TABLE, struct.pack("<I", table)) + \
        attr(FRA_PRIORITY, struct.pack("<I", 32765)) + attr(FRA_PROTOCOL, b"\x03") + extra
    total = 16 + len(body)
    return struct.pack("<IHHII", length if length is not None else total, RTM_NEWRULE, 2, 1, 0) + body


V4 = bytes([172, 23, 0, 1])
V6 = bytes.fromhex("fd170023000000000000000000000001")
SEEDS = {
    "v4": rule(2, V4, 200),
    "v6": rule(10, V6, 200),
    "table1000": rule(2, V4, 1000),
    "iifname": rule(2, V4, 200, attr(FRA_IIFNAME, b"eth0\x00")),
    "fwmark": rule(2, V4, 200, attr(FRA_FWMARK, struct.pack("<I", 7))),
    "cutattribute": rule(2, V4, 200, length=len(rule(2, V4, 200)) - 3),
    "longclaim": rule(2, V4, 200, length=4000),
    "headeronly": struct.pack("<IHHII", 16, RTM_NEWRULE, 2, 1, 0),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
