#!/usr/bin/env python3
"""Feeds a file of command lines to the socket command line as root and prints the first
line of every reply; a SETLINES line takes the N lines after it as its value (the SSH
command line takes no such value on an exec channel, and a command line argument of a
megabyte is beyond what a program may be given). Exit status 1 when a reply is an error.

  feedcli.py PASSWORD FILE
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "integration"))
from cliclient import Replies, connect  # noqa: E402


def main():
    password, path = sys.argv[1], sys.argv[2]
    sock = connect("127.0.0.1", 5111, 30)
    replies = Replies(sock)
    replies.reply()
    failed = False
    with open(path, "rb") as source:
        lines = source.read().split(b"\n")
    blocks = [b"USER root", b"PASSWORD " + password.encode()]
    index = 0
    while index < len(lines):
        line = lines[index].rstrip(b"\r")
        index += 1
        if not line:
            continue
        words = line.split()
        if words[0].upper() == b"SETLINES" and len(words) >= 3:
            count = int(words[2])
            line = b"\r\n".join([line] + [text.rstrip(b"\r") for text in lines[index:index + count]])
            index += count
        blocks.append(line)
    for block in blocks:
        sock.sendall(block + b"\r\n")
        head = replies.reply()[0]
        print(head[:200])
        failed = failed or head.startswith("ERROR")
    sock.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
