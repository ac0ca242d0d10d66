#!/usr/bin/env python3
"""A scripted nameserver for the resolver's sandbox test.

    dnsresponder.py ADDRESS PORT -- COMMAND [ARG]...

Binds UDP ADDRESS:PORT, runs COMMAND and answers its questions from SCRIPT
below until COMMAND ends; exits with COMMAND's status. Questions it has no
script for get a server failure (response code 2).
"""
import socket
import struct
import subprocess
import sys
import threading


def wire_name(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def ipv4(text):
    return socket.inet_pton(socket.AF_INET, text)


def ipv6(text):
    return socket.inet_pton(socket.AF_INET6, text)


QUESTION = struct.pack(">H", 0xC000 | 12)  # a pointer to the question name


def message(ident, flags, question, answers=(), questions=1):
    out = struct.pack(">HHHHHH", ident, flags, questions, len(answers), 0, 0) + question
    for owner, rtype, data in answers:
        out += owner + struct.pack(">HHIH", rtype, 1, 300, len(data)) + data
    return out


def parse(datagram):
    ident, flags = struct.unpack(">HH", datagram[:4])
    pos, labels = 12, []
    while datagram[pos]:
        length = datagram[pos]
        labels.append(datagram[pos + 1:pos + 1 + length].decode())
        pos += 1 + length
    qtype, qclass = struct.unpack(">HH", datagram[pos + 1:pos + 5])
    return ident, flags, ".".join(labels).lower(), qtype, datagram[12:pos + 5]


def answer(*records):
    return lambda ident, question: [message(ident, 0x8180, question, records)]


def forged_then_genuine(ident, question):
    evil = [(QUESTION, 1, ipv4("6.6.6.6"))]
    other = wire_name("evil.forged.example") + struct.pack(">HH", 1, 1)
    loop_head = struct.pack(">HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question
    return [
        message(ident ^ 0x4000, 0x8180, question, evil),  # another id
        message(ident, 0x0180, question, evil),  # not marked as a reply
        message(ident, 0x8180, other, evil),  # another question
        # an answer whose owner name points at itself
        loop_head + struct.pack(">H", 0xC000 | len(loop_head)) + struct.pack(">HHIH", 1, 1, 300, 4) +
        ipv4("6.6.6.6"),
        message(ident, 0x8180, question, [(QUESTION, 1, ipv4("192.0.2.9"))]),
    ]


SCRIPT = {
    ("host.example", 1): answer((QUESTION, 1, ipv4("192.0.2.7"))),
    ("host.example", 28): answer((QUESTION, 28, ipv6("2001:db8::7"))),
    ("7.2.0.192.in-addr.arpa", 12): answer((QUESTION, 12, wire_name("host.example"))),
    ("www.example", 1): answer(
        (QUESTION, 5, wire_name("alias.example")),
        (wire_name("alias.example"), 5, wire_name("final.example")),
        (wire_name("final.example"), 1, ipv4("192.0.2.8"))),
    ("gone.example", 1): lambda ident, question: [message(ident, 0x8183, question)],
    ("forged.example", 1): forged_then_genuine,
}

# The same forged reply, sent from a port other than the nameserver's: the
# resolver's connected socket never sees it.
STRANGER = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)


def serve(sock):
    while True:
        datagram, peer = sock.recvfrom(512)
        try:
            ident, _, name, qtype, question = parse(datagram)
        except (IndexError, struct.error, UnicodeDecodeError):
            continue
        script = SCRIPT.get((name, qtype))
        if script is None:
            sock.sendto(message(ident, 0x8182, question), peer)
            continue
        if name == "forged.example":
            STRANGER.sendto(message(ident, 0x8180, question, [(QUESTION, 1, ipv4("6.6.6.6"))]), peer)
        for reply in script(ident, question):
            sock.sendto(reply, peer)


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit(__doc__)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], int(sys.argv[2])))
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
    sys.exit(subprocess.call(sys.argv[4:]))


if __name__ == "__main__":
    main()
