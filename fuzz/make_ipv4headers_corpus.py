#!/usr/bin/env python3
"""Writes the small corpus of the ipv4headers fuzz target: one byte choosing
the flow's protocol (0 TCP, 1 UDP, 2 ICMP), then compressed headers with the
bytes that follow them."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = {
    "tcp_worked": bytes([0, 0xA2, 0x05, 0x01, 0x00]) + b"p" * 20,
    "tcp_all_fields": bytes([0, 0xFA, 0xF8, 0x10, 0x85, 0x02, 0x01, 0x20, 0x81, 0x80, 0x80, 0x80, 0x01, 0x64,
                             0x18, 0x10]) + bytes(12) + b"x" * 10,
    "tcp_urgent_mode0": bytes([0, 0x08, 0x10, 0, 0]),
    "udp_lengths": bytes([1, 0x91, 0x14, 0, 0]) + b"u" * 20,
    "udp_wrong_mode": bytes([1, 0x02, 0x05, 0, 0]),
    "icmp_ttl": bytes([2, 0x40, 0x20, 0, 0]) + b"i" * 8,
    "mode3": bytes([0, 0x03, 0, 0, 0]),
    "cut_delta": bytes([0, 0x12, 0x05, 0xFF]),
    "long_delta": bytes([1, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0x01]),
}
folder = os.path.join(HERE, "corpus", "ipv4headers")
os.makedirs(folder, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
