#!/usr/bin/env python3
"""Holds a hub's channel port busy the way a hostile client would, for a given time:
CONNECTIONS connections at once from the SOURCE addresses (taken in turn), none of which
ever authenticates. A connection that ends is opened again at once. Kinds, in turn:

  idle     TCP only: sends nothing, not even a TLS hello
  chatter  TLS, then an accepted command ("BOOTID x") every 2 s
  errors   TLS, then "-ERROR x" every 4 s
  trickle  TLS, then "BOOTID x" and its line end one byte every 0.8 s, again and again

At the end it closes what is still open and prints one JSON object: how many connections
were opened, refused at once (closed by the hub within a second, before any reply),
closed by the hub later, the longest time the hub kept one that it closed, how many
were still open at the end and how long the oldest of those had been open, each longest
time with its kind. A TLS connection's time counts from its finished TLS handshake (the
hub certainly had it by then), an idle one's from its connect.

  hubflood.py --host H [--port 443] --source A [--source B ...] [--connections 300]
              [--duration 45]
"""
import argparse
import json
import socket
import ssl
import threading
import time

KINDS = ("idle", "chatter", "errors", "trickle")


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.opened = 0
        self.refused = 0
        self.closed_by_hub = 0
        self.longest_closed = 0.0
        self.open_at_end = 0
        self.oldest_open = 0.0
        self.longest_closed_kind = ""
        self.oldest_open_kind = ""

    def add(self, kind="", **counts):
        with self.lock:
            for name, value in counts.items():
                if name in ("longest_closed", "oldest_open"):
                    if value > getattr(self, name):
                        setattr(self, name, value)
                        setattr(self, name + "_kind", kind)
                else:
                    setattr(self, name, getattr(self, name) + value)


def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def one_connection(args, source, kind, tally, stop, ctx):
    """Runs one connection until the hub ends it or the flood stops."""
    started = time.monotonic()
    try:
        raw = socket.create_connection((args.host, args.port), timeout=5, source_address=(source, 0))
    except OSError:
        return False
    tally.add(opened=1)
    sock = raw
    replied = False
    closed_by_hub = False
    try:
        raw.settimeout(0.2)
        if kind != "idle":
            raw.settimeout(15)
            sock = ctx.wrap_socket(raw)
            sock.settimeout(0.2)
            started = time.monotonic()
        line = b"BOOTID x\r\n"
        step = 0
        next_send = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            if kind != "idle" and now >= next_send:
                if kind == "chatter":
                    sock.sendall(line)
                    next_send = now + 2
                elif kind == "errors":
                    sock.sendall(b"-ERROR x\r\n")
                    next_send = now + 4
                else:
                    sock.sendall(line[step % len(line):step % len(line) + 1])
                    step += 1
                    next_send = now + 0.8
            try:
                data = sock.recv(4096)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            if not data:
                closed_by_hub = True
                break
            replied = True
    except (OSError, ssl.SSLError, ValueError):
        closed_by_hub = not stop.is_set()
    lived = time.monotonic() - started
    try:
        sock.close()
    except OSError:
        pass
    if closed_by_hub:
        if lived < 1 and not replied:
            tally.add(refused=1)
        else:
            tally.add(kind, closed_by_hub=1, longest_closed=lived)
    else:
        tally.add(kind, open_at_end=1, oldest_open=lived)
    return True


def worker(args, index, tally, stop):
    source = args.source[index % len(args.source)]
    kind = KINDS[index % len(KINDS)]
    ctx = context()
    while not stop.is_set():
        if not one_connection(args, source, kind, tally, stop, ctx):
            stop.wait(0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--source", action="append", required=True)
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--duration", type=float, default=45)
    args = parser.parse_args()
    tally = Tally()
    stop = threading.Event()
    threads = [threading.Thread(target=worker, args=(args, i, tally, stop), daemon=True)
               for i in range(args.connections)]
    for thread in threads:
        thread.start()
    time.sleep(args.duration)
    stop.set()
    for thread in threads:
        thread.join(30)
    print(json.dumps({"opened": tally.opened, "refused": tally.refused,
                      "closed_by_hub": tally.closed_by_hub,
                      "longest_closed": round(tally.longest_closed, 1),
                      "open_at_end": tally.open_at_end,
                      "oldest_open": round(tally.oldest_open, 1),
                      "longest_closed_kind": tally.longest_closed_kind,
                      "oldest_open_kind": tally.oldest_open_kind}))


if __name__ == "__main__":
    main()
