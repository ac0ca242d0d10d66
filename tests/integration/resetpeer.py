#!/usr/bin/env python3
"""A server that resets its connection mid-transfer, and the client that
says how its connection ended.

  resetpeer.py server ADDRESS PORT   accepts connections one after another:
      sends data until the client has read some and answered one byte, then
      closes with a zero linger time (a reset, never a FIN)
  resetpeer.py client ADDRESS PORT TIMEOUT   connects, reads, answers one
      byte after the first 16 KiB, reads on; prints "reset", "eof" or
      "timeout" (and exits 0 only for "reset")
"""
import socket
import struct
import sys
import time

CHUNK = 16384


def serve(address, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(4)
    while True:
        conn, _ = listener.accept()
        conn.settimeout(60)
        try:
            # Data flows until the client's byte arrives, so the reset comes
            # in the middle of a transfer.
            conn.setblocking(False)
            payload = b"x" * CHUNK
            answered = False
            deadline = time.monotonic() + 60
            while not answered and time.monotonic() < deadline:
                try:
                    answered = len(conn.recv(16)) > 0
                except BlockingIOError:
                    pass
                try:
                    conn.send(payload)
                except BlockingIOError:
                    time.sleep(0.01)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        finally:
            conn.close()


def client(address, port, timeout):
    deadline = time.monotonic() + timeout
    conn = socket.create_connection((address, port), timeout=timeout)
    received = 0
    answered = False
    try:
        while time.monotonic() < deadline:
            conn.settimeout(max(deadline - time.monotonic(), 0.01))
            data = conn.recv(65536)
            if not data:
                print("eof", received)
                return 1
            received += len(data)
            if not answered and received >= CHUNK:
                conn.sendall(b"!")
                answered = True
        print("timeout", received)
        return 1
    except ConnectionResetError:
        print("reset", received)
        return 0
    except socket.timeout:
        print("timeout", received)
        return 1
    finally:
        conn.close()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "server":
        serve(sys.argv[2], int(sys.argv[3]))
        return 0
    if len(sys.argv) >= 5 and sys.argv[1] == "client":
        return client(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
