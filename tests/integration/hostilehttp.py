#!/usr/bin/env python3
"""HTTP servers that misbehave, one way per path, for the download test's sandbox run.

hostilehttp.py ADDRESS PORT
  /nolength    a 200 without Content-Length: 512 KiB, then the connection closes
  /endless     a 200 without length whose body never ends
  /longheader  a head line of up to a gigabyte
  /stall       a 200 of 10 MB that stops after 64 KiB and sends nothing for 60 s
  /loop        a redirect to itself, for ever
  /chunked     a 200 of 2 MiB in chunks of 64 KiB, without Content-Length
  /gappy       a 200 without length whose x-edge-ip header is a shell command: 2 MiB at
               once, then 64 KiB every 300 ms for 40 s (gaps in every second)
  /silent      reads the request and never answers (the connection is held 120 s)
  /huge        a 200 announcing 2 GiB whose body never ends
The query part of the request's path is ignored. Each connection has a thread of its own;
a client that goes ends it.
"""
import socket
import sys
import threading
import time

PIECE = b"x" * 65536


def send_head(conn, head):
    conn.sendall(head.encode())


def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            data = conn.recv(4096)
            if not data:
                return
            request += data
        path = request.split(b" ")[1].decode("latin-1") if request.count(b" ") >= 2 else "/"
        path = path.split("?", 1)[0]
        if path == "/nolength":
            send_head(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            for _ in range(8):
                conn.sendall(PIECE)
        elif path == "/endless":
            send_head(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            while True:
                conn.sendall(PIECE)
        elif path == "/longheader":
            send_head(conn, "HTTP/1.1 200 OK\r\nX-Long: ")
            for _ in range(16384):
                conn.sendall(PIECE)
        elif path == "/stall":
            send_head(conn, "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n")
            conn.sendall(PIECE)
            time.sleep(60)
        elif path == "/chunked":
            send_head(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for _ in range(32):
                conn.sendall(b"10000\r\n" + PIECE + b"\r\n")
            conn.sendall(b"0\r\n\r\n")
        elif path == "/gappy":
            send_head(conn, "HTTP/1.1 200 OK\r\nx-edge-ip: 1.2.3.4;touch pwned\r\n"
                      "x-edge-location: $(touch pwned2)\r\nConnection: close\r\n\r\n")
            for _ in range(32):
                conn.sendall(PIECE)
            for _ in range(133):
                time.sleep(0.3)
                conn.sendall(PIECE)
        elif path == "/silent":
            time.sleep(120)
        elif path == "/huge":
            send_head(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n")
            while True:
                conn.sendall(PIECE)
        elif path == "/loop":
            send_head(conn, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")
            # Keep-alive: the client may ask again on the same connection.
            serve(conn)
            return
        else:
            send_head(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], int(sys.argv[2])))
    listener.listen(16)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
