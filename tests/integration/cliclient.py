#!/usr/bin/env python3
"""A client of the socket command line: sends each argument as one command line and
prints every reply as the server framed it (header line, then its lines), with LF line
ends. A reply is read by its first line: "ERROR" ends it, "OK <n> line(s) following"
announces n lines, "STREAM <d> is delimiter" runs to the line <d>.

"SETLINES <property> <n>" takes the next n arguments as the lines of the value: they are
sent right behind the command, and the one reply comes after them.

  cliclient.py [--host H] [--port P] [--wait S] [--reply-wait S] COMMAND...
  cliclient.py "USER root" "PASSWORD x" "SETLINES SOMEOBJECT.SOMELIST 2" "first" "second" EXIT
"""
import argparse
import re
import socket
import sys
import time


def connect(host, port, timeout, reply_timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=reply_timeout)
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


def setlines_count(command):
    """The number of value lines a SETLINES command announces (0 for any other command)."""
    words = command.split()
    if len(words) >= 3 and words[0].upper() == "SETLINES" and re.fullmatch(r"\d+", words[-1]):
        return int(words[-1])
    return 0


def command_groups(commands):
    """The command lines in the groups that get one reply each: a SETLINES with its lines."""
    rest = list(commands)
    while rest:
        command = rest.pop(0)
        count = setlines_count(command)
        yield [command] + rest[:count]
        del rest[:count]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5111)
    parser.add_argument("--wait", type=float, default=30, help="seconds to retry connecting")
    parser.add_argument("--reply-wait", type=float, default=10, help="seconds to wait for a reply's line")
    parser.add_argument("commands", nargs="*")
    args = parser.parse_args()
    sock = connect(args.host, args.port, args.wait, args.reply_wait)
    replies = Replies(sock)
    for line in replies.reply():
        print(line)
    try:
        for lines in command_groups(args.commands):
            sock.sendall(b"".join(line.encode() + b"\r\n" for line in lines))
            for line in replies.reply():
                print(line)
    except (EOFError, OSError):
        print("<closed>")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
