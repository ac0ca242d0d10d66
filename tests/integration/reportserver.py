#!/usr/bin/env python3
"""A reporting server for the traffic accounting's uploads: answers each POST with the
next status of STATUSES (the last one repeats), keeps each request as
FOLDER/<n>.request (the request line, the header lines, an empty line, the body) and
prints "listening <port>" once bound to 127.0.0.1. With --tls it speaks HTTPS with that
certificate (PEM, its chain after it) and key.

  reportserver.py [--tls CERT KEY] FOLDER STATUS...
"""
import http.server
import os
import ssl
import sys

ARGS = sys.argv[1:]
TLS = None
if ARGS[:1] == ["--tls"]:
    TLS, ARGS = ARGS[1:3], ARGS[3:]
FOLDER = ARGS[0]
STATUSES = [int(s) for s in ARGS[1:]] or [200]
count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global count
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(os.path.join(FOLDER, "%d.request" % count), "wb") as out:
            out.write(self.requestline.encode() + b"\r\n")
            for name, value in self.headers.items():
                out.write(("%s: %s\r\n" % (name, value)).encode())
            out.write(b"\r\n")
            out.write(body)
        status = STATUSES[min(count, len(STATUSES) - 1)]
        count += 1
        answer = b"stored\n" if status == 200 else b"failed\n"
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
if TLS:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(TLS[0], TLS[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening %d" % server.server_address[1], flush=True)
server.serve_forever()
