#!/usr/bin/env python3
"""Writes the index-edge seeds of the aclrules fuzz target (the older seeds
stay as they are): networks nested around the first packet's source from /0
to /32 and /128, one network under several VLANs and sides, networks one
bit beside the source, askers that do not know the VLAN, and a larger drawn
set with many packets."""
import os
import random
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "aclrules")

DENY, LAN, VPN, IPV6, AROUND, FLIP = 1, 2, 4, 8, 16, 32
ANY_VLAN = -1
UNKNOWN = 0x80


def v4(text):
    return bytes(12) + bytes(int(p) for p in text.split("."))


def v6(words):
    return struct.pack(">8H", *words)


def rule(flags, prefix, vlan=ANY_VLAN, address=bytes(16)):
    return bytes([flags, prefix]) + struct.pack("<h", vlan) + address


def packet(source, vlan=0, lan=True, protocol=6, port=1):
    return bytes([protocol, port]) + source + bytes([vlan, 1 if lan else 0, 0])


def seed(rules, packets):
    return bytes([len(rules)]) + b"".join(rules) + b"".join(packets)


SOURCE4 = v4("10.1.2.3")
SOURCE6 = v6([0x2001, 0xDB8, 0, 0, 0, 0, 0, 1])
BIT31 = bytes([127]) + bytes(15)  # flips the last bit

SEEDS = {
    # Allow /0, /8 and /32 around the source, deny the /24 in VLAN 5 only.
    "nested": seed(
        [rule(AROUND | LAN, 0), rule(AROUND | VPN, 8), rule(AROUND | LAN | VPN, 32, 3),
         rule(AROUND | DENY | LAN | VPN, 24, 5)],
        [packet(SOURCE4), packet(SOURCE4, 5), packet(SOURCE4, 3, False), packet(SOURCE4, UNKNOWN),
         packet(v4("10.9.9.9"), 0, False), packet(v4("11.1.2.3"), 0, False), packet(SOURCE4, 0, True, 17, 2)]),
    # One /24 under VLAN 3 (LAN), VLAN 5 (VPN), every VLAN (neither side), a /32 deny in VLAN 3;
    # the /16 around it in VLAN 0 only (untagged is a VLAN of its own, not "any").
    "vlanvscidr": seed(
        [rule(AROUND | LAN, 24, 3), rule(AROUND | VPN, 24, 5), rule(AROUND, 24),
         rule(AROUND | DENY | LAN, 32, 3), rule(AROUND | LAN, 16, 0)],
        [packet(SOURCE4, 3), packet(v4("10.1.2.4"), 3), packet(v4("10.1.2.4"), 5, False),
         packet(v4("10.1.2.4"), 5), packet(v4("10.1.2.4"), 0), packet(SOURCE4, UNKNOWN),
         packet(v4("10.1.2.4"), UNKNOWN, False), packet(v4("10.1.9.9"), 1), packet(v4("10.1.9.9"), 0)]),
    # ::/0 for the VPN, the /128 for the LAN, the /127 holding it denied, 0.0.0.0/0 for IPv4.
    "ipv6edges": seed(
        [rule(AROUND | IPV6 | VPN, 0), rule(AROUND | IPV6 | LAN, 128),
         rule(AROUND | FLIP | IPV6 | DENY | LAN | VPN, 127, ANY_VLAN, BIT31), rule(LAN | VPN, 0)],
        [packet(SOURCE6), packet(SOURCE6, 0, False), packet(v6([0x2001, 0xDB8, 0, 0, 0, 0, 0, 0])),
         packet(v6([0, 0, 0, 0, 0, 0, 0, 1]), 0, False), packet(v4("192.0.2.1")),
         packet(v6([0, 0, 0, 0, 0, 0xFFFF, 0x0A01, 0x0203]))]),
    # /32 and /31 one bit beside the source: the source's neighbour only.
    "beside": seed(
        [rule(AROUND | FLIP | LAN | VPN, 32, ANY_VLAN, BIT31), rule(AROUND | FLIP | LAN | VPN, 31, ANY_VLAN, BIT31),
         rule(AROUND | FLIP | DENY | VPN, 32, ANY_VLAN, bytes([126]) + bytes(15))],
        [packet(SOURCE4), packet(v4("10.1.2.2")), packet(v4("10.1.2.2"), 0, False), packet(v4("10.1.2.1"))]),
}

# Many rules around one source at every prefix, VLANs and sides drawn, and
# packets around it.
draw = random.Random(49)
rules = []
for _ in range(32):
    flags = AROUND | draw.choice([0, LAN, VPN, LAN | VPN]) | draw.choice([0, 0, DENY])
    if draw.random() < 0.3:
        flags |= FLIP
    rules.append(rule(flags, draw.randrange(33), draw.choice([ANY_VLAN, ANY_VLAN, 0, 1, 2]),
                      bytes([96 + draw.randrange(32)]) + bytes(15)))
packets = []
for _ in range(24):
    source = bytearray(SOURCE4)
    if draw.random() < 0.5:
        source[12 + draw.randrange(4)] ^= 1 << draw.randrange(8)
    packets.append(packet(bytes(source), draw.choice([0, 1, 2, UNKNOWN]), draw.random() < 0.5))
SEEDS["drawn"] = seed(rules, packets)

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
