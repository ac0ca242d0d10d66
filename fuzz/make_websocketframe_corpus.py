#!/usr/bin/env python3
"""Writes the seed corpus of the websocketframe target: one byte of piece
size, then the bytes a client sends after the upgrade.
python3 fuzz/make_websocketframe_corpus.py (from the repository root)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MASK = b"\x12\x34\x56\x78"


def frame(opcode, payload, final=True, masked=True, rsv=0, length=None):
    n = len(payload) if length is None else length
    first = (0x80 if final else 0) | rsv | opcode
    bit = 0x80 if masked else 0
    if n < 126:
        head = bytes([first, bit | n])
    elif n <= 0xFFFF:
        head = bytes([first, bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    body = bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))
    return head + MASK + body


def close(status, reason=b""):
    return frame(8, struct.pack(">H", status) + reason)


CASES = {
    "text": b"\x00" + frame(1, b"hello"),
    "text_pieces": b"\x02" + frame(1, b"hello") + frame(1, "gr\u00fc\u00dfe".encode()),
    "fragments_with_ping": b"\x05" + frame(2, b"\x00\x01", final=False) + frame(9, b"ping")
    + frame(0, b"\x02", final=True),
    "long16": b"\x00" + frame(2, b"z" * 300),
    "close_normal": b"\x00" + close(1000, b"bye"),
    "close_bad_status": b"\x00" + close(1005),
    "unmasked": b"\x00" + frame(1, b"hi", masked=False),
    "reserved_bit": b"\x00" + frame(1, b"hi", rsv=0x40),
    "bad_opcode": b"\x00" + frame(3, b""),
    "long_ping": b"\x00" + frame(9, b"p" * 126),
    "top_bit_length": b"\x00" + bytes([0x82, 0xFF]) + b"\x80" + b"\x00" * 7 + MASK,
    "bad_utf8": b"\x00" + frame(1, b"\xed\xa0\x80"),
    "too_big": b"\x00" + frame(2, b"", length=1 << 20),
    "stray_continuation": b"\x03" + frame(0, b"x"),
}

folder = os.path.join(HERE, "corpus", "websocketframe")
os.makedirs(folder, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
