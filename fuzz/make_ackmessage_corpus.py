#!/usr/bin/env python3
"""Writes the seed corpus of the ackmessage fuzz target: acknowledgement
messages of one and several records, slice masks, long runs, a cut record
and an empty message."""
import os
import struct

from corpusbytes import varint as b128

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "ackmessage")


def record(flow, base, entries):
    m = b"".join(b128(s) + b128(r) + (b"\x00" if k == 0xFFFF else b128(k)) for s, r, k in entries)
    padded = m + b"\x00" * ((4 - len(m) % 4) % 4)
    return struct.pack("<IIIHH", flow, base, len(entries), len(padded), 0) + padded


def message(records):
    body = b"".join(records)
    return struct.pack("<HHII", 12 + len(body) - 4, 1, 60, len(records)) + body


SEEDS = {
    "one": message([record(0, 2, [(1, 2, 1)])]),
    "several": message([record(f, f, [(0, 1, 1), (2, 3, 1)]) for f in range(4)]),
    "slices": message([record(1, 0, [(0, 4, 0x0005), (3, 1, 0xFFFF), (0, 1, 0xC000)])]),
    "longrun": message([record(2, 0, [(0, 70000, 1)])]),
    "cut": message([record(3, 0, [(0, 8, 1)])])[:-3],
    "empty": message([]),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
