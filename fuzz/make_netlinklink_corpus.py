#!/usr/bin/env python3
"""Writes the seeds of the netlinklink fuzz target that drive watched ports:
four answer bytes (bit 0 the query fails, bit 1 link up, bits 2-3 speed
class, bit 4 full duplex), then netlink new-link messages for the interface
indexes 1 and 2 (watched), 3 (not watched) and others, an end-of-dump message
and cut ones."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "netlinklink")

NEWLINK, DONE = 16, 3


def message(kind, body=b""):
    length = 16 + len(body)
    padded = body + b"\x00" * ((4 - length % 4) % 4)
    return struct.pack("<IHHII", length, kind, 0, 1, 0) + padded


def link(index, flags=0):
    return message(NEWLINK, struct.pack("<BBHiII", 0, 0, 1, index, flags, 0))


def answers(*values):
    return bytes(values)


UP_FULL_GIGABIT = 0x02 | (2 << 2) | 0x10
UP_HALF_FAST = 0x02 | (1 << 2)
DOWN = 0x00
FAILS = 0x01

SEEDS = {
    "ports_come_up": answers(UP_FULL_GIGABIT, UP_FULL_GIGABIT, UP_HALF_FAST, UP_HALF_FAST) + link(1) + link(2),
    "ports_go_down": answers(UP_FULL_GIGABIT, UP_FULL_GIGABIT, DOWN, DOWN) + link(1) + link(1) + link(2),
    "speed_changes": answers(UP_FULL_GIGABIT, 0x02 | (3 << 2) | 0x10, UP_HALF_FAST, 0x02) + link(1) * 3,
    "queries_fail": answers(FAILS, FAILS, 0x03, 0x13) + link(1) + link(2) + link(3),
    "unwatched_and_unknown": answers(UP_FULL_GIGABIT, 0, 0, 0) + link(3) + link(77) + link(-1),
    "done_stops": answers(UP_FULL_GIGABIT, 0, 0, 0) + link(1) + message(DONE) + link(2),
    "cut_after_one": answers(UP_FULL_GIGABIT, UP_FULL_GIGABIT, 0, 0) + link(1) + link(2)[:20],
    "short_link_body": answers(UP_FULL_GIGABIT, 0, 0, 0) + message(NEWLINK, b"\x00" * 8) + link(1),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
