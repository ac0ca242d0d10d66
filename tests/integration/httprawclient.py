#!/usr/bin/env python3
"""Sends byte-exact requests to a web server and prints what came back, one
line per case: NAME, the status codes of the replies in order (or "-" for
none) and whether the server closed the connection ("closed" / "open").

usage: httprawclient.py HOST PORT

The cases are the heads a browser never sends but a hostile or broken client
might: split at every byte, too long, never ending, smuggling two lengths."""
import re
import socket
import sys
import time

HOST, PORT = sys.argv[1], int(sys.argv[2])

GET = b"GET /form?a=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
CASES = [
    # name, pieces to send (sent with a short pause between them)
    ("split_every_byte", [GET[i:i + 1] for i in range(len(GET))]),
    ("pipelined_two", [GET + b"GET /form?b=2 HTTP/1.1\r\nHost: x\r\n\r\n"]),
    ("request_line_too_long", [b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n"]),
    ("header_line_too_long", [b"GET / HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n"]),
    ("never_crlf", [b"GET / HTTP/1.1\r\nX: " + b"a" * 4000, b"a" * 4000, b"a" * 4000]),
    ("head_too_long", [b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"v" * 2000) for i in range(40))]),
    ("too_many_fields", [b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(51)) + b"\r\n"]),
    ("length_and_chunked", [b"POST /body HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"0\r\n\r\nGET /form HTTP/1.1\r\n\r\n"]),
    ("negative_length", [b"POST /body HTTP/1.1\r\nContent-Length: -1\r\n\r\n"]),
    ("two_lengths", [b"POST /body HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"]),
    ("bad_chunk_size", [b"POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\n"]),
    ("chunk_without_crlf", [b"POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n"]),
    ("chunked_keeps_the_next", [b"POST /body HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"3\r\nabc\r\n0\r\n\r\n" + GET]),
    ("http2", [b"GET / HTTP/2.0\r\n\r\n"]),
    ("path_escape", [b"GET /%2e%2e/etc/passwd HTTP/1.1\r\n\r\n"]),
]


def run(name, pieces):
    s = socket.create_connection((HOST, PORT), timeout=5)
    for i, piece in enumerate(pieces):
        try:
            s.sendall(piece)
        except OSError:
            break
        if len(pieces) > 1:
            time.sleep(0.002)
    data = b""
    closed = False
    deadline = time.time() + 3
    while time.time() < deadline:
        s.settimeout(max(0.05, deadline - time.time()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        except OSError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
    s.close()
    statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", data)
    print(name, ",".join(x.decode() for x in statuses) or "-", "closed" if closed else "open")


for case in CASES:
    run(*case)
