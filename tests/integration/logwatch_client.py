#!/usr/bin/env python3
"""A browser window of the daemon's log watcher that stops reading.

logwatch_client.py HOST PATH GOFILE: opens PATH over HTTPS (certificate not checked) with a
small receive buffer, reads until the log's history has been shown and prints "ready";
then reads nothing until the file GOFILE exists, then reads to the end and prints the
number of lines of the page, the number holding "refused: it holds", and "dropped" when
the page ends with the window's drop notice.
"""
import os
import socket
import ssl
import sys
import time


def main():
    host, path, go_file = sys.argv[1:4]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(60)
    raw.connect((host, 443))
    conn = context.wrap_socket(raw, server_hostname="appliance.test")
    conn.sendall(("GET %s HTTP/1.1\r\nHost: appliance.test\r\n\r\n" % path).encode())
    data = b""
    marker = b"scrollTop=document.documentElement.scrollHeight"
    while marker not in data:
        chunk = conn.recv(4096)
        if not chunk:
            print("closed before the history ended")
            return 1
        data += chunk
    print("ready", flush=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(go_file):
        if time.monotonic() > deadline:
            print("no go file")
            return 1
        time.sleep(0.05)
    conn.settimeout(10)
    while True:
        try:
            chunk = conn.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    text = data.decode("utf-8", "replace")
    lines = text.split("\r\n")
    print("lines %d" % len(lines))
    print("refused %d" % sum("refused: it holds" in line for line in lines))
    if "log lines dropped" in text:
        print("dropped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
