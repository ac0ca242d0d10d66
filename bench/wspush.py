#!/usr/bin/python3
"""Push latency and broadcast rate of websockets, ours beside a python3-websockets server.

    wspush.py daemon ADDRESS USER PASSWORD COUNTS SECONDS SOURCE...
    wspush.py peer CERT KEY COUNTS SECONDS

"daemon": COUNTS (e.g. 10,100,1000) sessions log in, spread over the SOURCE addresses (the
daemon takes at most 64 websockets from one address), and each opens its "ajaxmessages"
websocket. A probe is one request on a kept-alive HTTPS connection (no handshake per
probe): a change to the AJAX configurator with the session's cookie from another site's
page (a foreign Origin), which the daemon refuses and logs without a delay or a change;
the line is pushed to every websocket.

"peer": the same readers against a python3-websockets server on 127.0.0.1 over TLS that
broadcasts every text a control client sends; a probe is one such text.

Neither side's clients may be the bound: the websockets are read by READERS processes
(sockets shared out among them) as bare TLS streams in which the probe texts are counted
(a websocket library's work per message bounded the rate at 10 sockets). With
WSPUSH_READER naming tools/corvalin-wsreader (C++, epoll, the same commands) at most
C_READERS (WSPUSH_C_READERS, default 2) of those read every socket; without it, Python
readers, one per socket up to MAX_READERS (at 100 sockets and more they fell behind the
daemon). WSPUSH_SERVER_CPUS (set by wspush.sh) pins the peer's server there. The probes come
from processes of their own, and the
coordinator only logs in, starts them and counts. Times are CLOCK_MONOTONIC
(time.monotonic), which every process of the machine reads alike, so a probe's send time
in one process and its receipt in another compare directly.
Latency: from sending the probe to each socket's receipt (p50/p99 over 20 probes, every
socket counted). Rate: PROBE_PROCESSES processes send probes as fast as they can for
SECONDS (PIPELINE probes, then a wait for the server to have taken them: the daemon's
pipelined in one write and their replies read, the peer's followed by a question); lines each
socket received per second, and probes sent per second (the probe side can still be the
bound: compare the two). The daemon keeps 1,024 log texts for its websockets: lines beyond
what its websocket thread sends are dropped there (and counted), not queued.

One line per row: "kind count p50_ms p99_ms" and "kind rate count lines/s sent/s ended" (ended:
websockets the server closed during the row).
"""
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import ajaxclient  # noqa: E402
import websockets  # noqa: E402

PROBE_TEXT = "Change from another site"
ROUNDS = 20
PROBE_PROCESSES = 4
PIPELINE = 16
SOCKETS_PER_READER = 1
MAX_READERS = 10
C_READER = os.environ.get("WSPUSH_READER")
C_READERS = int(os.environ.get("WSPUSH_C_READERS", "2"))
SERVER_CPUS = os.environ.get("WSPUSH_SERVER_CPUS")
HERE = os.path.abspath(__file__)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def reader_count(sockets):
    if C_READER:
        return max(1, min(C_READERS, sockets))
    return max(1, min(MAX_READERS, sockets // SOCKETS_PER_READER))


class Child:
    """A helper process of this script, talked to by lines on its stdin and stdout."""

    def __init__(self, process):
        self.process = process

    @classmethod
    async def start(cls, *args):
        process = await asyncio.create_subprocess_exec(sys.executable, HERE, *args, stdin=asyncio.subprocess.PIPE,
                                                       stdout=asyncio.subprocess.PIPE, limit=2 ** 22)
        return cls(process)

    @classmethod
    async def start_c_reader(cls, targets):
        """tools/corvalin-wsreader with its targets, told to open them."""
        process = await asyncio.create_subprocess_exec(C_READER, PROBE_TEXT, stdin=asyncio.subprocess.PIPE,
                                                       stdout=asyncio.subprocess.PIPE, limit=2 ** 22)
        child = cls(process)
        for target in targets:
            url = urllib.parse.urlsplit(target["url"])
            path = (url.path or "/") + ("?" + url.query if url.query else "")
            await child.send("target %s %d %s %s %s" % (url.hostname, url.port or 443, target.get("source") or "-",
                                                        path, ",".join(target.get("subprotocols", []))))
        await child.send("open")
        return child

    async def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        await self.process.stdin.drain()

    async def line(self, timeout=120):
        text = await asyncio.wait_for(self.process.stdout.readline(), timeout)
        if not text:
            raise SystemExit("a helper process ended early")
        return text.decode().strip()

    async def ask(self, line, timeout=120):
        await self.send(line)
        return await self.line(timeout)

    async def stop(self):
        if self.process.returncode is None:
            try:
                await self.send("quit")
                await asyncio.wait_for(self.process.wait(), 30)
            except (asyncio.TimeoutError, BrokenPipeError, ConnectionResetError):
                self.process.kill()
                await self.process.wait()


async def stdin_lines():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        yield line.decode().strip()


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


# An unsolicited pong (RFC 6455 allows one as a one-way heartbeat): masked,
# empty. It keeps the daemon from pinging and then closing a reader that
# never sends anything.
HEARTBEAT = bytes([0x8A, 0x80, 1, 2, 3, 4])
HEARTBEAT_SECONDS = 10


async def open_raw(target, context):
    """A websocket as bare TLS: the upgrade by hand, then the server's bytes as they come."""
    url = urllib.parse.urlsplit(target["url"])
    path = (url.path or "/") + ("?" + url.query if url.query else "")
    kwargs = {"local_addr": (target["source"], 0)} if target.get("source") else {}
    reader, writer = await asyncio.open_connection(url.hostname, url.port or 443, ssl=context,
                                                   limit=2 ** 22, **kwargs)
    fields = ["GET %s HTTP/1.1" % path, "Host: %s" % url.netloc, "Upgrade: websocket", "Connection: Upgrade",
              "Sec-WebSocket-Key: %s" % base64.b64encode(os.urandom(16)).decode(), "Sec-WebSocket-Version: 13"]
    if target.get("subprotocols"):
        fields.append("Sec-WebSocket-Protocol: %s" % ", ".join(target["subprotocols"]))
    writer.write(("\r\n".join(fields) + "\r\n\r\n").encode())
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 60)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise SystemExit("the upgrade was refused: %r" % head[:200])
    return reader, writer


async def reader_main(spec):
    """A reader process: opens its websockets and tells the receipt times of probe texts.

    The reader does not parse frames: server frames are unmasked, so each probe text is
    counted where it appears in the decrypted bytes (also across two reads), which lets one
    process keep up with far more lines than a websocket library's per-message work.

    Commands: "mark" answers how many probe texts each socket has received so far (a JSON
    list); "times K" answers, once every socket has more than K[i] of them or 10 s passed,
    the receipt time of text K[i] per socket (null where none came); "count" answers the
    total received and how many of its websockets the server ended; "quit" closes.
    """
    config = json.loads(spec)
    context = ssl._create_unverified_context()
    limit = asyncio.Semaphore(20)
    probe = PROBE_TEXT.encode()
    counts = []
    # Per socket: (texts received so far, time) after each read that brought some.
    marks = []
    arrived = asyncio.Event()
    ended = []

    async def open_one(target):
        # Ten readers open at once: a handshake the daemon's connection limiter
        # turns away is tried again.
        async with limit:
            for attempt in range(5):
                try:
                    return await open_raw(target, context)
                except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
                    if attempt == 4:
                        raise
                    await asyncio.sleep(0.5 * (attempt + 1))

    sockets = await asyncio.gather(*[open_one(t) for t in config["targets"]])

    async def listen(index, reader):
        tail = b""
        while True:
            try:
                data = await reader.read(2 ** 20)
            except (ConnectionError, ssl.SSLError):
                data = b""
            if not data:
                ended.append(index)
                return
            now = time.monotonic()
            chunk = tail + data
            found = chunk.count(probe)
            if found:
                counts[index] += found
                marks[index].append((counts[index], now))
                arrived.set()
            tail = chunk[-(len(probe) - 1):]

    async def heartbeat():
        while True:
            await asyncio.sleep(HEARTBEAT_SECONDS)
            for _, writer in sockets:
                writer.write(HEARTBEAT)

    def receipt(index, k):
        for count, when in marks[index]:
            if count > k:
                return when
        return None

    for _ in sockets:
        counts.append(0)
        marks.append([])
    tasks = [asyncio.ensure_future(listen(i, r)) for i, (r, _) in enumerate(sockets)]
    tasks.append(asyncio.ensure_future(heartbeat()))
    say("ready %d" % len(sockets))
    async for command in stdin_lines():
        if command == "mark":
            say(json.dumps(counts))
        elif command.startswith("times "):
            wanted = json.loads(command[6:])
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(c <= k for c, k in zip(counts, wanted)):
                arrived.clear()
                try:
                    await asyncio.wait_for(arrived.wait(), max(0.0, deadline - time.monotonic()))
                except asyncio.TimeoutError:
                    break
            say(json.dumps([receipt(i, k) for i, k in enumerate(wanted)]))
            # Only the latency rows ask for times: what came before is not needed again.
            for i, k in enumerate(wanted):
                marks[i] = [m for m in marks[i] if m[0] > k]
        elif command == "count":
            say("%d %d" % (sum(counts), len(ended)))
        elif command == "quit":
            break
    for task in tasks:
        task.cancel()
    for _, writer in sockets:
        writer.close()


class PipelinedProber:
    """The daemon's probe on one kept-alive TLS connection, requests written in batches."""

    def __init__(self, address, source, path, cookie):
        self.request = ("GET %s HTTP/1.1\r\nHost: %s\r\nCookie: sessionid=%s\r\n"
                        "Origin: https://elsewhere.example\r\nConnection: keep-alive\r\n\r\n"
                        % (path, address, cookie)).encode()
        raw = socket.create_connection((address, 443), timeout=20, source_address=(source, 0))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ssl._create_unverified_context().wrap_socket(raw, server_hostname=address)
        self.buffer = b""

    def replies(self, count):
        """Reads count whole replies; each must be the refusal."""
        while count:
            head_end = self.buffer.find(b"\r\n\r\n")
            if head_end >= 0:
                head = self.buffer[:head_end].decode("latin-1")
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                end = head_end + 4 + length
                if len(self.buffer) >= end:
                    body = self.buffer[head_end + 4:end]
                    if b"own pages only" not in body:
                        raise SystemExit("the probe was not refused: %r" % self.buffer[:300])
                    self.buffer = self.buffer[end:]
                    count -= 1
                    continue
            more = self.sock.recv(65536)
            if not more:
                raise SystemExit("the daemon closed the probe connection")
            self.buffer += more

    def one(self):
        sent = time.monotonic()
        self.sock.sendall(self.request)
        self.replies(1)
        return sent

    def batch(self):
        self.sock.sendall(self.request * PIPELINE)
        self.replies(PIPELINE)
        return PIPELINE


async def prober_main(kind, spec):
    """A probe process. Commands: "one" sends one probe and answers its send time (after
    the send completed, for the peer: the reply for the daemon); "for S" sends for S
    seconds as fast as it can and answers how many; "quit"."""
    config = json.loads(spec)
    control = None
    if kind == "probe-daemon":
        prober = PipelinedProber(config["address"], config["source"], config["path"], config["cookie"])

        async def one():
            return prober.one()

        async def batch():
            return prober.batch()
    else:
        control = await websockets.connect(config["url"], ssl=ssl._create_unverified_context(), ping_interval=None)

        async def one():
            sent = time.monotonic()
            await control.send(PROBE_TEXT)
            return sent

        async def batch():
            # As the daemon's probes wait for their replies: the peer works through a
            # control connection's texts in order, so once "count?" is answered the
            # batch is broadcast. No backlog outlives the burst (to reach the next
            # row's sockets), and the peer is never asked more than it can take.
            for _ in range(PIPELINE):
                await control.send(PROBE_TEXT)
            await control.send("count?")
            await control.recv()
            return PIPELINE

    say("ready")
    async for command in stdin_lines():
        if command == "one":
            say(repr(await one()))
        elif command.startswith("for "):
            stop = time.monotonic() + float(command[4:])
            sent = 0
            while time.monotonic() < stop:
                sent += await batch()
            say(str(sent))
        elif command == "quit":
            break
    if control:
        await control.close()


async def measure(kind, readers, latency_prober, rate_probers, count, seconds):
    latencies = []
    for _ in range(ROUNDS):
        marks = [await r.ask("mark") for r in readers]
        sent = float(await latency_prober.ask("one"))
        for reader, mark in zip(readers, marks):
            for received in json.loads(await reader.ask("times " + mark, 30)):
                if received is not None:
                    latencies.append((received - sent) * 1000)
    if not latencies:
        raise SystemExit("%s: no probe arrived" % kind)
    print("%s %d %.2f %.2f" % (kind, count, percentile(latencies, 0.5), percentile(latencies, 0.99)), flush=True)

    # Lines per socket over the probing time.
    async def received():
        answers = [(await r.ask("count")).split() for r in readers]
        return sum(int(a[0]) for a in answers), sum(int(a[1]) for a in answers)

    before, _ = await received()
    for prober in rate_probers:
        await prober.send("for %g" % seconds)
    sent = sum([int(await p.line(seconds + 60)) for p in rate_probers])
    # What is on its way (socket buffers hold seconds of lines) is let arrive:
    # until the count stands still for a second, at most 30 s.
    after, ended = await received()
    for _ in range(30):
        await asyncio.sleep(1)
        latest, ended = await received()
        if latest == after:
            break
        after = latest
    lines = (after - before) / count
    print("%s rate %d %.0f %.0f %d" % (kind, count, lines / seconds, sent / seconds, ended), flush=True)


async def start_readers(targets):
    n = reader_count(len(targets))
    if C_READER:
        readers = await asyncio.gather(*[Child.start_c_reader(targets[i::n]) for i in range(n)])
    else:
        readers = await asyncio.gather(*[Child.start("reader", json.dumps({"targets": targets[i::n]}))
                                         for i in range(n)])
    for reader in readers:
        if not (await reader.line(300)).startswith("ready"):
            raise SystemExit("a reader did not open its websockets")
    return readers


async def start_probers(kind, spec):
    probers = await asyncio.gather(*[Child.start(kind, json.dumps(spec)) for _ in range(PROBE_PROCESSES + 1)])
    for prober in probers:
        if await prober.line(60) != "ready":
            raise SystemExit("a probe process did not start")
    # The first sends the latency probes, the others the rate's.
    return probers[0], probers[1:]


async def run_rows(kind, counts, seconds, targets_for, probers, opened=None):
    latency_prober, rate_probers = probers
    try:
        for count in counts:
            readers = await start_readers(await targets_for(count))
            try:
                if opened:
                    await opened(count)
                await measure(kind, readers, latency_prober, rate_probers, count, seconds)
            finally:
                await asyncio.gather(*[r.stop() for r in readers])
    finally:
        await asyncio.gather(*[p.stop() for p in [latency_prober] + rate_probers])


async def daemon(address, user, password, counts, seconds, sources):
    loop = asyncio.get_running_loop()

    def login(i):
        client = ajaxclient.AjaxClient(address, source=sources[i % len(sources)])
        client.login(user, password)
        if not client.session:
            raise SystemExit("login %d failed" % i)
        return client

    prober = login(0)
    path = "/exec?" + urllib.parse.urlencode(
        [("module", "ajaxconfig"), ("action", "submit"), ("inspect", "ROUTERLOGGINGSETTINGS")])
    probers = await start_probers("probe-daemon",
                                  {"address": address, "source": sources[0], "path": path, "cookie": prober.session})
    clients = []

    async def targets_for(count):
        while len(clients) < count:
            more = count - len(clients)
            clients.extend(await asyncio.gather(*[loop.run_in_executor(None, login, len(clients) + i + 1)
                                                  for i in range(more)]))
        return [{"url": "wss://%s/?sessionid=%s" % (address, c.session), "subprotocols": ["ajaxmessages"],
                 "source": c.source} for c in clients[:count]]

    await run_rows("daemon", counts, seconds, targets_for, probers)


async def peer_server(cert, key):
    """The peer: broadcasts every text of a "/control" client to the others."""
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert, key)
    clients = set()

    async def handler(ws, path):
        if path == "/control":
            async for text in ws:
                if text == "count?":
                    await ws.send(str(len(clients)))
                else:
                    websockets.broadcast(clients, text)
            return
        clients.add(ws)
        try:
            await ws.wait_closed()
        finally:
            clients.discard(ws)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=server_context, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


async def peer(cert, key, counts, seconds):
    # The server in a process of its own, as the daemon is, and on the daemon's CPUs when
    # the clients were moved off them.
    pin = ["taskset", "-c", SERVER_CPUS] if SERVER_CPUS else []
    process = await asyncio.create_subprocess_exec(*pin, sys.executable, HERE, "peer-server", cert, key,
                                                   stdout=asyncio.subprocess.PIPE)
    port = int((await process.stdout.readline()).decode())
    url = "wss://127.0.0.1:%d" % port
    try:
        control = await websockets.connect(url + "/control", ssl=ssl._create_unverified_context(),
                                           ping_interval=None)

        async def clients():
            await control.send("count?")
            return int(await control.recv())

        async def targets_for(count):
            # The previous row's sockets are gone before this row's open.
            while await clients():
                await asyncio.sleep(0.01)
            return [{"url": url + "/"} for _ in range(count)]

        async def opened(count):
            while await clients() < count:
                await asyncio.sleep(0.01)

        probers = await start_probers("probe-peer", {"url": url + "/control"})
        await run_rows("peer", counts, seconds, targets_for, probers, opened)
        await control.close()
    finally:
        process.kill()
        await process.wait()


def main():
    if len(sys.argv) >= 8 and sys.argv[1] == "daemon":
        counts = [int(c) for c in sys.argv[5].split(",")]
        asyncio.run(daemon(sys.argv[2], sys.argv[3], sys.argv[4], counts, float(sys.argv[6]), sys.argv[7:]))
    elif len(sys.argv) == 3 and sys.argv[1] == "reader":
        asyncio.run(reader_main(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] in ("probe-daemon", "probe-peer"):
        asyncio.run(prober_main(sys.argv[1], sys.argv[2]))
    elif len(sys.argv) == 4 and sys.argv[1] == "peer-server":
        asyncio.run(peer_server(sys.argv[2], sys.argv[3]))
    elif len(sys.argv) == 6 and sys.argv[1] == "peer":
        counts = [int(c) for c in sys.argv[4].split(",")]
        asyncio.run(peer(sys.argv[2], sys.argv[3], counts, float(sys.argv[5])))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
