#!/usr/bin/env python3
"""A client of the socket command line: sends each argument as one command line and
prints every reply as the server framed it (header line, then its lines), with LF line
ends. A reply is read by its first line: "ERROR" ends it, "OK <n> line(s) following"
announces n lines, "STREAM <d> is delimiter" runs to the line <d>.

  cliclient.py [--host H] [--port P] COMMAND...
"""
import argparse
import re
import socket
import sys
import time


def connect(host, port, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=10)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class Replies:
    def __init__(self, sock):
        self.file = sock.makefile("rb")

    def line(self):
        raw = self.file.readline()
        if not raw:
            raise EOFError("connection closed")
        return raw.decode("utf-8", "replace").rstrip("\r\n")

    def reply(self):
        head = self.line()
        lines = [head]
        ok = re.match(r"OK (\d+) lines? following; ", head)
        stream = re.match(r"STREAM (\S+) is delimiter; ", head)
        if ok:
            lines += [self.line() for _ in range(int(ok.group(1)))]
        elif stream:
            while True:
                text = self.line()
                lines.append(text)
                if text == stream.group(1):
                    break
        return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5111)
    parser.add_argument("--wait", type=float, default=30, help="seconds to retry connecting")
    parser.add_argument("commands", nargs="*")
    args = parser.parse_args()
    sock = connect(args.host, args.port, args.wait)
    replies = Replies(sock)
    for line in replies.reply():
        print(line)
    try:
        for command in args.commands:
            sock.sendall(command.encode() + b"\r\n")
            for line in replies.reply():
                print(line)
    except (EOFError, OSError):
        print("<closed>")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
