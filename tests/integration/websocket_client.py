#!/usr/bin/python3
"""The client side of websocket_test.sh: python3-websockets and raw sockets
against corvalin-webserve --websocket-echo on 127.0.0.1:PORT. Prints
"ok NAME" or "FAIL NAME: details" per check; exits 1 when any failed."""
import asyncio
import base64
import os
import socket
import struct
import sys

import websockets

PORT = int(sys.argv[1])
URI = f"ws://127.0.0.1:{PORT}/ws"
FAILED = []


def check(name, condition, details=""):
    if condition:
        print(f"ok {name}")
    else:
        print(f"FAIL {name}: {details}")
        FAILED.append(name)


async def echo_round_trips():
    async with websockets.connect(URI, subprotocols=["chat", "echo"], max_size=None) as ws:
        check("subprotocol_chosen", ws.subprotocol == "echo", ws.subprotocol)
        text = "".join(chr(0x41 + i % 26) for i in range(5000)) + " \u00fc\u20ac\U0001F600"
        await ws.send(text)
        reply = await ws.recv()
        check("long_text_echoed", reply == text, f"{len(reply)} characters back")
        data = os.urandom(70000)
        await ws.send(data)
        check("binary_echoed", await ws.recv() == data)
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        check("ping_answered", True)
        # Fragments from the client are joined into one message.
        await ws.send(iter(["frag", "ment", "ed"]))
        check("fragments_joined", await ws.recv() == "fragmented")
        await ws.close(1000, "done")
        check("close_answered", ws.close_code == 1000, str(ws.close_code))


async def unknown_subprotocol():
    try:
        async with websockets.connect(URI, subprotocols=["nosuch"]):
            check("unknown_subprotocol_404", False, "connected")
    except websockets.exceptions.InvalidStatusCode as error:
        check("unknown_subprotocol_404", error.status_code == 404, str(error.status_code))


async def oversized_message():
    async with websockets.connect(URI, subprotocols=["echo"], max_size=None) as ws:
        # The server refuses the frame by its header, so the send itself may
        # already meet the closed connection.
        try:
            await ws.send(b"x" * (1024 * 1024 + 1))
            await asyncio.wait_for(ws.recv(), 10)
            check("oversized_1009", False, "echoed")
        except websockets.exceptions.ConnectionClosed as closed:
            check("oversized_1009", closed.rcvd is not None and closed.rcvd.code == 1009, str(closed))


def raw_upgrade():
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: echo\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return sock, head


def frame(opcode, payload, masked=True, final=True):
    first = (0x80 if final else 0) | opcode
    n = len(payload)
    bit = 0x80 if masked else 0
    if n < 126:
        head = bytes([first, bit | n])
    elif n < 65536:
        head = bytes([first, bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_frames(sock):
    """Frames until the server closes the connection: (opcode, payload)."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    frames = []
    while len(data) >= 2:
        n = data[1] & 0x7F
        offset = 2
        if n == 126:
            n = struct.unpack(">H", data[2:4])[0]
            offset = 4
        elif n == 127:
            n = struct.unpack(">Q", data[2:10])[0]
            offset = 10
        frames.append((data[0] & 0x0F, data[offset:offset + n]))
        data = data[offset + n:]
    return frames


def hostile_frames():
    cases = [
        ("unmasked_1002", frame(1, b"hello", masked=False), 1002),
        ("bad_opcode_1002", frame(3, b""), 1002),
        ("bad_utf8_1007", frame(1, b"caf\xc3\x28"), 1007),
        ("long_ping_1002", bytes([0x89, 0xFE, 0x00, 0x7E]) + b"\0\0\0\0" + b"p" * 126, 1002),
        ("stray_continuation_1002", frame(0, b"x"), 1002),
    ]
    for name, data, status in cases:
        sock, head = raw_upgrade()
        if not head.startswith(b"HTTP/1.1 101"):
            check(name, False, head[:60])
            continue
        sock.sendall(frame(1, b"first") + data)
        frames = read_frames(sock)
        sock.close()
        closes = [p for op, p in frames if op == 8]
        check(name, frames[:1] == [(1, b"first")] and closes and struct.unpack(">H", closes[0][:2])[0] == status,
              str(frames)[:200])


async def main():
    await echo_round_trips()
    await unknown_subprotocol()
    await oversized_message()
    hostile_frames()


asyncio.run(main())
sys.exit(1 if FAILED else 0)
