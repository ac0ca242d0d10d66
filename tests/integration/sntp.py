#!/usr/bin/env python3
"""A minimal SNTP server and client for the NTP service's sandbox test.

  sntp.py serve ADDRESS     answers every client request on ADDRESS:123 as a stratum 1
                            server with this machine's clock (the upstream of the test)
  sntp.py query ADDRESS     one request to ADDRESS:123; prints the answer's stratum, leap
                            indicator, offset in ms and the address that answered; status 0
                            only for a server answer to this very request
"""
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800
PACKET = struct.Struct("!BBbbII4sQQQQ")


def stamp(now):
    return int((now + NTP_EPOCH) * (1 << 32))


def seconds(value):
    return value / (1 << 32) - NTP_EPOCH


def serve(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 123))
    while True:
        data, peer = sock.recvfrom(1024)
        if len(data) < PACKET.size:
            continue
        first, *_rest, transmit = PACKET.unpack_from(data)
        version, mode = (first >> 3) & 7, first & 7
        if mode != 3:
            continue
        received = stamp(time.time())
        # leap 0, the client's version, mode 4 (server), stratum 1, poll 4, precision -20
        reply = PACKET.pack((version << 3) | 4, 1, 4, -20, 0, 0, b"GPS\0", received, transmit, received,
                            stamp(time.time()))
        sock.sendto(reply, peer)


def query(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2)
    sent = stamp(time.time())
    sock.sendto(PACKET.pack((4 << 3) | 3, 0, 0, 0, 0, 0, b"\0\0\0\0", 0, 0, 0, sent), (address, 123))
    try:
        data, peer = sock.recvfrom(1024)
    except socket.timeout:
        print("no answer")
        return 1
    arrived = time.time()
    if len(data) < PACKET.size:
        print("short answer")
        return 1
    first, stratum, _poll, _prec, _delay, _disp, _ref, _refts, origin, received, transmit = PACKET.unpack_from(data)
    leap, mode = first >> 6, first & 7
    offset = ((seconds(received) - seconds(sent)) + (seconds(transmit) - arrived)) / 2
    print(f"from={peer[0]} mode={mode} stratum={stratum} leap={leap} offset_ms={offset * 1000:.3f}")
    return 0 if mode == 4 and origin == sent else 1


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("serve", "query"):
        print(__doc__, file=sys.stderr)
        return 2
    return serve(sys.argv[2]) if sys.argv[1] == "serve" else query(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
