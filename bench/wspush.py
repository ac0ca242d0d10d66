#!/usr/bin/python3
"""Push latency and broadcast rate of websockets, ours beside a python3-websockets server.

    wspush.py daemon ADDRESS USER PASSWORD COUNTS SECONDS SOURCE...
    wspush.py peer CERT KEY COUNTS SECONDS

"daemon": COUNTS (e.g. 10,100,1000) sessions log in, spread over the SOURCE addresses (the
daemon takes at most 64 websockets from one address), and each opens its "ajaxmessages"
websocket. A probe is one request on a kept-alive HTTPS connection (no handshake per
probe): a change to the AJAX configurator with the session's cookie from another site's
page (a foreign Origin), which the daemon refuses and logs without a delay or a change;
the line is pushed to every websocket. Latency: from sending the probe to each socket's
receipt (p50/p99 over 20 probes, every socket counted). Rate: probes from
PROBE_CONNECTIONS connections in threads, one request at a time each, for SECONDS; lines
each socket received per second, and probes answered per second (the probe side can be
the bound). The daemon keeps 64 log texts for its websockets: lines beyond what its
websocket thread sends are dropped there (and counted), not queued.

"peer": the same clients against a python3-websockets server on 127.0.0.1 over TLS that
broadcasts every text a control client sends; latency from the control client's send, rate
with the control client sending as fast as it can for SECONDS.

One line per row: "kind count p50_ms p99_ms" and "kind rate count lines/s sent/s".
"""
import asyncio
import http.client
import os
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import ajaxclient  # noqa: E402
import websockets  # noqa: E402

PROBE_TEXT = "Change from another site"
ROUNDS = 20
PROBE_CONNECTIONS = 8


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Listener:
    """One websocket's receipt times of texts holding a marker."""

    def __init__(self, ws, marker):
        self.ws = ws
        self.marker = marker
        self.times = []
        self.task = asyncio.ensure_future(self.run())

    async def run(self):
        try:
            async for text in self.ws:
                if self.marker in text:
                    self.times.append(time.monotonic())
        except websockets.exceptions.ConnectionClosed:
            pass


async def measure(kind, listeners, probe, probes_for, seconds):
    count = len(listeners)
    latencies = []
    for _ in range(ROUNDS):
        before = [len(l.times) for l in listeners]
        sent = time.monotonic()
        await probe()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(len(l.times) <= b for l, b in zip(listeners, before)):
            await asyncio.sleep(0.001)
        for l, b in zip(listeners, before):
            if len(l.times) > b:
                latencies.append((l.times[b] - sent) * 1000)
    print("%s %d %.2f %.2f" % (kind, count, percentile(latencies, 0.5), percentile(latencies, 0.99)), flush=True)

    # Lines per socket over the probing time; what is still on its way then
    # is given a second to arrive.
    before = sum(len(l.times) for l in listeners)
    sent = await probes_for(seconds)
    await asyncio.sleep(1)
    lines = (sum(len(l.times) for l in listeners) - before) / count
    print("%s rate %d %.0f %.0f" % (kind, count, lines / seconds, sent / seconds), flush=True)


async def daemon(address, user, password, counts, seconds, sources):
    loop = asyncio.get_running_loop()
    context = ssl._create_unverified_context()

    def login(i):
        client = ajaxclient.AjaxClient(address, source=sources[i % len(sources)])
        client.login(user, password)
        if not client.session:
            raise SystemExit("login %d failed" % i)
        return client

    prober = login(0)
    probe_path = "/exec?" + urllib.parse.urlencode(
        [("module", "ajaxconfig"), ("action", "submit"), ("inspect", "ROUTERLOGGINGSETTINGS")])
    probe_headers = {"Cookie": "sessionid=" + prober.session, "Origin": "https://elsewhere.example"}

    def probe_connection():
        return http.client.HTTPSConnection(address, 443, timeout=20, context=context,
                                           source_address=(sources[0], 0))

    def probe_on(conn):
        conn.request("GET", probe_path, headers=probe_headers)
        reply = conn.getresponse()
        body = reply.read()
        if b"own pages only" not in body:
            raise SystemExit("the probe was not refused: %d %r" % (reply.status, body[:200]))

    latency_connection = probe_connection()

    def probe_once():
        probe_on(latency_connection)

    async def probe():
        await loop.run_in_executor(None, probe_once)

    async def probes_for(span):
        stop = time.monotonic() + span
        counted = [0]
        lock = threading.Lock()

        def worker():
            conn = probe_connection()
            sent = 0
            while time.monotonic() < stop:
                probe_on(conn)
                sent += 1
            conn.close()
            with lock:
                counted[0] += sent

        await asyncio.gather(*[loop.run_in_executor(None, worker) for _ in range(PROBE_CONNECTIONS)])
        return counted[0]

    clients = []
    for count in counts:
        while len(clients) < count:
            more = count - len(clients)
            clients += await asyncio.gather(*[loop.run_in_executor(None, login, len(clients) + i + 1)
                                              for i in range(more)])
        sockets = []
        limit = asyncio.Semaphore(100)

        async def open_one(client):
            async with limit:
                ws = await websockets.connect("wss://%s/?sessionid=%s" % (address, client.session),
                                              subprotocols=["ajaxmessages"], ssl=context, open_timeout=60,
                                              ping_interval=None, max_size=2 ** 21,
                                              local_addr=(client.source, 0))
                sockets.append(ws)

        await asyncio.gather(*[open_one(c) for c in clients[:count]])
        listeners = [Listener(ws, PROBE_TEXT) for ws in sockets]
        await measure("daemon", listeners, probe, probes_for, seconds)
        await asyncio.gather(*[ws.close() for ws in sockets])
        for l in listeners:
            l.task.cancel()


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
    # The server in a process of its own, as the daemon is.
    process = await asyncio.create_subprocess_exec(sys.executable, os.path.abspath(__file__), "peer-server", cert,
                                                   key, stdout=asyncio.subprocess.PIPE)
    port = int((await process.stdout.readline()).decode())
    client_context = ssl._create_unverified_context()
    url = "wss://127.0.0.1:%d" % port
    try:
        control = await websockets.connect(url + "/control", ssl=client_context, ping_interval=None)

        async def clients():
            await control.send("count?")
            return int(await control.recv())

        async def probe():
            await control.send(PROBE_TEXT)

        async def probes_for(span):
            stop = time.monotonic() + span
            sent = 0
            while time.monotonic() < stop:
                await control.send(PROBE_TEXT)
                sent += 1
                if sent % 50 == 0:
                    await asyncio.sleep(0)
            return sent

        limit = asyncio.Semaphore(100)

        async def open_one():
            # As many handshakes at once as the daemon's clients make: a thousand at
            # once time out on a busy machine.
            async with limit:
                return await websockets.connect(url + "/", ssl=client_context, ping_interval=None,
                                                max_size=2 ** 21, open_timeout=60)

        for count in counts:
            sockets = await asyncio.gather(*[open_one() for _ in range(count)])
            while await clients() < count:
                await asyncio.sleep(0.01)
            listeners = [Listener(ws, PROBE_TEXT) for ws in sockets]
            await measure("peer", listeners, probe, probes_for, seconds)
            await asyncio.gather(*[ws.close() for ws in sockets])
            for l in listeners:
                l.task.cancel()
            while await clients():
                await asyncio.sleep(0.01)
    finally:
        process.kill()
        await process.wait()


def main():
    if len(sys.argv) >= 8 and sys.argv[1] == "daemon":
        counts = [int(c) for c in sys.argv[5].split(",")]
        asyncio.run(daemon(sys.argv[2], sys.argv[3], sys.argv[4], counts, float(sys.argv[6]), sys.argv[7:]))
    elif len(sys.argv) == 4 and sys.argv[1] == "peer-server":
        asyncio.run(peer_server(sys.argv[2], sys.argv[3]))
    elif len(sys.argv) == 6 and sys.argv[1] == "peer":
        counts = [int(c) for c in sys.argv[4].split(",")]
        asyncio.run(peer(sys.argv[2], sys.argv[3], counts, float(sys.argv[5])))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
