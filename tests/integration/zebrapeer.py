#!/usr/bin/env python3
"""A routing daemon double that speaks zebra protocol version 3 to the appliance's zebra
server, written from the wire format: 8-byte header (big-endian length, marker 255,
version 3, VRF id, big-endian command), big-endian fields, addresses in network order.
Every message it receives is checked field by field against its layout; anything else
(an unknown command, a wrong fixed field, a length that does not match) fails the run.

  zebrapeer.py [--host4 127.0.0.1] [--host6 ::1] [--port 2600] [--eth0 ADDRESS] SCENARIO...

Scenarios: announce, kernel, redistribution, frr, badinput, hold. Each prints "OK <scenario>" when it
passed; the first failure ends the run with status 1 and says what was wrong.

The message builders are also what fuzz/make_zebra_corpus.py writes the fuzz corpus from.
"""
import argparse
import ipaddress
import json
import socket
import struct
import subprocess
import sys
import time

MARKER = 255
VERSION = 3

INTERFACE_ADD, INTERFACE_DELETE = 1, 2
ADDRESS_ADD, ADDRESS_DELETE = 3, 4
IPV4_ROUTE_ADD, IPV4_ROUTE_DELETE = 7, 8
IPV6_ROUTE_ADD, IPV6_ROUTE_DELETE = 9, 10
REDISTRIBUTE_ADD, REDISTRIBUTE_DELETE = 11, 12
ROUTER_ID_ADD, ROUTER_ID_DELETE, ROUTER_ID_UPDATE = 20, 21, 22
HELLO = 23

CORVALIN, OSPF, OSPF6, BGP = 3, 6, 7, 9

NEXT_HOP, DISTANCE, METRIC = 0x01, 0x04, 0x08
HOP_IFINDEX, HOP_IFNAME, HOP_IPV4, HOP_IPV4_IFINDEX, HOP_IPV6 = 1, 2, 3, 4, 6


class PeerError(Exception):
    pass


def check(condition, what):
    if not condition:
        raise PeerError(what)


# Messages a daemon sends.

def message(command, body=b"", marker=MARKER, version=VERSION, vrf=0, length=None):
    size = 8 + len(body) if length is None else length
    return struct.pack(">HBBHH", size, marker, version, vrf, command) + body


def hello(route_type):
    return message(HELLO, bytes([route_type]))


def request(command):
    return message(command)


def redistribute(command, route_type):
    return message(command, bytes([route_type]))


def prefix_bytes(network, length):
    return network.packed[:(length + 7) // 8]


def route_add(route_type, prefix, gateway=None, ifindex=None, distance=None, metric=None, safi=1):
    """A route add as ospfd or bgpd sends it: next hops (an IPv4 gateway with the interface
    index, or an IPv6 gateway and the interface index), distance and metric when given."""
    net = ipaddress.ip_network(prefix, strict=False)
    v6 = net.version == 6
    flags = 0
    hops = b""
    count = 0
    if gateway is not None or ifindex is not None:
        flags |= NEXT_HOP
        gw = ipaddress.ip_address(gateway) if gateway is not None else None
        if not v6 and gw is not None and ifindex is not None:
            hops += bytes([HOP_IPV4_IFINDEX]) + gw.packed + struct.pack(">I", ifindex)
            count = 1
        else:
            if gw is not None:
                hops += bytes([HOP_IPV6 if v6 else HOP_IPV4]) + gw.packed
                count += 1
            if ifindex is not None:
                hops += bytes([HOP_IFINDEX]) + struct.pack(">I", ifindex)
                count += 1
        hops = bytes([count]) + hops
    tail = b""
    if distance is not None:
        flags |= DISTANCE
        tail += bytes([distance])
    if metric is not None:
        flags |= METRIC
        tail += struct.pack(">I", metric)
    body = struct.pack(">BBBHB", route_type, 0, flags, safi, net.prefixlen)
    body += prefix_bytes(net.network_address, net.prefixlen) + hops + tail
    return message(IPV6_ROUTE_ADD if v6 else IPV4_ROUTE_ADD, body)


def route_delete(route_type, prefix, safi=1):
    net = ipaddress.ip_network(prefix, strict=False)
    body = struct.pack(">BBBHB", route_type, 0, 0, safi, net.prefixlen)
    body += prefix_bytes(net.network_address, net.prefixlen)
    return message(IPV6_ROUTE_DELETE if net.version == 6 else IPV4_ROUTE_DELETE, body)


# Messages the appliance sends, each checked against its layout.

def parse_interface(body):
    check(len(body) == 64, f"interface message of {len(body)} bytes")
    name, index, status, flags, metric, mtu, mtu6, bandwidth, link, hwlen = struct.unpack(
        ">20sIBQIIIIII", body[:57])
    hw, params = body[57:63], body[63]
    check(status == 5, f"interface status {status}")
    check(flags == 0x11043, f"interface flags {flags:#x}")
    check(metric == 0 and bandwidth == 0, "interface metric or bandwidth not 0")
    check(mtu == mtu6, f"MTU {mtu} and IPv6 MTU {mtu6} differ")
    check(link == 1 and hwlen == 6, "link-layer type or hardware address length")
    check(params == 0, "link parameters present")
    text = name.rstrip(b"\0")
    check(b"\0" not in text and name[len(text):] == b"\0" * (20 - len(text)), "name not zero-padded")
    return {"name": text.decode(), "index": index, "mtu": mtu, "mac": hw.hex(":")}


def parse_address(body):
    check(len(body) >= 6, "short address message")
    index, flags, family = struct.unpack(">IBB", body[:6])
    check(flags == 0, f"address flags {flags}")
    check(family in (2, 10), f"address family {family}")
    width = 4 if family == 2 else 16
    check(len(body) == 6 + 2 * width + 1, f"address message of {len(body)} bytes for family {family}")
    address = ipaddress.ip_address(body[6:6 + width])
    plen = body[6 + width]
    destination = ipaddress.ip_address(body[7 + width:])
    return {"index": index, "address": address, "prefixlen": plen, "destination": destination}


def parse_route(command, body):
    v6 = command in (IPV6_ROUTE_ADD, IPV6_ROUTE_DELETE)
    add = command in (IPV4_ROUTE_ADD, IPV6_ROUTE_ADD)
    width = 16 if v6 else 4
    check(len(body) >= 4, "short route message")
    route_type, zflags, mflags, plen = body[:4]
    check(plen <= width * 8, f"prefix length {plen}")
    count = (plen + 7) // 8
    network = ipaddress.ip_address(body[4:4 + count] + bytes(width - count))
    at = 4 + count
    check(len(body) >= at + 1 + width + 5, "route message too short for its next hop")
    hops = body[at]
    gateway = ipaddress.ip_address(body[at + 1:at + 1 + width])
    at += 1 + width
    indexes, ifindex = struct.unpack(">BI", body[at:at + 5])
    at += 5
    check(hops == 1 and indexes == 1, "next-hop or interface index count not 1")
    route = {"type": route_type, "prefix": f"{network}/{plen}", "gateway": str(gateway), "ifindex": ifindex}
    if add:
        check(mflags == (0x0F if v6 else 0x1F), f"route add message flags {mflags:#x}")
        check(len(body) == at + 5 + (0 if v6 else 4), f"route add of {len(body)} bytes")
        route["distance"], route["metric"] = struct.unpack(">BI", body[at:at + 5])
        if not v6:
            check(body[at + 5:] == bytes(4), "trailing value not 0")
        route["flags"] = zflags
    else:
        check(zflags == 16 and mflags == 3, f"route delete flags {zflags} {mflags}")
        check(ifindex == 2, f"route delete interface index {ifindex}")
        check(len(body) == at, f"route delete of {len(body)} bytes")
    return route


def parse_router_id(body):
    check(len(body) == 6 and body[0] == 2 and body[5] == 32, f"router id message {body.hex()}")
    return str(ipaddress.ip_address(body[1:5]))


class Peer:
    """One daemon's connection."""

    def __init__(self, name, host, port, timeout=10):
        self.name = name
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock.connect((host, port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.pending = b""
        self.received = []

    def send(self, data):
        self.sock.sendall(data)

    def _read(self, count, deadline):
        while len(self.pending) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                raise EOFError(f"{self.name}: the appliance closed the connection")
            self.pending += data
        out, self.pending = self.pending[:count], self.pending[count:]
        return out

    def next_message(self, timeout):
        """The next message, checked, as (command, parsed); None after timeout seconds."""
        deadline = time.monotonic() + timeout
        if len(self.pending) < 8 and not self._wait_header(deadline):
            return None
        length, marker, version, vrf, command = struct.unpack(">HBBHH", self.pending[:8])
        check(marker == MARKER and version == VERSION and vrf == 0,
              f"{self.name}: header {self.pending[:8].hex()}")
        check(length >= 8, f"{self.name}: length {length}")
        data = self._read(length, time.monotonic() + 5)
        check(data is not None, f"{self.name}: message cut short")
        body = data[8:]
        if command in (INTERFACE_ADD, INTERFACE_DELETE):
            parsed = parse_interface(body)
        elif command in (ADDRESS_ADD, ADDRESS_DELETE):
            parsed = parse_address(body)
        elif command in (IPV4_ROUTE_ADD, IPV4_ROUTE_DELETE, IPV6_ROUTE_ADD, IPV6_ROUTE_DELETE):
            parsed = parse_route(command, body)
        elif command == ROUTER_ID_UPDATE:
            parsed = parse_router_id(body)
        else:
            raise PeerError(f"{self.name}: unexpected command {command}")
        self.received.append((command, parsed))
        return command, parsed

    def _wait_header(self, deadline):
        data = self._read(8, deadline)
        if data is None:
            return False
        self.pending = data + self.pending
        return True

    def collect(self, done, timeout=10, what="messages"):
        """Reads messages until done(list of (command, parsed)) holds."""
        got = []
        deadline = time.monotonic() + timeout
        while not done(got):
            left = deadline - time.monotonic()
            check(left > 0, f"{self.name}: no {what} within {timeout}s; got {got}")
            item = self.next_message(left)
            if item is not None:
                got.append(item)
        return got

    def quiet(self, seconds=0.3):
        """Nothing arrives for a while."""
        item = self.next_message(seconds)
        check(item is None, f"{self.name}: unexpected {item}")

    def closed(self, timeout=5):
        """True when the appliance ends the connection within timeout seconds."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
                try:
                    data = self.sock.recv(65536)
                except socket.timeout:
                    return False
                if not data:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        return False

    def close(self):
        self.sock.close()


def routes(messages, command):
    return sorted(parsed["prefix"] for cmd, parsed in messages if cmd == command)


def register(name, host, port, route_type):
    """A daemon that said hello and asked for the interfaces and the router id, with its
    announcement read: (peer, interfaces by name, addresses, router id)."""
    peer = Peer(name, host, port)
    peer.send(hello(route_type) + request(INTERFACE_ADD) + request(ROUTER_ID_ADD))
    got = peer.collect(lambda m: any(cmd == ROUTER_ID_UPDATE for cmd, _ in m), what="announcement")
    interfaces = {p["name"]: p for cmd, p in got if cmd == INTERFACE_ADD}
    addresses = [p for cmd, p in got if cmd == ADDRESS_ADD]
    router_id = [p for cmd, p in got if cmd == ROUTER_ID_UPDATE][0]
    return peer, interfaces, addresses, router_id


def still_answers(peer):
    """The connection works: a router id delete and add bring the router id again."""
    peer.send(request(ROUTER_ID_DELETE) + request(ROUTER_ID_ADD))
    peer.collect(lambda m: any(cmd == ROUTER_ID_UPDATE for cmd, _ in m), what="router id")


def scenario_announce(args):
    ospf, interfaces, addresses, router_id = register("ospfd", args.host4, args.port, OSPF)
    check(list(interfaces)[:2] == ["eth0", "tun0"], f"interfaces {list(interfaces)}")
    tun0 = interfaces["tun0"]
    by_index = {}
    for a in addresses:
        by_index.setdefault(a["index"], []).append(a)
    tun0_addresses = by_index.get(tun0["index"], [])
    v4 = [a for a in tun0_addresses if a["address"].version == 4]
    v6 = [a for a in tun0_addresses if a["address"].version == 6]
    check(len(v4) == 1 and v4[0]["destination"] == v4[0]["address"] + 1, f"tun0 IPv4 {v4}")
    check(len(v6) == 1 and v6[0]["prefixlen"] == 112 and v6[0]["destination"] == v6[0]["address"] + 1,
          f"tun0 IPv6 {v6}")
    eth0 = interfaces["eth0"]
    link_local = by_index.get(eth0["index"], [])
    check(len(link_local) == 1 and link_local[0]["address"].is_link_local and link_local[0]["prefixlen"] == 64,
          f"eth0 link-local {link_local}")
    net = ipaddress.ip_network(f"{link_local[0]['address']}/64", strict=False)
    check(link_local[0]["destination"] == net.broadcast_address, "eth0 link-local destination")
    if args.eth0:
        check(router_id == args.eth0, f"router id {router_id}, eth0 {args.eth0}")
    # Routes handed over come back to nobody that did not ask; the connection is quiet.
    ospf.send(route_add(OSPF, "10.61.0.0/16", "192.0.2.1", eth0["index"], 110, 20))
    ospf.send(route_add(OSPF, "fd61::/48", "fe80::1", eth0["index"], 110, 20))
    ospf.quiet()
    ospf.close()
    print("OK announce", flush=True)


def scenario_redistribution(args):
    ospf, ospf_interfaces, _, _ = register("ospfd", args.host4, args.port, OSPF)
    bgp, _, _, _ = register("bgpd", args.host6, args.port, BGP)
    eth0 = ospf_interfaces["eth0"]["index"]
    ospf.send(route_add(OSPF, "10.71.0.0/16", "192.0.2.1", eth0, 110, 20) +
              route_add(OSPF, "fd71::/48", "fe80::71", eth0, 110, 30))
    bgp.send(route_add(BGP, "10.72.0.0/16", "192.0.2.2", eth0, 20, 0))
    # bgpd asks for OSPF routes, ospfd for BGP routes.
    bgp.send(redistribute(REDISTRIBUTE_ADD, OSPF))
    ospf.send(redistribute(REDISTRIBUTE_ADD, BGP))
    got = bgp.collect(lambda m: len(routes(m, IPV4_ROUTE_ADD) + routes(m, IPV6_ROUTE_ADD)) >= 2,
                      what="OSPF routes")
    adds = {p["prefix"]: p for cmd, p in got if cmd in (IPV4_ROUTE_ADD, IPV6_ROUTE_ADD)}
    check(set(adds) == {"10.71.0.0/16", "fd71::/48"}, f"bgpd got {sorted(adds)}")
    v4 = adds["10.71.0.0/16"]
    check(v4["type"] == OSPF and v4["gateway"] == "192.0.2.1" and v4["ifindex"] == eth0 and
          v4["distance"] == 110 and v4["metric"] == 20, f"bgpd's OSPF route {v4}")
    v6 = adds["fd71::/48"]
    check(v6["type"] == OSPF and v6["gateway"] == "fe80::71" and v6["metric"] == 30, f"bgpd's OSPF6 route {v6}")
    got = ospf.collect(lambda m: routes(m, IPV4_ROUTE_ADD) == ["10.72.0.0/16"], what="BGP routes")
    check(got[-1][1]["type"] == BGP and got[-1][1]["distance"] == 20, f"ospfd's BGP route {got[-1]}")
    # A new route reaches bgpd once; a withdrawn one is withdrawn there too.
    ospf.send(route_add(OSPF, "10.73.0.0/24", "192.0.2.1", eth0, 110, 5))
    bgp.collect(lambda m: routes(m, IPV4_ROUTE_ADD) == ["10.73.0.0/24"], what="the new OSPF route")
    ospf.send(route_delete(OSPF, "10.73.0.0/24"))
    got = bgp.collect(lambda m: routes(m, IPV4_ROUTE_DELETE) == ["10.73.0.0/24"], what="the withdrawal")
    check(got[-1][1]["type"] == OSPF, f"withdrawal {got[-1]}")
    # A second ospfd is refused; the first keeps its routes.
    second = Peer("second ospfd", args.host4, args.port)
    second.send(hello(OSPF))
    check(second.closed(), "the second ospfd was not disconnected")
    bgp.quiet()
    # bgpd stops asking: what it was sent is withdrawn.
    bgp.send(redistribute(REDISTRIBUTE_DELETE, OSPF))
    got = bgp.collect(lambda m: len(routes(m, IPV4_ROUTE_DELETE) + routes(m, IPV6_ROUTE_DELETE)) >= 2,
                      what="withdrawals")
    check(routes(got, IPV4_ROUTE_DELETE) + routes(got, IPV6_ROUTE_DELETE) == ["10.71.0.0/16", "fd71::/48"],
          f"withdrawals {got}")
    # When bgpd goes, ospfd loses its BGP route.
    bgp.close()
    ospf.collect(lambda m: routes(m, IPV4_ROUTE_DELETE) == ["10.72.0.0/16"], what="BGP's withdrawal")
    ospf.quiet()
    ospf.close()
    print("OK redistribution", flush=True)


def scenario_frr(args):
    bgp, _, _, _ = register("bgpd", args.host4, args.port, BGP)
    # FRR 8's zapi version 6: marker 254, 4-byte VRF id, then hello with its route type.
    frr = Peer("FRR ospfd", args.host6, args.port)
    frr.send(struct.pack(">HBBIH", 15, 254, 6, 0, HELLO) + bytes([OSPF, 0, 0, 0, 0]))
    check(frr.closed(), "the FRR daemon was not disconnected")
    still_answers(bgp)
    bgp.close()
    print("OK frr", flush=True)


def scenario_badinput(args):
    good, interfaces, _, _ = register("ospfd", args.host4, args.port, OSPF)
    eth0 = interfaces["eth0"]["index"]
    good.send(redistribute(REDISTRIBUTE_ADD, BGP))
    offender, _, _, _ = register("bgpd", args.host6, args.port, BGP)

    # Ignored: the connection stays and a later route still gets through.
    valid = route_add(BGP, "10.81.0.0/16", "192.0.2.3", eth0, 20, 1)
    cut = valid[:-3]
    cut = struct.pack(">H", len(cut)) + cut[2:]
    long_prefix = bytearray(valid)
    long_prefix[13] = 33
    many_hops = bytearray(valid)
    many_hops[16] = 200
    offender.send(cut + bytes(long_prefix) + bytes(many_hops) + message(3, length=5))
    offender.send(valid)
    got = good.collect(lambda m: routes(m, IPV4_ROUTE_ADD) == ["10.81.0.0/16"], what="the valid route")
    check(got[-1][1]["metric"] == 1, f"route after the bad ones {got[-1]}")

    # 100,000 messages in one burst (commands the server ignores), then a question: the
    # other connection is served meanwhile, the offender answered after its burst.
    burst = message(16) * 100000 + request(ROUTER_ID_DELETE) + request(ROUTER_ID_ADD)
    offender.sock.settimeout(60)
    offender.send(burst)
    still_answers(good)
    offender.collect(lambda m: any(cmd == ROUTER_ID_UPDATE for cmd, _ in m), timeout=60,
                     what="router id after the burst")

    # Each of these ends only its own connection.
    for name, data in (
            ("length above the receive buffer", message(HELLO, bytes([4]), length=5000)),
            ("marker 254", message(HELLO, bytes([4]), marker=254)),
            ("version 2", message(HELLO, bytes([4]), version=2)),
            ("half a header, then nothing", message(HELLO, bytes([4]))[:4])):
        bad = Peer(name, args.host4, args.port)
        bad.send(data)
        check(bad.closed(timeout=10), f"{name}: not disconnected")
        bad.close()
        still_answers(good)
    offender.close()
    good.collect(lambda m: routes(m, IPV4_ROUTE_DELETE) == ["10.81.0.0/16"], what="bgpd's withdrawal")
    good.close()
    print("OK badinput", flush=True)


def kernel_zebra_routes():
    """The destinations of the routes with proto zebra in this namespace's kernel (both families)."""
    found = set()
    for family in ("-4", "-6"):
        out = subprocess.run(["ip", family, "-j", "route", "show", "proto", "zebra"], check=True,
                             capture_output=True, text=True).stdout
        found.update(r["dst"] for r in json.loads(out or "[]"))
    return found


def wait_kernel(predicate, what):
    deadline = time.monotonic() + 5
    while not predicate(kernel_zebra_routes()):
        check(time.monotonic() < deadline, f"{what}: kernel holds {sorted(kernel_zebra_routes())}")
        time.sleep(0.05)


def scenario_kernel(args):
    """A daemon's routes reach this namespace's kernel with proto zebra, and leave it with
    their withdrawal and with the daemon's connection."""
    ospf, interfaces, _, _ = register("ospfd", args.host4, args.port, OSPF)
    eth0 = interfaces["eth0"]["index"]
    gateway = str(ipaddress.ip_address(args.eth0) + 1)
    ospf.send(route_add(OSPF, "10.91.0.0/16", gateway, eth0, 110, 20) +
              route_add(OSPF, "110.91.0.0/16", gateway, eth0, 110, 20) +
              route_add(OSPF, "fd91::/48", "fe80::91", eth0, 110, 20))
    wait_kernel(lambda k: {"10.91.0.0/16", "110.91.0.0/16", "fd91::/48"} <= k, "the daemon's routes")
    # The withdrawal of 10.91.0.0/16 leaves 110.91.0.0/16 where it is.
    ospf.send(route_delete(OSPF, "10.91.0.0/16"))
    wait_kernel(lambda k: "10.91.0.0/16" not in k and "110.91.0.0/16" in k, "the withdrawal")
    ospf.close()
    wait_kernel(lambda k: not k & {"110.91.0.0/16", "fd91::/48"}, "the end of the connection")
    print("OK kernel", flush=True)


def scenario_hold(args):
    """An OSPF daemon that hands over --route (through the host after eth0's address) and
    keeps its connection until the appliance ends it or --hold seconds pass; the route
    leaves with the connection."""
    ospf, interfaces, _, _ = register("ospfd", args.host4, args.port, OSPF)
    gateway = str(ipaddress.ip_address(args.eth0) + 1)
    ospf.send(route_add(OSPF, args.route, gateway, interfaces["eth0"]["index"], 110, 20))
    print("OK hold", flush=True)
    deadline = time.monotonic() + args.hold
    try:
        while time.monotonic() < deadline:
            ospf.next_message(min(1.0, max(deadline - time.monotonic(), 0.01)))
    except EOFError:
        print("closed by the appliance", flush=True)
    ospf.close()


SCENARIOS = {
    "hold": scenario_hold,
    "announce": scenario_announce,
    "kernel": scenario_kernel,
    "redistribution": scenario_redistribution,
    "frr": scenario_frr,
    "badinput": scenario_badinput,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host4", default="127.0.0.1")
    parser.add_argument("--host6", default="::1")
    parser.add_argument("--port", type=int, default=2600)
    parser.add_argument("--eth0", help="eth0's IPv4 address: the router id to expect")
    parser.add_argument("--route", default="10.77.0.0/16", help="the route of the hold scenario")
    parser.add_argument("--hold", type=float, default=120, help="seconds the hold scenario keeps its route")
    parser.add_argument("scenarios", nargs="+", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    try:
        for name in args.scenarios:
            SCENARIOS[name](args)
    except (PeerError, EOFError, OSError) as error:
        print(f"FAIL: {error}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
