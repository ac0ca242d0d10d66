#!/usr/bin/env python3
"""Delivery of the daemon's log to browser log watchers beside tail -f of its log file.

logwatcher.py ADDR SESSION PASSWORD_UNUSED LOGFILE WINDOWS RATE SECONDS OBJECT [TAILS]

Opens WINDOWS log watcher windows (HTTPS, "configtools"; none for a run without) and TAILS
(WINDOWS by default) "tail -F" readers of LOGFILE, then makes the daemon log RATE lines a
second for SECONDS seconds: every 50 ms one post of RATE/20 values the web server refuses
(the HTML configurator logs each), on one connection kept alive as a browser's. The headline
delay is each line's from the moment it was logged (the first of the log file's readers saw
its batch: a log line's time stamp has whole seconds) to the moment a window had it. A batch's delay
is the time from the start of its post until the last of its lines to arrive reached a reader.
Prints per kind: lines expected, lines delivered per reader (min, mean), line delay p50/p99
(ms), batch delay p50/p99, the delay of a batch's first line (p50), and the delay beyond the
first tail reader's for the same batch (p50/p99: what comes after the log file's write); and
each reader short of lines, with whether the window said it dropped them and its batches
short of lines.

The readers run apart from each other and from the poster, so that a reader falling behind
delays only itself: each window is read by a process of its own, and the tail readers (the
probe of the logging thread) by one process pinned to a CPU of its own, PROBE_CPU (by
default the last CPU this program may run on), while the windows' processes stay off that
CPU. The poster keeps off the windows' CPUs: on one of its own (POSTER_CPU) where that leaves
the windows one, else on the probe's at a lower priority (POSTER_NICE, 10). With a single CPU
nothing is pinned.
"""
import array
import collections
import http.client
import multiprocessing
import os
import pickle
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
# Where a line of the run names its batch and its number in it: "Value for b12x345".
LINE_MARK = b"Value for b"


class Reader:
    """Lines of the run seen by one reader and when each batch's last line came.

    The order of a batch's lines in the log is the daemon's (the web server refuses a post's
    values from its last to its first), so a batch counts as delivered when its last line to
    arrive arrives, and a reader is done when it has every line of the run, or its stream
    ended, or it has gone quiet for QUIET seconds after a line of the last batch came."""

    QUIET = 3.0

    def __init__(self, per_batch, batches, finished, line_times=None):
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
        self.line_of = re.compile(LINE_MARK + rb"(\d+)x(\d+)")
        # When each line (batch * per_batch + index) first came, 0.0 before; readers of one
        # kind may share it, so it holds the first of them to see each line.
        self.line_times = line_times if line_times is not None else new_line_times(per_batch, batches)

    def feed(self, data, now):
        data = self.buffer + data
        end = data.rfind(b"\n") + 1
        self.buffer = data[end:]
        whole = data[:end]
        self.last_data = now
        if DROP_NOTICE in whole:
            self.notice = True
        count = whole.count(LINE_MARK)
        if not count:
            return
        # A read's lines usually follow each other in the run's order: the window's stream
        # keeps the log's order and loses nothing, so they are counted and stamped as one range
        # from the first and the last line alone (a reader on a shared CPU must not spend it
        # per line); anything else line by line.
        per_batch, times = self.per_batch, self.line_times
        head = self.line_of.search(whole)
        tail = self.line_of.match(whole, whole.rfind(LINE_MARK))
        first = int(head.group(1)) * per_batch + int(head.group(2))
        last = int(tail.group(1)) * per_batch + int(tail.group(2))
        if last - first + 1 == count and 0 <= first and last < len(times) and (not times[first] or times[last]):
            if not times[first]:
                times[first:last + 1] = array.array("d", [now]) * count
            batches = {b: min(last, (b + 1) * per_batch - 1) - max(first, b * per_batch) + 1
                       for b in range(first // per_batch, last // per_batch + 1)}
        else:
            batches = collections.Counter()
            for batch, index in self.line_of.findall(whole):
                batch = int(batch)
                batches[batch] += 1
                at = batch * per_batch + int(index)
                if 0 <= at < len(times) and not times[at]:
                    times[at] = now
        for batch, count in batches.items():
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
        return (kind, self.lines, self.arrived, self.first, self.notice, self.short_batches()[:8], self.line_times)


def new_line_times(per_batch, batches):
    return array.array("d", bytes(8 * per_batch * batches))


def batch_logged(logged, per_batch):
    """When the log file's first reader saw each batch's first line (0.0 for none seen).

    The logging thread writes a batch's lines to the file ten at a time, within a few
    milliseconds, but the tail readers see a batch's last lines up to 50 ms after its first
    (their own lag, on a CPU they share), so a line's own first sight in the file can be late
    while its batch's is not."""
    return [min((t for t in logged[b:b + per_batch] if t), default=0.0) for b in range(0, len(logged), per_batch)]


def line_delays(shown, logged, per_batch):
    """Per line a reader got: the time from its being logged, as the log file's first sight of
    its batch, to the reader having it (ms); an upper bound, by the time the logging thread
    took to reach the line within its batch. Lines of batches the file's readers missed are
    left out."""
    at = batch_logged(logged, per_batch)
    return [(t - at[k // per_batch]) * 1000 for k, t in enumerate(shown) if t and at[k // per_batch]]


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
    # The log file's first sight of each line, whichever reader had it.
    seen = new_line_times(per_batch, batches)
    readers = {p.stdout.fileno(): Reader(per_batch, batches, finished, seen) for p in processes}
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
    for number, reader in enumerate(readers.values()):
        # The shared times once.
        kind, *rest, _ = reader.result("tail -f")
        results.put((kind, *rest, seen if number == 0 else None))


def percentile(values, share):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))]


def split_cpus(allowed, probe=None, poster=None):
    """(the probe's CPUs, the windows' CPUs, the poster's CPUs) of the CPUs allowed, or all None
    with one CPU. The probe gets the last CPU (or PROBE_CPU); the poster one of its own
    (POSTER_CPU, by default the one before the probe's) where that leaves the windows one, else
    the probe's, where it runs below the probe's priority (see POSTER_NICE)."""
    allowed = sorted(allowed)
    if len(allowed) < 2:
        return None, None, None
    probe = allowed[-1] if probe is None else probe
    if probe not in allowed:
        raise SystemExit("PROBE_CPU %d is not among the allowed CPUs %s" % (probe, allowed))
    rest = [cpu for cpu in allowed if cpu != probe]
    if poster is None:
        poster = rest[-1] if len(rest) >= 2 else probe
    if poster not in allowed:
        raise SystemExit("POSTER_CPU %d is not among the allowed CPUs %s" % (poster, allowed))
    windows = set(rest) - {poster} or set(rest)
    return {probe}, windows, {poster}


def optional_int(name):
    return int(os.environ[name]) if os.environ.get(name) else None


class Poster:
    """Makes the daemon log a batch: one post of refused values on a connection kept alive, as a
    browser's form post goes (a connection the daemon closed is opened again)."""

    def __init__(self, addr, context):
        self.connection = http.client.HTTPSConnection(addr, 443, context=context, timeout=30)

    def post(self, body):
        for attempt in range(2):
            try:
                self.connection.request("POST", "/exec", body=body, headers={
                    "Connection": "keep-alive", "Content-Type": "application/x-www-form-urlencoded"})
                response = self.connection.getresponse()
                response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.connection.close()
                return
            except (http.client.HTTPException, OSError):
                self.connection.close()
                if attempt:
                    raise


def main():
    addr, session, _, logfile, windows, rate, seconds, obj = sys.argv[1:9]
    windows, rate, seconds = int(windows), int(rate), int(seconds)
    tails = int(sys.argv[9]) if len(sys.argv) > 9 else windows
    # Bursts well below a window's 1,000 queued lines.
    per_batch = max(1, rate // 20)
    batches = seconds * 20
    probe_cpus, window_cpus, poster_cpus = split_cpus(os.sched_getaffinity(0), optional_int("PROBE_CPU"),
                                                      optional_int("POSTER_CPU"))
    pin(window_cpus)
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
                            args=(addr, path, per_batch, batches, window_cpus, ready, finished, stop, results))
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
    # The poster keeps off the windows' CPUs; on the probe's it yields to the probe.
    pin(poster_cpus)
    if poster_cpus is not None and poster_cpus == probe_cpus:
        os.nice(int(os.environ.get("POSTER_NICE", "10")))
    poster = Poster(addr, context)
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
        poster.post(body.encode())
    sent_for = time.monotonic() - begin
    # Every reader gets up to 30 s more for the last line; one that lost it is stopped then.
    expected = batches * per_batch
    deadline = time.monotonic() + 30
    for _ in range(windows + tails):
        if not finished.acquire(timeout=max(0.0, deadline - time.monotonic())):
            break
    stop.set()
    kinds = {"logwatcher": [], "tail -f": []}
    logged = None
    for _ in range(windows + tails):
        kind, lines, arrived, first, notice, short, line_times = results.get(timeout=60)
        kinds[kind].append((lines, arrived, first, line_times))
        if kind == "tail -f" and line_times is not None:
            logged = line_times
        if lines != expected:
            print("short: a %s reader got %d of %d lines, %s; short batches (batch:lines): %s" % (
                kind, lines, expected, "with its drop notice" if notice else "without a drop notice",
                " ".join("%d:%d" % item for item in short)))
    for process in processes:
        process.join()
    print("logged %d lines in %.1f s (%d a second asked for)" % (expected, sent_for, rate))
    if os.environ.get("LINES_FILE"):
        # Every time the run took, for a closer look: the posts' starts, the log file's first
        # sight of each line, and each window's.
        with open(os.environ["LINES_FILE"], "wb") as out:
            pickle.dump({"started": started, "logged": logged, "per_batch": per_batch,
                         "windows": [times for _, _, _, times in kinds["logwatcher"]]}, out)
    print(report(kinds, started, logged, per_batch))
    return 0


def report(kinds, started, logged, per_batch):
    """The table: per kind of reader, lines got, and delays in ms. "line p50/p99" (the
    headline): each line from its being logged (the log file's first sight of its batch, see
    line_delays) to the moment this reader had it; without file readers, "-". "post": a
    batch's last line from the start of its post; "first": a batch's first line from the same
    start; "file+": a batch's last line beyond the file's first reader's."""
    # The log file's readers show when the logging thread wrote a batch: a window's delay
    # beyond theirs is the feed's, the window's and its reader's.
    written = {}
    for _, arrived, _, _ in kinds["tail -f"]:
        for b, t in arrived.items():
            written[b] = min(t, written.get(b, t))
    rows = ["%-11s %8s %10s %10s %9s %9s %9s %9s %9s %9s %9s" % (
        "reader", "readers", "lines min", "lines mean", "line p50", "line p99", "post p50", "post p99", "first p50",
        "file+ p50", "file+ p99")]
    for kind, readers in kinds.items():
        if not readers:
            continue
        delays = [(t - started[b]) * 1000 for _, arrived, _, _ in readers for b, t in arrived.items() if b in started]
        firsts = [(t - started[b]) * 1000 for _, _, first, _ in readers for b, t in first.items() if b in started]
        beyond = [(t - written[b]) * 1000 for _, arrived, _, _ in readers for b, t in arrived.items() if b in written]
        lines = [] if logged is None or kind == "tail -f" else \
            [d for _, _, _, shown in readers if shown is not None for d in line_delays(shown, logged, per_batch)]
        counts = [count for count, _, _, _ in readers]
        row = "%-11s %8d %10d %10.0f " % (kind, len(readers), min(counts), sum(counts) / len(counts))
        row += "%9s %9s " % (("%.1f" % percentile(lines, 0.5), "%.1f" % percentile(lines, 0.99)) if lines else ("-", "-"))
        row += "%9.1f %9.1f %9.1f %9.1f %9.1f" % (percentile(delays, 0.5), percentile(delays, 0.99),
                                                    percentile(firsts, 0.5), percentile(beyond, 0.5),
                                                    percentile(beyond, 0.99))
        rows.append(row)
    return "\n".join(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
