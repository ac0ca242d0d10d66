#!/usr/bin/env python3
"""Writes the seed corpus of the zebra fuzz target from the daemon double's messages
(tests/integration/zebrapeer.py). The first byte of an input says how many 16-byte units
go to the first of two connections; the rest goes to the second."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import zebrapeer as z  # noqa: E402

OUT = os.path.join(HERE, "corpus", "zebra")


def split(first, second=b""):
    """Both streams; the first padded to whole units with one message the server ignores."""
    pad = (-len(first)) % 16
    if pad:
        if pad < 8:
            pad += 16
        first += z.message(16, bytes(pad - 8))
    assert len(first) % 16 == 0 and len(first) // 16 < 256
    return bytes([len(first) // 16]) + first + second


def greet(route_type):
    return z.hello(route_type) + z.request(z.INTERFACE_ADD) + z.request(z.ROUTER_ID_ADD)


OSPF_ROUTES = (z.route_add(z.OSPF, "10.2.0.0/16", "192.0.2.1", 12, 110, 20) +
               z.route_add(z.OSPF, "10.3.0.0/24", "192.0.2.1", 2, 110, 30) +
               z.route_add(z.OSPF, "fd00:1::/48", "fe80::1", 2, 110, 5))
BGP_ROUTES = z.route_add(z.BGP, "10.9.0.0/16", "192.0.2.9", None, 20, 0)

SEEDS = {
    "announce": split(greet(z.OSPF)),
    "redistribution": split(greet(z.OSPF) + OSPF_ROUTES + z.redistribute(z.REDISTRIBUTE_ADD, z.BGP),
                            greet(z.BGP) + BGP_ROUTES + z.redistribute(z.REDISTRIBUTE_ADD, z.OSPF) +
                            z.redistribute(z.REDISTRIBUTE_ADD, z.CORVALIN) +
                            z.route_delete(z.BGP, "10.9.0.0/16") + z.redistribute(z.REDISTRIBUTE_DELETE, z.OSPF)),
    "deletes": split(greet(z.OSPF) + OSPF_ROUTES + z.route_delete(z.OSPF, "10.2.0.0/16") +
                     z.route_delete(z.OSPF, "fd00:1::/48") + z.route_delete(z.OSPF, "10.3.0.0/24")),
    "duplicate": split(greet(z.OSPF) + OSPF_ROUTES, greet(z.OSPF) + OSPF_ROUTES),
    "rehello": split(greet(z.OSPF) + OSPF_ROUTES + z.hello(z.BGP)),
    "defaultroute": split(greet(z.OSPF) + z.route_add(z.OSPF, "0.0.0.0/0", "192.0.2.1", 2, 110, 1) +
                          z.route_delete(z.OSPF, "0.0.0.0/0")),
    "frr": split(greet(z.BGP), bytes.fromhex("000f fe06 0000 0000 0017 0600 0000 00".replace(" ", ""))),
    "longlength": split(greet(z.OSPF), z.message(z.HELLO, bytes([4]), length=5000)),
    "shortlength": split(greet(z.OSPF) + z.message(z.INTERFACE_ADD, length=3) + z.message(z.HELLO, length=8)),
    "cutroute": split(greet(z.OSPF) + z.route_add(z.OSPF, "10.5.0.0/16", "192.0.2.1", 2, 110, 20)[:-3]),
    "longprefix": split(greet(z.OSPF) +
                        z.route_add(z.OSPF, "10.5.0.0/16", "192.0.2.1", 2, 110, 20)[:13] + bytes([33]) +
                        z.route_add(z.OSPF, "10.5.0.0/16", "192.0.2.1", 2, 110, 20)[14:]),
    "manyhops": split(greet(z.OSPF) + z.route_add(z.OSPF, "10.5.0.0/16", "192.0.2.1", 2, 110, 20)[:16] +
                      bytes([200]) + z.route_add(z.OSPF, "10.5.0.0/16", "192.0.2.1", 2, 110, 20)[17:]),
    "halfheader": split(greet(z.OSPF), greet(z.BGP) + z.hello(z.BGP)[:4]),
    "nohello": split(OSPF_ROUTES + z.request(z.INTERFACE_ADD)),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
