#!/usr/bin/env python3
"""Writes the seed corpus of the capture target: 72 bytes of capture settings,
then an IP packet. python3 fuzz/make_capture_corpus.py (from the repository root)."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "capture")


def settings(address=bytes(16), family=0, protocol=0, port=0, snap=0, packets=0, pending=0, file_bytes=0):
    return address + struct.pack("<BBHIIIQ", family, protocol, port, snap, packets, pending, file_bytes) + bytes(32)


def ipv4(proto, l4):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), 1, 0, 64, proto, 0,
                       bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])) + l4


def ipv6(nxt, rest):
    return struct.pack("!IHBB", 0x60000000, len(rest), nxt, 64) + bytes(15) + b"\x01" + bytes(15) + b"\x02" + rest


def tcp(flags):
    return struct.pack("!HHIIBBHHH", 51000, 443, 1000, 2001, 5 << 4, flags, 65535, 0, 0)


def udp(dport):
    return struct.pack("!HHHH", 4000, dport, 8, 0)


def icmp():
    return struct.pack("!BBHHH", 8, 0, 0, 0x0102, 1)


CASES = {
    "tcp_synack": settings() + ipv4(6, tcp(0x12)),
    "udp_port_filter": settings(protocol=17, port=53, pending=2) + ipv4(17, udp(53)),
    "icmp_echo": settings(family=4) + ipv4(1, icmp()),
    "ipv6_tcp": settings(family=6) + ipv6(6, tcp(0x02)),
    "tcp_cut": settings() + ipv4(6, tcp(0x10))[:30],
    "not_ip": settings(packets=1) + b"\x00\x01\x02",
}

os.makedirs(ROOT, exist_ok=True)
for name, data in CASES.items():
    assert len(data) > 72
    with open(os.path.join(ROOT, name), "wb") as f:
        f.write(data)
