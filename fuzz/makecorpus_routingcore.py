#!/usr/bin/env python3
"""Writes the small seed corpora of the routing core's fuzz targets:
python3 fuzz/makecorpus_routingcore.py (from the repository root)."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def ipv4(proto, l4, total=None, frag=0, ihl=5):
    total = total if total is not None else 20 + len(l4)
    hdr = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, 1, frag, 64, proto, 0,
                      bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    return hdr + l4


def ipv6(nxt, rest):
    src = bytes(15) + b"\x01"
    dst = bytes(15) + b"\x02"
    return struct.pack("!IHBB", 0x60000000, len(rest), nxt, 64) + src + dst + rest


def tcp(sport=1234, dport=80, flags=0x10, opts=b""):
    doff = 5 + (len(opts) + 3) // 4
    opts = opts + bytes(-len(opts) % 4)
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, doff << 4, flags, 1000, 0, 0) + opts


def udp(sport=5353, dport=53, payload=b""):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def icmp(t=8, c=0, ident=0x0102):
    return struct.pack("!BBHHH", t, c, 0, ident, 1)


def tunnel(flags, fields, payload=b""):
    hdr = struct.pack("<HH", len(payload), flags) + fields
    return hdr + bytes(-len(hdr) % 4) + payload


PACKETS = {
    "v4_tcp": ipv4(6, tcp()),
    "v4_tcp_syn_mss": ipv4(6, tcp(flags=0x02, opts=b"\x02\x04\x05\xb4")),
    "v4_tcp_bad_option": ipv4(6, tcp(opts=b"\x63\x04\x00\x00")),
    "v4_udp": ipv4(17, udp(payload=b"abcd")),
    "v4_icmp": ipv4(1, icmp()),
    "v4_later_fragment": ipv4(6, bytes(8), frag=4),
    "v4_total_below_header": ipv4(17, udp(), total=12),
    "v4_ihl_15": ipv4(17, bytes(48), ihl=15),
    "v6_tcp": ipv6(6, tcp()),
    "v6_hop_by_hop_udp": ipv6(0, bytes([17, 0]) + bytes(6) + udp()),
    "v6_auth_udp": ipv6(51, bytes([17, 4]) + bytes(22) + udp()),
    "v6_later_fragment": ipv6(44, bytes([6, 0, 0, 0x10, 0, 0, 0, 1]) + bytes(16)),
    "v6_cut_extension": ipv6(0, bytes([6, 0, 0])),
    "v6_icmpv6": ipv6(58, bytes([128, 0, 0, 0, 0, 7, 0, 1])),
    "version5": bytes([0x50]) + bytes(39),
    "short": bytes([0x45, 0, 0]),
}

TUNNEL = {
    "plain": tunnel(0, b"", b"\x45" + bytes(3)),
    "flow_seq_slice": tunnel(0x3040, struct.pack("<IIB", 7, 9, 0x31)),
    "segment_message": tunnel(0x0A00, struct.pack("<HBB", 12, 10, 1)),
    "all_flags": tunnel(0xFFFF, bytes(28)),
    "pad_only": tunnel(0x0080, b"\x00"),
    "compressed": tunnel(0x6004, struct.pack("<IBBH", 1, 0x12, 0, 1400)),
    "truncated": struct.pack("<HH", 4, 0xF000),
}


def write(target, items, prefix=b""):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in items.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(prefix + data)


write("ipchecks", PACKETS)
# packetparsing inputs start with the option byte (see fuzz/packetparsing.cpp).
write("packetparsing", PACKETS, b"\x00")
write("packetparsing", {"grow_" + k: PACKETS[k][:24] for k in ("v4_tcp", "v6_tcp", "v4_udp")}, b"\x04")
write("packetparsing", {"unpad_" + k: PACKETS[k] + bytes(3) for k in ("v4_udp", "v6_icmpv6", "v4_total_below_header")},
      b"\x18")
write("packetparsing", {"control": bytes(8)}, b"\x01")
write("packetparsing", {"message": bytes(12)}, b"\x02")
write("tunnelheader", TUNNEL)


# ipfragments inputs: MTU (16 bits), then per fragment a clock step byte
# (x 8 ms) and a 16-bit length (see fuzz/ipfragments.cpp).
def fragments(mtu, pieces):
    out = struct.pack("!H", mtu)
    for step, data in pieces:
        out += struct.pack("!BH", step, len(data)) + data
    return out


def piece(offset, length, more, ident=1, ihl=5):
    payload = bytes((offset + i) & 0xFF for i in range(length))
    frag = (0x2000 if more else 0) | offset // 8
    hdr = ipv4(17, b"", total=ihl * 4 + length, frag=frag, ihl=ihl)
    hdr = hdr[:4] + struct.pack("!H", ident) + hdr[6:] + bytes(ihl * 4 - 20)
    return hdr + payload


write("ipfragments", {
    "two_in_order": fragments(1500, [(0, piece(0, 1480, True)), (1, piece(1480, 1500, False))]),
    "reversed": fragments(576, [(0, piece(1480, 1500, False)), (1, piece(0, 1480, True))]),
    "overlap_duplicate": fragments(1000, [(0, piece(0, 800, True)), (0, piece(400, 800, True)),
                                          (0, piece(400, 800, True)), (0, piece(1200, 8, False))]),
    "oversized": fragments(1500, [(0, piece(0, 16, True)), (0, piece(32760, 16, False))]),
    "expiry": fragments(68, [(0, piece(0, 16, True, 2)), (200, piece(16, 16, False, 3))]),
    "options_first": fragments(28, [(0, piece(8, 8, False, 4)), (0, piece(0, 8, True, 4, ihl=6))]),
    "lying_total": fragments(1500, [(0, piece(0, 64, True)[:40])]),
    "short": struct.pack("!HBH", 1500, 0, 3) + b"\x45\x00\x00",
})


# lanreceive inputs: an option byte (ring in bits 0-1, route filter 4,
# capture 8, tun route result in bits 4-5), then the frame (see
# fuzz/lanreceive.cpp).
def ether(ethertype, payload, vlan=None):
    head = bytes([2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9])
    if vlan is not None:
        head += struct.pack("!HH", 0x8100, vlan)
    return head + struct.pack("!H", ethertype) + payload


def arp(op):
    return struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, op, bytes(6), bytes([10, 0, 0, 7]), bytes(6), bytes(4))


write("lanreceive", {
    "lan_v4_udp": b"\x08" + ether(0x0800, PACKETS["v4_udp"]),
    "lan_v4_tagged": b"\x0c" + ether(0x0800, PACKETS["v4_tcp"], 7),
    "lan_v6": b"\x08" + ether(0x86DD, PACKETS["v6_tcp"]),
    "lan_v4_fragment": b"\x00" + ether(0x0800, ipv4(17, bytes(24), frag=0x2000)),
    "lan_arp_reply": b"\x00" + ether(0x0806, arp(2)),
    "lan_arp_tagged_short": b"\x00" + ether(0x0806, arp(2)[:20], 4),
    "lan_other": b"\x00" + ether(0x88CC, bytes(30)),
    "lan_runt": b"\x00" + bytes(10),
    "tun0_v4": b"\x01" + PACKETS["v4_udp"],
    "tun0_v6": b"\x11" + PACKETS["v6_tcp"],
    "tun1_tcp": b"\x02" + PACKETS["v4_tcp"],
})


# laningress inputs: an option byte (VLAN in bits 0-1, tunnel connected 4,
# route-back 8, all VLANs to segment 0 16, twice 32, back from the tunnel
# too 64, from tun0 instead of the LAN 128), then the IP packet
# (see fuzz/laningress.cpp). The LAN is 10.0.0.0/24 with VLANs 12 and 13.
def ipv4_between(proto, l4, src, dst, ttl=64, total=None):
    total = total if total is not None else 20 + len(l4)
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 7, 0, ttl, proto, 0, bytes(src), bytes(dst))
    return hdr + l4


LAN_HOST, OWN, REMOTE = [10, 0, 0, 5], [10, 0, 0, 1], [10, 1, 2, 3]
write("laningress", {
    "to_tunnel": b"\x04" + ipv4_between(17, udp(4000, 53), LAN_HOST, REMOTE),
    "to_tunnel_twice_tcp": b"\x24" + ipv4_between(6, tcp(40000, 443, 0x02), LAN_HOST, REMOTE),
    "ping_own": b"\x04" + ipv4_between(1, icmp(), LAN_HOST, OWN),
    "dhcp_broadcast": b"\x04" + ipv4_between(17, udp(68, 67), [0, 0, 0, 0], [255, 255, 255, 255]),
    "ttl_one": b"\x04" + ipv4_between(17, udp(4000, 53), LAN_HOST, REMOTE, ttl=1),
    "ttl_one_time_exceeded": b"\x04" + ipv4_between(1, icmp(11, 0), LAN_HOST, REMOTE, ttl=1),
    "not_connected": b"\x00" + ipv4_between(17, udp(4000, 53), LAN_HOST, REMOTE),
    "route_back_vlan12": b"\x01" + ipv4_between(17, udp(4000, 53), [10, 12, 0, 5], [10, 13, 0, 7]),
    "route_back_allowed": b"\x09" + ipv4_between(17, udp(4000, 53), [10, 12, 0, 5], [10, 13, 0, 7]),
    "vlan77_to_lan": b"\x03" + ipv4_between(17, udp(4000, 53), [10, 77, 0, 5], [10, 0, 0, 7]),
    "segment0_to_vlan13": b"\x14" + ipv4_between(17, udp(1, 2), [10, 9, 9, 9], [10, 13, 0, 7]),
    "oversized_to_lan": b"\x0c" + ipv4_between(17, udp(9, 9, bytes(1972)), [10, 12, 0, 5], [10, 0, 0, 7]),
    "v6_hop_one": b"\x04" + bytes([0x60, 0, 0, 0, 0, 8, 17, 1]) + bytes(15) + b"\x05" + bytes(15) + b"\x07" + udp(1, 2),
    "v6_to_tunnel": b"\x04" + ipv6(17, udp(1, 2)),
    "tunnel_to_lan_host": b"\x44" + ipv4_between(17, udp(53, 4000), REMOTE, LAN_HOST),
    "tunnel_to_router": b"\x44" + ipv4_between(1, icmp(8, 0), REMOTE, OWN),
    "tun0_to_lan_host": b"\x84" + ipv4_between(17, udp(5353, 9000), [100, 64, 0, 1], LAN_HOST),
    "tun0_to_tunnel": b"\x84" + ipv4_between(17, udp(5353, 53), [100, 64, 0, 1], REMOTE),
})
