#!/usr/bin/python3
"""Hostile web clients against the daemon's web server, one table of cases.

Usage: httphostile_client.py SERVER NORMAL_SOURCE HOSTILE_SOURCE...
(at least 14 hostile source addresses: ten hold idle connections, one trickles,
one holds half-open TLS, one an unread download, the rest run the quick cases)

Every case opens a bounded number of connections from the hostile source
addresses and says what the server must do with each: answer with a status and
close, close without a reply, or refuse at accept. "quick" cases must end within
their own few seconds; "held" cases are cut by the server's own bounds (60 s
without a byte, 60 s of a reply nobody reads), so they are opened first and
checked last, while the quick ones run (the download after twice its bound: the
blocked send gives up, then the wait for room). Meanwhile a normal curl from its own
address fetches the start page again and again and must get 200 every time.

Prints "ok NAME" per passed check and "FAIL NAME: why" otherwise; exit status 1
when anything failed.
"""
import os
import resource
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import warnings

# TLS 1.0 is asked for on purpose.
warnings.filterwarnings("ignore", category=DeprecationWarning)

SERVER = sys.argv[1]
NORMAL = sys.argv[2]
HOSTILE = sys.argv[3:]
IDLE_SOURCES, LORIS_SOURCE, HALF_OPEN_SOURCE, DOWNLOAD_SOURCE = HOSTILE[:10], HOSTILE[10], HOSTILE[11], HOSTILE[12]
QUICK_SOURCES = HOSTILE[13:]
PER_ADDRESS = 26  # the web kind's per-address admission
IDLE_BOUND = 60  # seconds without a byte before the server's 408
SEND_BOUND = 60  # seconds of a reply the client does not take
GRACE = 10  # scheduling slack on a loaded machine

failures = []
lock = threading.Lock()


def report(name, ok, why=""):
    with lock:
        if ok:
            print("ok " + name, flush=True)
        else:
            failures.append(name)
            print("FAIL %s: %s" % (name, why), flush=True)


def connect(port, source, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((SERVER, port))
    return s


def outcome(s, deadline):
    """What the server did by the deadline: ("status", first line), ("bytes",
    first bytes) for a reply that is no HTTP status line, ("closed", ""),
    ("reset", "") or ("open", "")."""
    data = b""

    def answered():
        if data.startswith(b"HTTP/"):
            return ("status", data.split(b"\r\n")[0].decode("latin-1"))
        return ("bytes", data[:16].hex())

    first = True
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            if not first:
                return ("open", "")
            left = 0.2  # a deadline already past: still look at what came
        first = False
        s.settimeout(left)
        try:
            piece = s.recv(65536)
        except socket.timeout:
            return ("open", "")
        except (ConnectionResetError, BrokenPipeError):
            return answered() if data else ("reset", "")
        except ssl.SSLError:
            return ("closed", "")
        if not piece:
            return answered() if data else ("closed", "")
        data += piece


def send_quietly(s, data):
    # The server may answer and close before all of it is sent.
    try:
        s.sendall(data)
    except (ConnectionResetError, BrokenPipeError, socket.timeout):
        pass


def expect_status(code):
    return lambda result: result[0] == "status" and result[1].split(" ")[1:2] == [str(code)]


def expect_refusal(*codes):
    # A client still sending when the answer comes may meet the reset first.
    return lambda result: any(expect_status(c)(result) for c in codes) or result[0] == "reset"


def expect_tls_refusal(result):
    # Closed, at most after a TLS alert record (content type 21).
    return expect_no_reply(result) or (result[0] == "bytes" and result[1].startswith("15"))


def expect_no_reply(result):
    return result[0] in ("closed", "reset")


def sending(port, payload):
    def run(source):
        s = connect(port, source)
        send_quietly(s, payload)
        return s
    return run


def plain_request(payload):
    return sending(80, payload)


def raw_tls(payload):
    return sending(443, payload)


def tls10_only(source):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1
    raw = connect(443, source)
    try:
        context.wrap_socket(raw, server_hostname="appliance.test")
    except (ssl.SSLError, ConnectionError, OSError):
        return None  # refused during the handshake (the socket went with it): what is wanted
    raise AssertionError("a TLS 1.0 session was opened")


def client_hello_head():
    # A record and handshake header announcing far more than follows.
    body = b"\x03\x03" + os.urandom(32) + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00"
    handshake = b"\x01" + struct.pack(">I", 4000)[1:] + body
    return b"\x16\x03\x01" + struct.pack(">H", 4004) + handshake


def websocket_upgrade(source):
    s = connect(80, source)
    send_quietly(s, b"GET / HTTP/1.1\r\nHost: appliance.test\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    b"Sec-WebSocket-Protocol: flood\r\n\r\n" +
                 # frames behind the upgrade, unmasked, as a flood would send them
                 (b"\x81\x7e\x00\x80" + b"x" * 128) * 16)
    return s


def frames_without_upgrade(source):
    # No line end anywhere: refused once it passes the line bound.
    s = connect(80, source)
    send_quietly(s, b"\x82\xff" + struct.pack(">Q", 1 << 40) + b"\x00" * 4 + b"y" * 16384)
    return s


def head(lines=0, line_bytes=0, target="/index.html"):
    fields = b"".join(b"X-F%d: v\r\n" % i for i in range(lines))
    if line_bytes:
        fields += b"X-Long: " + b"a" * line_bytes + b"\r\n"
    return b"GET " + target.encode() + b" HTTP/1.1\r\nHost: appliance.test\r\n" + fields + b"\r\n"


# name, count, opener(source) -> socket, check(result) -> bool, seconds
QUICK = [
    ("head_1MiB", 4, plain_request(head(line_bytes=1 << 20)), expect_refusal(431), 10),
    ("header_line_10000_bytes", 8, plain_request(head(line_bytes=10000)), expect_status(431), 5),
    ("header_lines_51", 8, plain_request(head(lines=51)), expect_status(431), 5),
    ("header_lines_50_served", 4, plain_request(head(lines=49)), expect_status(200), 5),
    ("request_line_9000", 8, plain_request(head(target="/" + "b" * 9000)), expect_status(414), 5),
    ("request_line_one_word", 8, plain_request(b"GARBAGE\r\n\r\n"), expect_no_reply, 5),
    ("request_line_four_words", 8, plain_request(b"GET / HTTP/1.1 more\r\n\r\n"), expect_no_reply, 5),
    ("request_line_not_http", 8, plain_request(b"GET / FTP/1.1\r\n\r\n"), expect_status(400), 5),
    ("http2_preface", 8, plain_request(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), expect_no_reply, 5),
    ("header_without_colon", 8, plain_request(b"GET / HTTP/1.1\r\nnocolon\r\n\r\n"), expect_status(400), 5),
    ("tls_garbage", 8, raw_tls(os.urandom(4096)), expect_tls_refusal, 10),
    ("tls_plain_http", 8, raw_tls(head()), expect_tls_refusal, 10),
    ("tls_bad_client_hello", 8, raw_tls(client_hello_head() + os.urandom(4000)), expect_tls_refusal, 10),
    ("tls_10_only", 4, tls10_only, expect_tls_refusal, 10),
    ("websocket_unknown_protocol_flood", 40, websocket_upgrade, expect_status(404), 10),
    ("websocket_frames_without_upgrade", 8, frames_without_upgrade, expect_refusal(414, 431), 10),
]

BIG_FILE = "/big.bin"
BIG_FILE_BYTES = 16 << 20  # well beyond what the socket buffers hold


def stop_reading(source):
    s = connect(80, source)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    send_quietly(s, b"GET " + BIG_FILE.encode() + b" HTTP/1.1\r\nHost: appliance.test\r\n\r\n")
    return s


def half_open_tls(source):
    s = connect(443, source)
    send_quietly(s, client_hello_head()[:24])
    return s


def idle(source):
    return connect(80, source)


def slowloris_opener(source):
    s = connect(80, source)
    send_quietly(s, b"G")
    return s


def read_rest(s, seconds=10):
    """Everything the server still sends: (bytes, ended), ended false when it
    kept the connection open."""
    total = 0
    deadline = time.monotonic() + seconds
    s.settimeout(1)
    while time.monotonic() < deadline:
        try:
            piece = s.recv(1 << 20)
        except socket.timeout:
            continue
        except ConnectionError:
            return total, True
        if not piece:
            return total, True
        total += len(piece)
    return total, False


normal_results = {"ok": 0, "bad": []}
stop_normal = threading.Event()


def normal_client():
    while not stop_normal.is_set():
        # --max-time is the bound of one page, not a measure of speed.
        done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                               "--interface", NORMAL, "http://%s/index.html" % SERVER],
                              capture_output=True, text=True)
        with lock:
            if done.stdout == "200":
                normal_results["ok"] += 1
            else:
                normal_results["bad"].append(done.stdout or "exit %d" % done.returncode)
        time.sleep(0.2)


def run_quick():
    for name, count, opener, check, seconds in QUICK:
        sockets = []
        results = []
        threads = []

        def one(source, name=name, opener=opener, seconds=seconds):
            try:
                s = opener(source)
            except (ConnectionError, OSError) as error:
                results.append(("reset", str(error)))
                return
            except AssertionError as error:
                results.append(("wrong", str(error)))
                return
            if s is None:
                results.append(("closed", "in the TLS handshake"))
                return
            results.append(outcome(s, time.monotonic() + seconds))
            sockets.append(s)

        for i in range(count):
            t = threading.Thread(target=one, args=(QUICK_SOURCES[i % len(QUICK_SOURCES)],))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        bad = [r for r in results if not check(r)]
        report(name, not bad and len(results) == count, "%d of %d: %s" % (len(bad), count, bad[:3]))
        for s in sockets:
            s.close()


def open_many(opener, total, addresses):
    """Up to PER_ADDRESS connections stay per address; the rest are closed at
    accept. Returns (held, refused)."""
    held, refused = [], 0
    per = total // len(addresses)
    for source in addresses:
        for _ in range(per):
            try:
                held.append(opener(source))
            except (ConnectionError, OSError):
                refused += 1
    # Refused ones were reset after the connect: find them (the server may
    # still be working through its accept queue).
    alive = held
    for _ in range(20):
        time.sleep(1)
        alive, refused = sort_out(alive, refused)
        if len(alive) <= PER_ADDRESS * len(addresses):
            break
    return alive, refused


def sort_out(held, refused):
    alive = []
    for s in held:
        s.setblocking(False)
        try:
            data = s.recv(1)
            if data == b"":
                refused += 1
                s.close()
                continue
        except BlockingIOError:
            pass
        except ConnectionError:
            refused += 1
            s.close()
            continue
        s.setblocking(True)
        alive.append(s)
    return alive, refused


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    normal = threading.Thread(target=normal_client)
    normal.start()
    start = time.monotonic()

    # Held cases first: the server's own bounds run while the quick ones go.
    idle_addresses = IDLE_SOURCES
    idle_held, idle_refused = open_many(idle, 5000, idle_addresses)
    idle_opened = time.monotonic()  # the last of them, at the latest
    admitted = len(idle_held)
    report("idle_5000_admitted_per_address", admitted == PER_ADDRESS * len(idle_addresses) and
           idle_refused == 5000 - admitted,
           "%d held, %d refused" % (admitted, idle_refused))
    loris = [slowloris_opener(LORIS_SOURCE) for _ in range(4)]
    halfopen = [half_open_tls(HALF_OPEN_SOURCE) for _ in range(8)]
    halfopen_opened = time.monotonic()
    download = [stop_reading(DOWNLOAD_SOURCE) for _ in range(2)]
    download_opened = time.monotonic()
    loris_stop = threading.Event()

    def trickle():
        # One byte a second: the head never ends, the server keeps serving.
        while not loris_stop.is_set():
            for s in loris:
                send_quietly(s, b"E")
            time.sleep(1)

    trickler = threading.Thread(target=trickle)
    trickler.start()

    run_quick()

    # The held ones end by the server's bounds, counted from their own start
    # (a TLS handshake first takes up to 10 s of tries).
    idle_deadline = idle_opened + IDLE_BOUND + GRACE
    halfopen_deadline = halfopen_opened + 10 + IDLE_BOUND + GRACE
    results = [outcome(s, idle_deadline) for s in idle_held]
    late = [r for r in results if r[0] == "open"]
    wrong = [r for r in results if r[0] == "status" and " 408 " not in r[1] + " "]
    report("idle_closed_with_408_within_their_bound", not late and not wrong,
           "%d still open, %d other: %s" % (len(late), len(wrong), wrong[:3]))
    results = [outcome(s, halfopen_deadline) for s in halfopen]
    report("half_open_tls_closed_within_the_idle_bound", all(r[0] != "open" for r in results), str(results))
    # The send bound twice: the blocked send gives up, then the wait for room.
    time.sleep(max(0, download_opened + 2 * SEND_BOUND + GRACE - time.monotonic()))
    # Read now, a download still served would run to its end; a cut one
    # gives only what was on its way and no more.
    rest = [read_rest(s) for s in download]
    report("unread_download_cut_within_the_send_bound", all(total < BIG_FILE_BYTES for total, _ in rest),
           str(rest))
    # The trickling client held its place all along: it is no reason for a
    # refusal of others, and it is cut by the 120 s head bound (not waited for).
    loris_stop.set()
    trickler.join()
    for group in (idle_held, halfopen, download, loris):
        for s in group:
            s.close()

    stop_normal.set()
    normal.join()
    report("normal_client_served_throughout", not normal_results["bad"] and normal_results["ok"] > 10,
           "%d served, failures %s" % (normal_results["ok"], normal_results["bad"][:5]))
    print("served the normal client %d times in %d s" % (normal_results["ok"], time.monotonic() - start),
          flush=True)
    sys.exit(1 if failures else 0)


main()
