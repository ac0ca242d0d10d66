#!/usr/bin/env python3
"""A LAN host on one 802.1Q VLAN, made of a raw packet socket: for tests on a kernel without
VLAN devices, where nothing else can send or take tagged frames.

    vlanhost.py DEVICE VLAN ADDRESS/PREFIX GATEWAY STEP...

It sends every frame with the tag of VLAN and takes only frames of that VLAN (the kernel hands
the tag beside the frame, or leaves it in the frame; both are read). While it runs, it answers
ARP requests and ICMP echo requests for ADDRESS (an echo is answered to the MAC it came
from). Steps, in order, each printing one line:

    arp IP            who-has IP: "arp IP is-at MAC" or "arp IP silent"
    ping IP           one ICMP echo: "ping IP reply" or "ping IP silent"
    tcp IP PORT       a SYN: "tcp IP PORT open" (SYN-ACK; a reset follows), "tcp IP PORT closed"
                      (reset) or "tcp IP PORT silent"
    serve SECONDS     only answers ARP and echo requests for that long

Packets to addresses outside ADDRESS/PREFIX go to GATEWAY's MAC; every MAC is asked once by ARP
(no answer: what is sent to it is "silent"). Each step waits at most --wait seconds (2 by
default). The exit status is 0 when every step ran; the answers are the test's to judge.
"""

import argparse
import ipaddress
import os
import random
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_8021Q = 0x8100
ETH_P_ARP = 0x0806
ETH_P_IP = 0x0800
SOL_PACKET = 263
PACKET_AUXDATA = 8
TP_STATUS_VLAN_VALID = 0x10
PACKET_OUTGOING = 4
BROADCAST = b"\xff" * 6


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def mac_text(mac):
    return ":".join("%02x" % b for b in mac)


class VLANHost:
    def __init__(self, device, vlan, interface, gateway, wait):
        self.vlan = vlan
        self.address = interface.ip.packed
        self.network = interface.network
        self.gateway = ipaddress.IPv4Address(gateway).packed
        self.wait = wait
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
        self.sock.bind((device, ETH_P_ALL))
        self.mac = self.sock.getsockname()[4][:6]
        self.neighbours = {}

    # --- frames -------------------------------------------------------------------------

    def send(self, destination, ethertype, payload):
        tag = struct.pack("!HH", ETH_P_8021Q, self.vlan & 0xFFF)
        frame = destination + self.mac + tag + struct.pack("!H", ethertype) + payload
        self.sock.send(frame.ljust(64, b"\0"))

    def receive(self, timeout):
        """One frame of this VLAN addressed to this host (or broadcast): (ethertype, source MAC,
        payload), or None when nothing came within timeout."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            data, ancillary, _, address = self.sock.recvmsg(65536, socket.CMSG_SPACE(32))
            if address[2] == PACKET_OUTGOING or len(data) < 14:
                continue
            vlan = None
            for level, kind, value in ancillary:
                if level == SOL_PACKET and kind == PACKET_AUXDATA and len(value) >= 20:
                    status, _, _, _, _, tci = struct.unpack("=IIIHHH", value[:18])
                    if status & TP_STATUS_VLAN_VALID:
                        vlan = tci & 0xFFF
            ethertype = struct.unpack("!H", data[12:14])[0]
            payload = data[14:]
            if vlan is None and ethertype == ETH_P_8021Q and len(data) >= 18:
                vlan = struct.unpack("!H", data[14:16])[0] & 0xFFF
                ethertype = struct.unpack("!H", data[16:18])[0]
                payload = data[18:]
            if vlan != self.vlan or data[:6] not in (self.mac, BROADCAST):
                continue
            if ethertype == ETH_P_ARP and self.answer_arp(payload):
                continue
            if ethertype == ETH_P_IP and self.answer_echo(data[6:12], payload):
                continue
            return ethertype, data[6:12], payload

    def answer_arp(self, arp):
        """Answers a request for this host's address; True when the frame was one."""
        if len(arp) < 28 or arp[:8] != b"\x00\x01\x08\x00\x06\x04\x00\x01" or arp[24:28] != self.address:
            return False
        reply = b"\x00\x01\x08\x00\x06\x04\x00\x02" + self.mac + self.address + arp[8:14] + arp[14:18]
        self.send(arp[8:14], ETH_P_ARP, reply)
        return True

    def answer_echo(self, mac, packet):
        """Answers an ICMP echo request to this host's address; True when the packet was one."""
        if len(packet) < 28 or packet[9] != 1 or packet[16:20] != self.address:
            return False
        length = (packet[0] & 0x0F) * 4
        icmp = packet[length:struct.unpack("!H", packet[2:4])[0]]
        if len(icmp) < 8 or icmp[0] != 8:
            return False
        reply = b"\0\0\0\0" + icmp[4:]
        reply = reply[:2] + struct.pack("!H", checksum(reply)) + reply[4:]
        self.send_ip(packet[12:16], 1, reply, mac)
        return True

    def until(self, match):
        """Frames until match(ethertype, mac, payload) gives a value; None after the wait."""
        end = time.monotonic() + self.wait
        while (left := end - time.monotonic()) > 0:
            got = self.receive(left)
            if got is None:
                return None
            value = match(*got)
            if value is not None:
                return value
        return None

    # --- steps --------------------------------------------------------------------------

    def arp(self, target):
        target = ipaddress.IPv4Address(target).packed
        request = b"\x00\x01\x08\x00\x06\x04\x00\x01" + self.mac + self.address + b"\0" * 6 + target
        self.send(BROADCAST, ETH_P_ARP, request)

        def reply(ethertype, _, arp):
            if ethertype == ETH_P_ARP and len(arp) >= 28 and arp[6:8] == b"\x00\x02" and arp[14:18] == target:
                return arp[8:14]
            return None

        mac = self.until(reply)
        if mac is not None:
            self.neighbours[target] = mac
        return mac

    def next_hop(self, destination):
        if ipaddress.IPv4Address(destination) not in self.network:
            destination = self.gateway
        if destination not in self.neighbours:
            self.neighbours[destination] = self.arp(destination)
        return self.neighbours[destination]

    def send_ip(self, destination, protocol, payload, mac=None):
        mac = mac or self.next_hop(destination)
        if mac is None:
            return False
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), random.getrandbits(16), 0x4000, 64,
                             protocol, 0, self.address, destination)
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        self.send(mac, ETH_P_IP, header + payload)
        return True

    def from_peer(self, source, protocol, match):
        def ip(ethertype, _, packet):
            if ethertype != ETH_P_IP or len(packet) < 20 or packet[9] != protocol or packet[12:16] != source:
                return None
            if packet[16:20] != self.address:
                return None
            length = (packet[0] & 0x0F) * 4
            return match(packet[length:struct.unpack("!H", packet[2:4])[0]])

        return self.until(ip)

    def ping(self, target):
        destination = ipaddress.IPv4Address(target).packed
        ident, sequence = random.getrandbits(16), 1
        body = struct.pack("!BBHHH", 8, 0, 0, ident, sequence) + os.urandom(32)
        body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
        if not self.send_ip(destination, 1, body):
            return "silent"

        def echo_reply(icmp):
            if len(icmp) >= 8 and icmp[0] == 0 and struct.unpack("!HH", icmp[4:8]) == (ident, sequence):
                return "reply"
            return None

        return self.from_peer(destination, 1, echo_reply) or "silent"

    def tcp_segment(self, destination, source_port, port, sequence, acknowledgement, flags):
        segment = struct.pack("!HHIIBBHHH", source_port, port, sequence, acknowledgement, 5 << 4, flags, 64240, 0, 0)
        pseudo = self.address + destination + struct.pack("!BBH", 0, 6, len(segment))
        return segment[:16] + struct.pack("!H", checksum(pseudo + segment)) + segment[18:]

    def tcp(self, target, port):
        destination = ipaddress.IPv4Address(target).packed
        port = int(port)
        source_port = random.randint(20000, 60000)
        sequence = random.getrandbits(32)
        if not self.send_ip(destination, 6, self.tcp_segment(destination, source_port, port, sequence, 0, 0x02)):
            return "silent"

        def answer(segment):
            if len(segment) < 20 or struct.unpack("!HH", segment[:4]) != (port, source_port):
                return None
            flags = segment[13]
            if flags & 0x04:
                return "closed"
            if flags & 0x12 == 0x12:
                their = struct.unpack("!I", segment[4:8])[0]
                reset = self.tcp_segment(destination, source_port, port, (sequence + 1) & 0xFFFFFFFF,
                                         (their + 1) & 0xFFFFFFFF, 0x14)
                self.send_ip(destination, 6, reset)
                return "open"
            return None

        return self.from_peer(destination, 6, answer) or "silent"

    def serve(self, seconds):
        end = time.monotonic() + float(seconds)
        while (left := end - time.monotonic()) > 0:
            self.receive(left)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wait", type=float, default=2.0)
    parser.add_argument("device")
    parser.add_argument("vlan", type=int)
    parser.add_argument("address")
    parser.add_argument("gateway")
    parser.add_argument("steps", nargs="+")
    args = parser.parse_args()
    if not 1 <= args.vlan <= 4094:
        parser.error("VLAN ids run from 1 to 4094")
    host = VLANHost(args.device, args.vlan, ipaddress.IPv4Interface(args.address), args.gateway, args.wait)
    arity = {"arp": 1, "ping": 1, "tcp": 2, "serve": 1}
    steps = args.steps
    while steps:
        name = steps[0]
        if name not in arity or len(steps) <= arity[name]:
            parser.error("bad step: " + " ".join(steps))
        values, steps = steps[1:1 + arity[name]], steps[1 + arity[name]:]
        if name == "arp":
            mac = host.arp(values[0])
            print("arp", values[0], "is-at " + mac_text(mac) if mac else "silent", flush=True)
        elif name == "ping":
            print("ping", values[0], host.ping(values[0]), flush=True)
        elif name == "tcp":
            print("tcp", values[0], values[1], host.tcp(*values), flush=True)
        else:
            host.serve(values[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
