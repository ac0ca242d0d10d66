#!/usr/bin/env python3
"""Walks a table with GetBulk requests (v2c) and reports every request's
latency: the measuring side of bench/snmpload. Usage:
    snmpload.py HOST PORT COMMUNITY OID ROUNDS REPETITIONS
Prints one line: walks, requests, bindings per walk, mean walk ms, p50 and
p99 request latency in microseconds."""
import socket
import sys
import time


def header(tag, length):
    if length < 128:
        return bytes([tag, length])
    if length < 256:
        return bytes([tag, 0x81, length])
    return bytes([tag, 0x82, length >> 8, length & 0xFF])


def integer(value):
    body = value.to_bytes(4, "big", signed=True)
    while len(body) > 1 and ((body[0] == 0 and body[1] < 0x80) or (body[0] == 0xFF and body[1] >= 0x80)):
        body = body[1:]
    return header(2, len(body)) + body


def oid(subids):
    body = bytearray([subids[0] * 40 + subids[1]])
    for s in subids[2:]:
        groups = [s & 0x7F]
        s >>= 7
        while s:
            groups.append(0x80 | (s & 0x7F))
            s >>= 7
        body += bytes(reversed(groups))
    return header(6, len(body)) + bytes(body)


def getbulk(community, request_id, name, repetitions):
    binding = oid(name) + b"\x05\x00"
    bindings = header(0x30, len(binding)) + binding
    bindings = header(0x30, len(bindings)) + bindings
    pdu = integer(request_id) + integer(0) + integer(repetitions) + bindings
    message = integer(1) + header(4, len(community)) + community + header(0xA5, len(pdu)) + pdu
    return header(0x30, len(message)) + message


def read(data, at):
    tag = data[at]
    length = data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, at + length


def decode_oid(body):
    subids = [body[0] // 40, body[0] % 40]
    value = 0
    for b in body[1:]:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            subids.append(value)
            value = 0
    return subids


def bindings_of(data):
    """(name, value tag) of every binding of a response."""
    _, at, end = read(data, 0)
    _, at, at2 = read(data, at)  # version
    _, at, at2 = read(data, at2)  # community
    _, at, end = read(data, at2)  # PDU
    for _ in range(3):
        _, at, at2 = read(data, at)
        at = at2
    _, at, end = read(data, at)  # binding list
    out = []
    while at < end:
        _, inner, next_at = read(data, at)
        _, name_at, name_end = read(data, inner)
        tag, _, _ = read(data, name_end)
        out.append((decode_oid(data[name_at:name_end]), tag))
        at = next_at
    return out


def main():
    host, port, community, root, rounds, repetitions = sys.argv[1:7]
    port, rounds, repetitions = int(port), int(rounds), int(repetitions)
    root = [int(x) for x in root.strip(".").split(".")]
    community = community.encode()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2.0)
    latencies = []
    walk_ms = []
    bindings_per_walk = 0
    request_id = 1
    for _ in range(rounds):
        start = time.perf_counter()
        name = root
        count = 0
        done = False
        while not done:
            request_id += 1
            sent = time.perf_counter()
            sock.sendto(getbulk(community, request_id, name, repetitions), (host, port))
            data, _ = sock.recvfrom(65535)
            latencies.append((time.perf_counter() - sent) * 1e6)
            got = bindings_of(data)
            if not got:
                break
            for subids, tag in got:
                if tag >= 0x80 or subids[:len(root)] != root:
                    done = True
                    break
                count += 1
                name = subids
        walk_ms.append((time.perf_counter() - start) * 1000)
        bindings_per_walk = count
    latencies.sort()
    p50 = latencies[len(latencies) // 2]
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print("walks=%d requests=%d bindings_per_walk=%d mean_walk_ms=%.2f p50_us=%.0f p99_us=%.0f" %
          (rounds, len(latencies), bindings_per_walk, sum(walk_ms) / len(walk_ms), p50, p99))


if __name__ == "__main__":
    main()
