#!/usr/bin/env python3
"""Delivery of the daemon's log to browser log watchers beside tail -f of its log file.

logwatcher.py ADDR SESSION PASSWORD_UNUSED LOGFILE WINDOWS RATE SECONDS OBJECT [TAILS]

Opens WINDOWS log watcher windows (HTTPS, "configtools"; none for a run without) and TAILS
(WINDOWS by default) "tail -F" readers of LOGFILE, then makes the daemon log RATE lines a second for SECONDS seconds: every 50 ms one
post of RATE/20 values the web server refuses (the HTML configurator logs each). A batch's
delay is the time from the start of its post until its last line reached a reader. Prints
per kind: lines expected, lines delivered per reader (min, mean), batch delay p50/p99 (ms).
"""
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

LINE = re.compile(rb"Value for b(\d+)x(\d+) refused")


class Reader:
    def __init__(self, batches, per_batch):
        self.lines = 0
        self.arrived = {}
        self.per_batch = per_batch
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        lines = self.buffer.split(b"\n")
        self.buffer = lines.pop()
        now = time.monotonic()
        for line in lines:
            match = LINE.search(line)
            if not match:
                continue
            self.lines += 1
            batch, index = int(match.group(1)), int(match.group(2))
            if index == self.per_batch - 1:
                self.arrived[batch] = now


def window(addr, path, reader, stop, ready):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = context.wrap_socket(socket.create_connection((addr, 443), timeout=5), server_hostname="appliance.test")
    conn.sendall(("GET %s HTTP/1.1\r\nHost: appliance.test\r\n\r\n" % path).encode())
    seen = b""
    while b"scrollTop=document.documentElement.scrollHeight-document.documentElement.clientHeight;</script>" not in seen:
        seen += conn.recv(65536)
    ready.release()
    conn.settimeout(0.5)
    while not stop.is_set():
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        reader.feed(data)
    conn.close()


def tail(logfile, reader, stop, ready):
    process = subprocess.Popen(["tail", "-F", "-n", "0", logfile], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready.release()
    import os
    import select
    fd = process.stdout.fileno()
    while not stop.is_set():
        if select.select([fd], [], [], 0.5)[0]:
            data = os.read(fd, 65536)
            if not data:
                break
            reader.feed(data)
    process.kill()
    process.wait()


def percentile(values, share):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))]


def main():
    addr, session, _, logfile, windows, rate, seconds, obj = sys.argv[1:9]
    windows, rate, seconds = int(windows), int(rate), int(seconds)
    tails = int(sys.argv[9]) if len(sys.argv) > 9 else windows
    # Bursts well below a window's 1,000 queued lines.
    per_batch = max(1, rate // 20)
    batches = seconds * 20
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    base = "https://%s/exec" % addr
    page = urllib.request.urlopen(
        "%s?module=config&sessionid=%s&inspect=%s.ROUTERNAME" % (base, session, obj), context=context).read()
    token = re.search(rb'name="token" value="([0-9a-f]+)"', page).group(1).decode()
    path = "/exec?module=configtools&sessionid=%s&tool=logwatcher&sourceobject=%s" % (session, obj)
    stop = threading.Event()
    ready = threading.Semaphore(0)
    kinds = {"logwatcher": [], "tail -f": []}
    threads = []
    for _ in range(windows):
        reader = Reader(batches, per_batch)
        kinds["logwatcher"].append(reader)
        threads.append(threading.Thread(target=window, args=(addr, path, reader, stop, ready)))
    for _ in range(tails):
        reader = Reader(batches, per_batch)
        kinds["tail -f"].append(reader)
        threads.append(threading.Thread(target=tail, args=(logfile, reader, stop, ready)))
    for thread in threads:
        thread.start()
    for _ in threads:
        ready.acquire()
    started = {}
    begin = time.monotonic()
    for batch in range(batches):
        due = begin + batch * 0.05
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        body = "module=config&sessionid=%s&inspect=%s&update=true&token=%s&" % (session, obj, token)
        body += "&".join("b%dx%d=%%3C" % (batch, i) for i in range(per_batch))
        started[batch] = time.monotonic()
        urllib.request.urlopen(urllib.request.Request(base, data=body.encode()), context=context).read()
    sent_for = time.monotonic() - begin
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and any(
            len(r.arrived) < batches for readers in kinds.values() for r in readers):
        time.sleep(0.2)
    stop.set()
    for thread in threads:
        thread.join()
    print("logged %d lines in %.1f s (%d a second asked for)" % (batches * per_batch, sent_for, rate))
    print("%-11s %8s %10s %10s %9s %9s" % ("reader", "readers", "lines min", "lines mean", "p50 ms", "p99 ms"))
    for kind, readers in kinds.items():
        if not readers:
            continue
        delays = [(r.arrived[b] - started[b]) * 1000 for r in readers for b in r.arrived if b in started]
        counts = [r.lines for r in readers]
        print("%-11s %8d %10d %10.0f %9.1f %9.1f" % (kind, len(readers), min(counts), sum(counts) / len(counts),
                                                     percentile(delays, 0.5), percentile(delays, 0.99)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
