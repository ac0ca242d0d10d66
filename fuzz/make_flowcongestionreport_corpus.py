#!/usr/bin/env python3
"""Writes the seed corpus of the flowcongestionreport fuzz target: reports of
no, one and several entries, the widest varints, a cut entry, a count above
the body and an over-long varint."""
import os
import struct

from corpusbytes import varint

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "flowcongestionreport")


def report(entries, count=None):
    body = b""
    last = 0
    for flow, rate, delay in entries:
        body += varint(flow - last) + varint(rate) + varint(delay)
        last = flow
    return struct.pack("<I", len(entries) if count is None else count) + body


SEEDS = {
    "empty": report([]),
    "one": report([(3, 700, 12)]),
    "several": report([(3, 700, 12), (5, 100, 16384), (900, 0, 0), (70000, 2000000, 300)]),
    "widest": report([(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF)]),
    "cut": report([(3, 700, 12), (5, 100, 16384)])[:-2],
    "overcount": report([(1, 1, 1)], count=1000),
    "longvarint": struct.pack("<I", 1) + b"\x80\x80\x80\x80\x80\x01\x01\x01",
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
