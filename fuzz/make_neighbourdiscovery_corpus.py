#!/usr/bin/env python3
"""Writes the small corpus of the neighbourdiscovery fuzz target: one option
byte (bit 0 VLAN 12, bit 1 run the tick), then an IPv6 packet carrying an
ICMPv6 message, checksums set."""
import ipaddress
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def v6(text):
    return ipaddress.IPv6Address(text).packed


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def packet(src, dst, message, hop=255, fix=True):
    message = bytearray(message)
    if fix and len(message) >= 4:
        message[2:4] = b"\0\0"
        pseudo = v6(src) + v6(dst) + struct.pack("!I3xB", len(message), 58)
        message[2:4] = struct.pack("!H", checksum(pseudo + bytes(message)))
    header = struct.pack("!IHBB", 0x60000000, len(message), 58, hop) + v6(src) + v6(dst)
    return header + bytes(message)


MAC = bytes([2, 0, 0x5E, 0, 0, 5])
ns_own = bytes([135, 0, 0, 0, 0, 0, 0, 0]) + v6("2001:db8::1") + bytes([1, 1]) + MAC
ns_other = bytes([135, 0, 0, 0, 0, 0, 0, 0]) + v6("2001:db8::9") + bytes([1, 1]) + MAC
na = bytes([136, 0, 0, 0, 0x60, 0, 0, 0]) + v6("2001:db8::fe") + bytes([2, 1]) + MAC
na_two_options = bytes([136, 0, 0, 0, 0x60, 0, 0, 0]) + v6("2001:db8::5") + bytes([14, 1]) + bytes(6) + \
    bytes([2, 1]) + MAC
na_zero_option = bytes([136, 0, 0, 0, 0x60, 0, 0, 0]) + v6("2001:db8::5") + bytes([2, 0]) + MAC
rs = bytes([133, 0, 0, 0, 0, 0, 0, 0, 1, 1]) + MAC
CASES = {
    "ns_own": bytes([0]) + packet("2001:db8::5", "ff02::1:ff00:1", ns_own),
    "ns_other": bytes([0]) + packet("2001:db8::5", "ff02::1:ff00:9", ns_other),
    "ns_dad": bytes([0]) + packet("::", "ff02::1:ff00:1", ns_own[:24]),
    "ns_vlan12": bytes([1]) + packet("2001:db8:c::5", "ff02::1:ff00:1",
                                     bytes([135, 0, 0, 0, 0, 0, 0, 0]) + v6("2001:db8:c::1") + bytes([1, 1]) + MAC),
    "na_router_tick": bytes([2]) + packet("2001:db8::fe", "2001:db8::1", na),
    "na_two_options": bytes([0]) + packet("2001:db8::5", "2001:db8::1", na_two_options),
    "na_zero_option": bytes([0]) + packet("2001:db8::5", "2001:db8::1", na_zero_option),
    "rs": bytes([0]) + packet("fe80::5", "ff02::2", rs),
    "rs_short": bytes([0]) + packet("fe80::5", "ff02::2", rs[:12]),
    "hop_254": bytes([0]) + packet("2001:db8::5", "ff02::1:ff00:1", ns_own, hop=254),
    "bad_checksum": bytes([0]) + packet("2001:db8::5", "ff02::1:ff00:1", ns_own, fix=False),
    "echo": bytes([0]) + packet("2001:db8::5", "2001:db8::1", bytes([128, 0, 0, 0, 0, 1, 0, 1])),
    "empty_message": bytes([3]) + packet("2001:db8::5", "2001:db8::1", b""),
}
folder = os.path.join(HERE, "corpus", "neighbourdiscovery")
os.makedirs(folder, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
