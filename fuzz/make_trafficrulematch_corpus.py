#!/usr/bin/env python3
"""Writes the seed corpus of the QoS rule walk's fuzz target:
python3 fuzz/make_trafficrulematch_corpus.py (from the repository root).
Each file: one options byte (raw record count in the low three bits, VLAN
segment above), then the packet at L3."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "trafficrulematch")


def ipv4(proto, l4, tos=0, src=(10, 0, 0, 1), dst=(192, 168, 1, 2)):
    return struct.pack("!BBHHHBBH4s4s", 0x45, tos, 20 + len(l4), 1, 0, 64, proto, 0,
                       bytes(src), bytes(dst)) + l4


def ipv6(nxt, rest):
    src = b"\xfe\x80" + bytes(13) + b"\x01"
    dst = bytes(15) + b"\x02"
    return struct.pack("!IHBB", 0x60000000, len(rest), nxt, 64) + src + dst + rest


def tcp(sport, dport):
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, 0x10, 1000, 0, 0)


def udp(sport, dport):
    return struct.pack("!HHHH", sport, dport, 8, 0)


SEEDS = {
    "v4_tcp_low_ports": bytes([0]) + ipv4(6, tcp(80, 443)),
    "v4_udp_dscp46": bytes([0]) + ipv4(17, udp(40000, 5060), tos=0xB8),
    "v4_icmp_vlan5": bytes([5 << 3]) + ipv4(1, bytes([8, 0, 0, 0, 0, 1, 0, 1])),
    "v6_tcp_linklocal": bytes([0]) + ipv6(6, tcp(1000, 2000)),
    "v4_truncated": bytes([0]) + ipv4(6, tcp(1, 2))[:12],
    "empty_packet": bytes([0]),
    # One raw record (64 bytes) with every kind out of range, then a packet.
    "raw_record_bad_kinds": bytes([1]) + struct.pack("<i", 7) + bytes([0xFF] * 60) + ipv4(6, tcp(22, 22)),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
