#!/usr/bin/env python3
"""Writes the seed corpus of the NAT fuzz target: python3 fuzz/make_nat_corpus.py
(from the repository root). The first byte of each input picks the processor
and direction (bit 0 reverse, bit 1 port forwarder, bit 2 remove the flow,
bits 3-5 the segment); the flows named here are the ones fuzz/nat.cpp sets up."""
import os
import socket
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "nat")


def ipv4(proto, src, dst, l4, total=None, ihl=5):
    total = total if total is not None else 20 + len(l4)
    return struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, 1, 0, 64, proto, 0,
                       socket.inet_aton(src), socket.inet_aton(dst)) + l4


def udp(sport, dport, payload=b""):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def tcp(sport, dport, flags=0x02):
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, flags, 1000, 0, 0)


def icmp(t, c=0, ident=0x0102, rest=b""):
    return struct.pack("!BBHHH", t, c, 0, ident, 1) + rest


def error_about(src, dst, quoted, t=3, c=3):
    return ipv4(1, src, dst, struct.pack("!BBHI", t, c, 0, 0) + quoted)


SNAT_FWD, SNAT_REV, PF_FWD, PF_REV = 0, 1, 2, 3
PUBLIC = "198.51.100.1"
SEEDS = {
    "snat_udp_new": (SNAT_FWD, ipv4(17, "10.0.0.5", "203.0.113.2", udp(5353, 53, b"q"))),
    "snat_udp_reply": (SNAT_REV, ipv4(17, "203.0.113.2", PUBLIC, udp(53, 5354, b"a"))),
    "snat_echo_reply": (SNAT_REV, ipv4(1, "203.0.113.2", PUBLIC, icmp(0, ident=0x0103))),
    "snat_gre": (SNAT_FWD | 4, ipv4(47, "10.0.0.5", "203.0.113.2", b"\0\0\x08\0")),
    "snat_error_udp": (SNAT_REV, error_about("203.0.113.2", PUBLIC,
                                             ipv4(17, PUBLIC, "203.0.113.2", udp(5354, 53)))),
    "snat_error_tcp_8bytes": (SNAT_REV, error_about("192.0.2.1", PUBLIC,
                                                    ipv4(6, PUBLIC, "203.0.113.2", tcp(1235, 80))[:28], 11, 0)),
    "snat_error_echo": (SNAT_REV, error_about("203.0.113.2", PUBLIC,
                                              ipv4(1, PUBLIC, "203.0.113.2", icmp(8, ident=0x0103)))),
    "snat_error_inside": (SNAT_FWD, error_about("10.0.0.1", "203.0.113.2",
                                                ipv4(17, "203.0.113.2", "10.0.0.1", udp(53, 5353)))),
    "snat_error_quote_ihl15": (SNAT_REV, error_about("203.0.113.2", PUBLIC,
                                                     ipv4(17, PUBLIC, "203.0.113.2", udp(5354, 53), ihl=15))),
    "snat_truncated_total": (SNAT_FWD, ipv4(6, "10.0.0.5", "203.0.113.2", tcp(1000, 80), total=400)),
    "pf_tcp_new": (PF_FWD, ipv4(6, "203.0.113.9", PUBLIC, tcp(4000, 8080))),
    "pf_udp_any": (PF_FWD | (4 << 3), ipv4(17, "203.0.113.9", PUBLIC, udp(4000, 9999))),
    "pf_tcp_reply": (PF_REV | (4 << 3), ipv4(6, "10.8.0.2", "203.0.113.2", tcp(80, 1234, 0x12))),
    "pf_error_from_host": (PF_REV | (4 << 3), error_about("10.8.0.2", "203.0.113.2",
                                                         ipv4(6, "203.0.113.2", "10.8.0.2", tcp(1234, 80)))),
    "pf_error_from_client": (PF_FWD, error_about("203.0.113.2", PUBLIC,
                                                 ipv4(6, PUBLIC, "203.0.113.2", tcp(8080, 1234, 0x12)))),
    "short": (SNAT_FWD, b"\x45\x00"),
    "ipv6": (SNAT_FWD, bytes([0x60]) + bytes(47)),
}

os.makedirs(OUT, exist_ok=True)
for name, (mode, packet) in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([mode]) + packet)
