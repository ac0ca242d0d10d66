#!/usr/bin/python3
"""The "ajaxmessages" websocket of the running daemon, as the browser's scripts use it.

    ajaxpush_client.py ADDRESS USER PASSWORD
    ajaxpush_client.py ADDRESS USER PASSWORD many COUNT SOURCE...

Logs in with ajaxclient.py's client, opens wss://ADDRESS/ with the subprotocol "ajaxmessages" and
the session id, and checks: a line the daemon logs (a second login) arrives by push (the time it
took is printed; bench/wspush.sh measures push latency); an attached instance is accepted
silently; a websocket without a session is refused with 403 and one with a wrong session gets the
reject text and a close; twenty clients that never read do not stall the one that does; logout
closes the websocket. Prints "ok NAME" per check and exits 1 at the first fault.

"many" logs in COUNT sessions, spread over the SOURCE addresses, opens one websocket for each at
once, and checks that a line the daemon logs then reaches every one of them, by push.
"""
import asyncio
import concurrent.futures
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ajaxclient  # noqa: E402
import websockets  # noqa: E402

REJECT = '{"success": false, "data": [], "errormsg": "Invalid session ID"}'
# How long a pushed line is waited for.
PUSH_WAIT = 30


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def context():
    return ssl._create_unverified_context()


def connect(address, session):
    query = "?sessionid=" + session if session else ""
    return websockets.connect("wss://%s/%s" % (address, query), subprotocols=["ajaxmessages"], ssl=context(),
                              open_timeout=5, close_timeout=2, max_size=2 ** 21)


async def wait_for_text(ws, needle, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        try:
            text = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return False
        if needle in text:
            return True


def slow_client(address, session):
    """Completes the upgrade on a raw TLS socket and then never reads."""
    raw = socket.create_connection((address, 443), timeout=5)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    tls = context().wrap_socket(raw, server_hostname=address)
    tls.sendall(("GET /?sessionid=%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Protocol: ajaxmessages\r\n\r\n" % (session, address)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        piece = tls.recv(1)
        if not piece:
            fail("a slow client's upgrade ended early")
        head += piece
    if not head.startswith(b"HTTP/1.1 101"):
        fail("a slow client was not upgraded: %r" % head[:60])
    return tls


async def main(address, user, password):
    client = ajaxclient.AjaxClient(address)
    client.login(user, password)
    if not client.session:
        fail("no session")

    # Without a session: refused before the upgrade.
    try:
        async with connect(address, ""):
            fail("a websocket without a session was upgraded")
    except websockets.exceptions.InvalidStatusCode as error:
        if error.status_code != 403:
            fail("no session: status %d" % error.status_code)
    print("ok no_session_403")

    # A wrong session: the reject text, then a close.
    async with connect(address, "A" * len(client.session)) as bad:
        text = await asyncio.wait_for(bad.recv(), 3)
        if text != REJECT:
            fail("reject text %r" % text)
        try:
            await asyncio.wait_for(bad.recv(), 4)
            fail("the refused websocket stayed open")
        except websockets.exceptions.ConnectionClosed:
            pass
    print("ok wrong_session_rejected")

    async with connect(address, client.session) as ws:
        if ws.subprotocol != "ajaxmessages":
            fail("subprotocol %r" % ws.subprotocol)
        await ws.send('{"module": "ajaxmessages", "action": "attachinstance", "instance": ["msgbox"]}')
        # A line the daemon logs now arrives by push.
        start = time.monotonic()
        ajaxclient.AjaxClient(address).login(user, password)
        # The wait is for the event only: how fast pushes go is the bench's to measure,
        # and a loaded machine may take seconds where an idle one takes milliseconds.
        if not await wait_for_text(ws, "User logged in", PUSH_WAIT):
            fail("the log line was not pushed within %d s" % PUSH_WAIT)
        print("ok log_pushed %.0f ms" % ((time.monotonic() - start) * 1000))

        # Clients that never read do not stall this one.
        slow = []
        for _ in range(20):
            other = ajaxclient.AjaxClient(address)
            other.login(user, password)
            slow.append(slow_client(address, other.session))
        start = time.monotonic()
        for _ in range(30):
            client.parsed("welcome")
        ajaxclient.AjaxClient(address).login(user, password)
        # A send that blocked on a client that never reads would hold the thread
        # for as long as that client stays; the wait is for the event, not a speed.
        if not await wait_for_text(ws, "User logged in", PUSH_WAIT):
            fail("the reading client stalled behind the slow ones")
        print("ok slow_clients_do_not_stall %.0f ms" % ((time.monotonic() - start) * 1000))
        for tls in slow:
            tls.close()

        # Logout ends the session and with it the websocket.
        client.parsed("logout")
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 4)
        except websockets.exceptions.ConnectionClosed as closed:
            if closed.rcvd is None or closed.rcvd.code != 1008:
                fail("logout closed with %r" % (closed.rcvd,))
        except asyncio.TimeoutError:
            fail("the websocket stayed open after logout")
    print("ok logout_closes")
    print("OK")


# Logins at once in the "many" check. Each costs the daemon a password hash, and
# the daemon hashes every login it holds side by side: a login's reply waits for
# all of them. Python's default pool (up to 32 threads, by the machine's core
# count, not the few a loaded run has) made each reply wait for a dozen hashes,
# over 20 s on a busy machine.
MANY_LOGINS_AT_ONCE = 4
# The reply to one login waits for at most MANY_LOGINS_AT_ONCE hashes; the wait
# only keeps a hung daemon from hanging the run.
MANY_LOGIN_WAIT = 120


async def many(address, user, password, count, sources):
    loop = asyncio.get_running_loop()
    started = time.monotonic()

    def login(i):
        client = ajaxclient.AjaxClient(address, source=sources[i % len(sources)], timeout=MANY_LOGIN_WAIT)
        client.login(user, password)
        if not client.session:
            fail("login %d failed" % i)
        return client

    # Logins in a few threads: each is a blocking HTTPS request.
    with concurrent.futures.ThreadPoolExecutor(MANY_LOGINS_AT_ONCE) as pool:
        clients = await asyncio.gather(*[loop.run_in_executor(pool, login, i) for i in range(count)])
    print("ok logged_in %d in %.1f s" % (count, time.monotonic() - started))

    started = time.monotonic()
    sockets = []
    limit = asyncio.Semaphore(100)

    async def open_one(client):
        async with limit:
            ws = await websockets.connect("wss://%s/?sessionid=%s" % (address, client.session),
                                          subprotocols=["ajaxmessages"], ssl=context(), open_timeout=60,
                                          close_timeout=2, max_size=2 ** 21, ping_interval=None,
                                          local_addr=(client.source, 0))
            sockets.append(ws)

    await asyncio.gather(*[open_one(c) for c in clients])
    print("ok opened %d websockets in %.1f s" % (len(sockets), time.monotonic() - started))

    # One line logged now reaches every websocket.
    marker = ajaxclient.AjaxClient(address, source=sources[0], timeout=MANY_LOGIN_WAIT)
    started = time.monotonic()
    await loop.run_in_executor(None, marker.login, user, password)
    got = await asyncio.gather(*[wait_for_text(ws, "User logged in", 60) for ws in sockets])
    missing = got.count(False)
    if missing:
        fail("%d of %d websockets never got the pushed line" % (missing, len(sockets)))
    print("ok all_%d_pushed in %.1f s" % (len(sockets), time.monotonic() - started))
    await asyncio.gather(*[ws.close() for ws in sockets])


if __name__ == "__main__":
    if len(sys.argv) >= 6 and sys.argv[4] == "many":
        asyncio.run(many(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[5]), sys.argv[6:]))
    elif len(sys.argv) == 4:
        asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3]))
    else:
        fail("usage: ajaxpush_client.py ADDRESS USER PASSWORD [many COUNT SOURCE...]")
