#!/usr/bin/env python3
"""Writes the small corpus of the segmentcoalescer fuzz target: a mode byte
(bit 0: frames without link header, bit 1: the target sets the checksums),
then frames of a two-byte length and the bytes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def segment(seq, payload, flags=0x10, link=True, timestamp=True, ident=0, port=5201):
    options = bytes([1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0]) if timestamp else b""
    tcp = struct.pack(">HHIIBBHHH", port, 40000, seq, 777, (20 + len(options)) // 4 << 4, flags, 501, 0, 0)
    body = tcp + options + bytes((seq + i) * 31 % 251 for i in range(payload))
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(body), ident, 0x4000, 63, 6, 0,
                     bytes([10, 1, 0, 5]), bytes([10, 2, 0, 9]))
    frame = ip + body
    if link:
        frame = bytes([2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 8, 0]) + frame
    return struct.pack(">H", len(frame)) + frame


def run(mode, frames):
    return bytes([mode]) + b"".join(frames)


CASES = {
    "contiguous": run(2, [segment(s * 100, 100) for s in range(4)]),
    "no_link_header": run(3, [segment(s * 100, 100, link=False) for s in range(3)]),
    "psh_and_short": run(2, [segment(0, 100), segment(100, 100, 0x18), segment(200, 100), segment(300, 40)]),
    "gap_and_flow": run(2, [segment(0, 100), segment(500, 100), segment(600, 100, port=5202)]),
    "no_options": run(2, [segment(s * 64, 64, timestamp=False) for s in range(3)]),
    "checksums_as_given": run(0, [segment(0, 100), segment(100, 100)]),
    "near_64k": run(2, [segment(s * 1448, 1448) for s in range(46)]),
    "cut": run(2, [segment(0, 100), segment(100, 100)[:60]]),
    "empty_frames": bytes([2, 0, 0, 0, 0, 0, 1]),
}
folder = os.path.join(HERE, "corpus", "segmentcoalescer")
os.makedirs(folder, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
