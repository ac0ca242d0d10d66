#!/usr/bin/env python3
"""Writes the seed corpus of the routedatablock fuzz target: one subtype byte
and a block payload. Good blocks of every version and family, and the refused
shapes: count past the payload, count x size past 32 bits, version 3, version-0
IPv6, over-long prefixes, unknown subtypes and a cut head."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "routedatablock")


def block(subtype, version, entries, count=None):
    body = b"".join(entries)
    return bytes([subtype]) + struct.pack("<II", len(entries) if count is None else count, version) + body


def v4(net, plen, vlan=0, metric=0, dist=0, version=2):
    e = bytes(net) + struct.pack("<HH", plen, vlan)
    if version == 2:
        e += struct.pack("<IHH", metric, dist, 0)
    return e


def v6(net, plen, vlan=0, version=2):
    e = bytes(net) + struct.pack("<HHI", plen, vlan, 0)
    if version == 2:
        e += struct.pack("<IHH", 7, 110, 0)
    return e


NET6 = [0x20, 0x01, 0x0D, 0xB8] + [0] * 12
SEEDS = {
    "v2_ipv4_add": block(1, 2, [v4([10, 1, 0, 0], 16, 0, 20, 110), v4([192, 168, 10, 0], 24, 3)]),
    "v1_ipv4_delete": block(2, 1, [v4([192, 168, 10, 0], 24, 3, version=1)]),
    "v0_ipv4_add": block(1, 0, [v4([172, 16, 0, 0], 12, version=1)]),
    "v2_ipv6_add": block(3, 2, [v6(NET6, 32, 2)]),
    "v1_ipv6_delete": block(4, 1, [v6(NET6, 48, version=1)]),
    "v0_ipv6": block(3, 0, [b"\0" * 8]),
    "count_past_payload": block(1, 2, [v4([10, 0, 0, 0], 8)], count=3),
    "count_wraps_32bit": block(1, 2, [v4([10, 0, 0, 0], 8)], count=0x10000000),
    "version3": block(1, 3, []),
    "prefix_too_long": block(1, 2, [v4([10, 0, 0, 0], 33)]) + b"",
    "ipv6_prefix_too_long": block(3, 2, [v6(NET6, 129)]),
    "subtype7": block(7, 2, []),
    "cut_head": bytes([1]) + b"\x01\x00\x00",
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
