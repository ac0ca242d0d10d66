#!/usr/bin/env python3
"""Writes the small corpus of the slicereassembly fuzz target: records of
[kind][sequence][slice byte: count << 4 | index][length / 4][bytes]."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def ipv4_udp(seq, payload=20):
    total = 28 + payload
    header = bytes([0x45, 0, total >> 8, total & 0xFF, 0, seq, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2])
    udp = struct.pack(">HHHH", 1, 2, 8 + payload, 0)
    return header + udp + bytes((seq + i) & 0xFF for i in range(payload))


def record(kind, seq, count, index, data):
    data = data + b"\xe4" * (-len(data) % 4)
    return bytes([kind, seq, count << 4 | index, len(data) // 4]) + data


def slices(seq, count, packet):
    length = -(-len(packet) // count)
    length += -length % 4
    packet = packet + b"\xe4" * (length * count - len(packet))
    parts = [packet[i * length:(i + 1) * length] for i in range(count)]
    xor = bytes(len(parts[0]))
    for p in parts:
        xor = bytes(a ^ b for a, b in zip(xor, p))
    return parts, xor


CASES = {}
CASES["whole_in_order"] = b"".join(record(0, s, 0, 0, ipv4_udp(s)) for s in range(3))
CASES["whole_gap"] = record(0, 0, 0, 0, ipv4_udp(0)) + record(0xF8, 2, 0, 0, ipv4_udp(2)) + \
    record(0xF8, 3, 0, 0, ipv4_udp(3))
parts, xor = slices(0, 3, ipv4_udp(0, 60))
CASES["slices_xor"] = record(1, 0, 3, 0, parts[0]) + record(1, 0, 3, 2, parts[2]) + record(1, 0, 3, 3, xor)
CASES["slices_plain"] = b"".join(record(1, 0, 3, i, parts[i]) for i in (2, 1, 0))
CASES["reliable"] = b"".join(record(2, s, 0, 0, ipv4_udp(s)) for s in (0, 1, 3))
CASES["mismatched_slice"] = record(1, 0, 3, 0, parts[0]) + record(1, 0, 4, 1, parts[1][:8])
CASES["index_15"] = record(1, 0, 14, 15, bytes(8)) + record(1, 0, 14, 14, bytes(8))
CASES["header_compressed"] = record(6, 0, 0, 0, ipv4_udp(0)) + record(6, 1, 0, 0, bytes([0xA1, 0x01, 0, 0]) + bytes(20))
CASES["cut"] = bytes([1, 0, 0x32, 40, 1, 2, 3])
folder = os.path.join(HERE, "corpus", "slicereassembly")
os.makedirs(folder, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
