#!/usr/bin/env python3
"""Writes the small corpora of the payload codec fuzz targets (lzbrsf, lzbrrc).

Each input: mode byte (0 decode a peer stream, 1 round trip), expected length
as two little-endian bytes (0 = 65536), then the bytes. The LZBRRC streams
below were written by the codec itself for the payloads named beside them.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def entry(mode, expected, data):
    return bytes([mode]) + struct.pack("<H", expected & 0xFFFF) + data


TEXT = b"the tunnel carries every flow over all its channels and back; " * 3

COMMON = {
    "roundtrip_text": entry(1, 0, TEXT),
    "roundtrip_equal": entry(1, 0, b"x" * 100),
    "roundtrip_short": entry(1, 0, b"abcab"),
    "roundtrip_one": entry(1, 0, b"a"),
    "decode_empty": entry(0, 5, b""),
    "decode_noise": entry(0, 1400, bytes(range(7, 250, 3))),
}

LZBRSF = {
    "golden_abc": entry(0, 12, bytes.fromhex("0c6162636151 00".replace(" ", ""))),
    "golden_equal": entry(0, 16, bytes.fromhex("0c787878782e0000")),
    "filler": entry(0, 12, bytes.fromhex("0c616263615100") + b"\xe4" * 9),
    "cut_copy": entry(0, 5, bytes.fromhex("0061020 0".replace(" ", ""))),
    "long_literal_length": entry(0, 300, bytes.fromhex("f401")),
    "long_copy_offset0": entry(0, 5, bytes.fromhex("00611b0000000000")),
    "very_long_copy": entry(0, 9105, bytes.fromhex("00610100" "024c0000" "1b0301000000" "0728230000" "01000000" "0700000000")),
}

LZBRRC = {
    "stream_equal60": entry(0, 60, bytes.fromhex("783ec3d787c3e8ed96247ff6f9c8a1")),
    "stream_abc42": entry(0, 42, bytes.fromhex("613272c56f2111579658cdc983e75e41d7")),
    "stream_text128": entry(0, 128, bytes.fromhex(
        "743564f24a23a4d81a08b90306520b6703bf4d579f42aa8d0ae176e662a75b4a"
        "511302845e7a54a4aa1484cf41dc881f4f52b3c341aed23fccf12ee3ada526cf00")),
    "stream_cut": entry(0, 60, bytes.fromhex("783ec3d787c3e8ed96247ff6f9c8")),
    "short3": entry(0, 5, b"\x01\x02\x03"),
}

for name, specific in (("lzbrsf", LZBRSF), ("lzbrrc", LZBRRC)):
    folder = os.path.join(HERE, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for file, data in {**COMMON, **specific}.items():
        with open(os.path.join(folder, file), "wb") as f:
            f.write(data)
