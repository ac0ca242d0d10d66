#!/usr/bin/env python3
"""Delivery of the daemon's log to browser log watchers beside tail -f of its log file.

logwatcher.py ADDR SESSION PASSWORD_UNUSED LOGFILE WINDOWS RATE SECONDS OBJECT [TAILS]

Opens WINDOWS log watcher windows (HTTPS, "configtools"; none for a run without) and TAILS
(WINDOWS by default) "tail -F" readers of LOGFILE, then makes the daemon log RATE lines a
second for SECONDS seconds: every 50 ms one post of RATE/20 values the web server refuses
(the HTML configurator logs each). A batch's delay is the time from the start of its post
until the last of its lines to arrive reached a reader. Prints per kind: lines expected, lines
delivered per reader (min, mean), batch delay p50/p99 (ms), the delay of a batch's first line
(p50), and the delay beyond the first tail reader's for the same batch (p50/p99: what comes
after the log file's write); and each reader short of lines,
with whether the window said it dropped them and its batches short of lines.

The readers run apart from each other and from the poster, so that a reader falling behind
delays only itself: each window is read by a process of its own, and the tail readers (the
probe of the logging thread) by one process pinned to a CPU of its own, PROBE_CPU (by
default the last CPU this program may run on), while the windows' processes and the poster
stay off that CPU. With a single CPU nothing is pinned.
"""
import collections
import multiprocessing
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

SCROLLED = b"scrollTop=document.documentElement.scrollHeight-document.documentElement.clientHeight;</script>"
# A read from a socket or pipe: whole lines are counted; a line cut by the read waits for the
# next one.
CHUNK = 262144
# The last words of a window that fell behind: its lines dropped, it closes.
DROP_NOTICE = b" log lines dropped: this window did not keep up"


class Reader:
    """Lines of the run seen by one reader and when each batch's last line came.

    The order of a batch's lines in the log is the daemon's (the web server refuses a post's
    values from its last to its first), so a batch counts as delivered when its last line to
    arrive arrives, and a reader is done when it has every line of the run, or its stream
    ended, or it has gone quiet for QUIET seconds after a line of the last batch came."""

    QUIET = 3.0

    def __init__(self, per_batch, batches, finished):
        self.per_batch = per_batch
        self.batches = batches
        self.finished = finished
        self.done = False
        self.lines = 0
        # batch: its lines seen, and when the latest of them came
        self.counts = collections.Counter()
        self.arrived = {}
        # batch: when its first line came
        self.first = {}
        self.buffer = b""
        self.last_data = None
        # The window's own notice that it dropped lines and closed.
        self.notice = False
        self.batch_of = re.compile(rb"Value for b(\d+)x")

    def feed(self, data, now):
        data = self.buffer + data
        end = data.rfind(b"\n") + 1
        self.buffer = data[end:]
        whole = data[:end]
        self.last_data = now
        if DROP_NOTICE in whole:
            self.notice = True
        batches = collections.Counter(self.batch_of.findall(whole))
        for batch, count in batches.items():
            batch = int(batch)
            self.counts[batch] += count
            self.lines += count
            self.arrived[batch] = now
            self.first.setdefault(batch, now)
        if self.lines >= self.batches * self.per_batch:
            self.finish()

    def idle(self, now):
        """No data came for a while: a reader that missed lines at the run's end is done too."""
        if self.batches - 1 in self.arrived and now - self.last_data > self.QUIET:
            self.finish()

    def finish(self):
        if not self.done:
            self.done = True
            self.finished.release()

    def short_batches(self):
        return sorted((b, c) for b, c in self.counts.items() if c != self.per_batch) + \
            [(b, 0) for b in range(self.batches) if b not in self.counts]

    def result(self, kind):
        return (kind, self.lines, self.arrived, self.first, self.notice, self.short_batches()[:8])


def pin(cpus):
    if cpus:
        os.sched_setaffinity(0, cpus)


def read_window(addr, path, per_batch, batches, cpus, ready, finished, stop, results):
    pin(cpus)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = context.wrap_socket(socket.create_connection((addr, 443), timeout=5), server_hostname="appliance.test")
    conn.sendall(("GET %s HTTP/1.1\r\nHost: appliance.test\r\n\r\n" % path).encode())
    seen = b""
    while SCROLLED not in seen:
        seen += conn.recv(65536)
    ready.release()
    reader = Reader(per_batch, batches, finished)
    conn.settimeout(0.5)
    while not stop.is_set():
        try:
            data = conn.recv(CHUNK)
        except socket.timeout:
            reader.idle(time.monotonic())
            continue
        if not data:
            break
        reader.feed(data, time.monotonic())
    # A window the daemon closed gets nothing more.
    reader.finish()
    conn.close()
    results.put(reader.result("logwatcher"))


def read_tails(logfile, tails, per_batch, batches, cpus, ready, finished, stop, results):
    pin(cpus)
    processes = [subprocess.Popen(["tail", "-F", "-n", "0", logfile], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL) for _ in range(tails)]
    readers = {p.stdout.fileno(): Reader(per_batch, batches, finished) for p in processes}
    for _ in processes:
        ready.release()
    open_fds = set(readers)
    while open_fds and not stop.is_set():
        now = time.monotonic()
        for reader in readers.values():
            if reader.last_data is not None:
                reader.idle(now)
        for fd in select.select(list(open_fds), [], [], 0.5)[0]:
            data = os.read(fd, CHUNK)
            if not data:
                open_fds.discard(fd)
                continue
            readers[fd].feed(data, time.monotonic())
    for process in processes:
        process.kill()
        process.wait()
    for reader in readers.values():
        results.put(reader.result("tail -f"))


def percentile(values, share):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))]


def split_cpus():
    """(the probe's CPUs, everyone else's), or (None, None) when there is one CPU."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        return None, None
    probe = int(os.environ.get("PROBE_CPU", allowed[-1]))
    if probe not in allowed:
        raise SystemExit("PROBE_CPU %d is not among the allowed CPUs %s" % (probe, allowed))
    return {probe}, set(allowed) - {probe}


def main():
    addr, session, _, logfile, windows, rate, seconds, obj = sys.argv[1:9]
    windows, rate, seconds = int(windows), int(rate), int(seconds)
    tails = int(sys.argv[9]) if len(sys.argv) > 9 else windows
    # Bursts well below a window's 1,000 queued lines.
    per_batch = max(1, rate // 20)
    batches = seconds * 20
    probe_cpus, other_cpus = split_cpus()
    pin(other_cpus)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    base = "https://%s/exec" % addr
    page = urllib.request.urlopen(
        "%s?module=config&sessionid=%s&inspect=%s.ROUTERNAME" % (base, session, obj), context=context).read()
    token = re.search(rb'name="token" value="([0-9a-f]+)"', page).group(1).decode()
    path = "/exec?module=configtools&sessionid=%s&tool=logwatcher&sourceobject=%s" % (session, obj)
    mp = multiprocessing.get_context("fork")
    stop = mp.Event()
    ready = mp.Semaphore(0)
    finished = mp.Semaphore(0)  # once per reader that is done
    results = mp.Queue()
    processes = [mp.Process(target=read_window,
                            args=(addr, path, per_batch, batches, other_cpus, ready, finished, stop, results))
                 for _ in range(windows)]
    if tails:
        processes.append(mp.Process(target=read_tails, args=(logfile, tails, per_batch, batches, probe_cpus, ready,
                                                             finished, stop, results)))
    for process in processes:
        process.start()
    for _ in range(windows + tails):
        if not ready.acquire(timeout=30):
            stop.set()
            raise SystemExit("a reader did not start within 30 s")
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
    # Every reader gets up to 30 s more for the last line; one that lost it is stopped then.
    expected = batches * per_batch
    deadline = time.monotonic() + 30
    for _ in range(windows + tails):
        if not finished.acquire(timeout=max(0.0, deadline - time.monotonic())):
            break
    stop.set()
    kinds = {"logwatcher": [], "tail -f": []}
    for _ in range(windows + tails):
        kind, lines, arrived, first, notice, short = results.get(timeout=60)
        kinds[kind].append((lines, arrived, first))
        if lines != expected:
            print("short: a %s reader got %d of %d lines, %s; short batches (batch:lines): %s" % (
                kind, lines, expected, "with its drop notice" if notice else "without a drop notice",
                " ".join("%d:%d" % item for item in short)))
    for process in processes:
        process.join()
    print("logged %d lines in %.1f s (%d a second asked for)" % (expected, sent_for, rate))
    # The log file's readers show when the logging thread wrote a batch: a window's delay
    # beyond theirs is the feed's, the window's and its reader's.
    written = {}
    for _, arrived, _ in kinds["tail -f"]:
        for b, t in arrived.items():
            written[b] = min(t, written.get(b, t))
    print("%-11s %8s %10s %10s %9s %9s %9s %9s %9s" % ("reader", "readers", "lines min", "lines mean", "p50 ms",
                                                       "p99 ms", "first p50", "file+ p50", "file+ p99"))
    for kind, readers in kinds.items():
        if not readers:
            continue
        delays = [(t - started[b]) * 1000 for _, arrived, _ in readers for b, t in arrived.items() if b in started]
        firsts = [(t - started[b]) * 1000 for _, _, first in readers for b, t in first.items() if b in started]
        beyond = [(t - written[b]) * 1000 for _, arrived, _ in readers for b, t in arrived.items() if b in written]
        counts = [lines for lines, _, _ in readers]
        print("%-11s %8d %10d %10.0f %9.1f %9.1f %9.1f %9.1f %9.1f" % (
            kind, len(readers), min(counts), sum(counts) / len(counts), percentile(delays, 0.5),
            percentile(delays, 0.99), percentile(firsts, 0.5), percentile(beyond, 0.5), percentile(beyond, 0.99)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
