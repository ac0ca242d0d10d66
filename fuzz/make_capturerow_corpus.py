#!/usr/bin/env python3
"""Writes the seed corpus of the capturerow target: a snap length byte, two
bytes of segment, then an IP packet. python3 fuzz/make_capturerow_corpus.py
(from the repository root)."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "capturerow")


def head(snap, segment=0):
    return struct.pack("<bH", snap, segment)


def ipv4(proto, l4, total=None):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, total or 20 + len(l4), 1, 0, 64, proto, 0,
                       bytes([10, 0, 0, 1]), bytes([192, 168, 1, 2])) + l4


def ipv6(nxt, rest):
    return struct.pack("!IHBB", 0x60000000, len(rest), nxt, 64) + bytes(15) + b"\x01" + bytes(15) + b"\x02" + rest


def tcp(flags, payload=b"", offset=5):
    return struct.pack("!HHIIBBHHH", 51000, 443, 1000, 2001, offset << 4, flags, 65535, 0, 0) + payload


CASES = {
    "tcp_payload20": head(2) + ipv4(6, tcp(0x18, bytes(range(65, 85)))),
    "udp_dns": head(10, 5) + ipv4(17, struct.pack("!HHHH", 4000, 53, 12, 0) + b"abcd"),
    "icmp_echo": head(-1) + ipv4(1, struct.pack("!BBHHH", 8, 0, 0, 7, 1) + b"ping"),
    "icmpv6_echo": head(127) + ipv6(58, struct.pack("!BBHHH", 128, 0, 0, 7, 1)),
    "tcp_offset_lies": head(5) + ipv4(6, tcp(0x02, offset=15)),
    "ipv4_ihl_short": head(5) + b"\x41" + ipv4(6, tcp(0x02))[1:],
    "gre": head(3) + ipv4(47, b"\x00" * 12),
    "not_ip": head(1) + b"\x00\x01\x02",
}

os.makedirs(ROOT, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(ROOT, name), "wb") as f:
        f.write(data)
