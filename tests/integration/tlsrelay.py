#!/usr/bin/env python3
"""A man in the middle of channel connections: accepts TLS on LISTEN with its own
certificate, opens TLS to the real hub at TARGET and relays the chat both ways, writing
every line the client sent to LOG (one line each, as it came). Runs until killed.

  tlsrelay.py --listen ADDR:PORT --target ADDR:PORT --cert PEM --key PEM --log FILE [--dh PEM]

--dh gives Diffie-Hellman parameters, for clients that offer no elliptic-curve group
this side knows.
"""
import argparse
import socket
import ssl
import sys
import threading


def relay(source, sink, log=None, lock=None):
    pending = b""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
            if log is not None:
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    with lock:
                        log.write(line.rstrip(b"\r").decode("utf-8", "replace") + "\n")
                        log.flush()
    except (OSError, ssl.SSLError):
        pass
    for sock in (source, sink):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, args, log, lock):
    try:
        host, port = args.target.rsplit(":", 1)
        client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client.check_hostname = False
        client.verify_mode = ssl.CERT_NONE
        upstream = client.wrap_socket(socket.create_connection((host, int(port)), timeout=10))
        upstream.settimeout(None)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    threading.Thread(target=relay, args=(upstream, conn), daemon=True).start()
    relay(conn, upstream, log, lock)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--dh")
    args = parser.parse_args()
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(args.cert, args.key)
    # Whatever the channel client offers is good enough for a man in the middle.
    server.set_ciphers("ALL:@SECLEVEL=0")
    if args.dh:
        server.load_dh_params(args.dh)
    host, port = args.listen.rsplit(":", 1)
    listener = socket.create_server((host, int(port)))
    lock = threading.Lock()
    with open(args.log, "a", encoding="utf-8") as log:
        print("listening", flush=True)
        while True:
            raw, _ = listener.accept()
            try:
                conn = server.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError) as error:
                print("TLS handshake failed: %s" % error, file=sys.stderr, flush=True)
                raw.close()
                continue
            threading.Thread(target=serve, args=(conn, args, log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
