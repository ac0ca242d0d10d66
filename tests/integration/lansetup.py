#!/usr/bin/env python3
"""The setup program's side of the LAN setup protocol on UDP 5000, for the
sandbox tests: broadcasts a scan or a configuration request and prints every
answer it hears within the time-out, one line each:

  lansetup.py scan [TIMEOUT]
      status SERIAL ADDRESS CODE NAME      (CODE 0 unconfigured, 1 locked, 2 unlocked)
  lansetup.py configure SERIAL ADDRESS NETMASK [TIMEOUT]
      accepted SERIAL / refused SERIAL
  lansetup.py hostile SERIAL [TIMEOUT]
      sends what no appliance may answer (short, 65,000 bytes, foreign, wrong magic,
      version or length, a configuration request for a serial that differs from
      SERIAL in its last character), then listens: replies N
  lansetup.py flood COUNT RATE [TIMEOUT]
      COUNT scans at RATE a second from one socket, then listens: sent N replies M

Exit status 0 when an answer came, 1 when none did; a scan listens for the
whole time-out (every appliance answers), a configuration ends at its reply. Answers are
broadcasts to port 5000 as well, so the client listens on that port; its own
requests, which the kernel loops back, are skipped by their type.
"""
import socket
import sys
import time

MAGIC = b"CORVALIN"
VERSION = 4
PORT = 5000


def open_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Room for its own looped-back broadcasts (65,000-byte ones among them) beside the
    # answers; beyond the system's limit only where the caller may (root).
    try:
        s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 4 << 20)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("", PORT))
    return s


def answers(s, timeout):
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        s.settimeout(left)
        try:
            data, _ = s.recvfrom(2048)
        except socket.timeout:
            return
        if len(data) >= 10 and data[:8] == MAGIC:
            yield data


def scan(timeout):
    s = open_socket()
    s.sendto(MAGIC + bytes([VERSION, 0]), ("255.255.255.255", PORT))
    heard = 0
    for data in answers(s, timeout):
        if data[9] != 1 or len(data) != 97:
            continue
        code = data[10]
        serial = data[11:28].decode("ascii", "replace")
        address = socket.inet_ntoa(data[28:32])
        name = data[33:33 + min(data[32], 64)].decode("utf-8", "replace")
        print(f"status {serial} {address} {code} {name}", flush=True)
        heard += 1
    return heard


def configure(serial, address, netmask, timeout):
    s = open_socket()
    request = config_request(serial, address, netmask)
    assert len(request) == 35
    s.sendto(request, ("255.255.255.255", PORT))
    for data in answers(s, timeout):
        if data[9] not in (3, 4) or len(data) != 27:
            continue
        print(("accepted " if data[9] == 3 else "refused ") + data[10:27].decode("ascii", "replace"),
              flush=True)
        # One request, one reply.
        return 1
    return 0


def replies(s, timeout):
    """Answers an appliance sent (status, accepted, refused), not requests."""
    return sum(1 for data in answers(s, timeout) if is_reply(data))


def config_request(serial, address, netmask):
    return (MAGIC + bytes([VERSION, 2]) + serial.encode("ascii")[:17].ljust(17, b"\0") +
            socket.inet_aton(address) + socket.inet_aton(netmask))


def hostile(serial, timeout):
    s = open_socket()
    last = serial[-1]
    other = serial[:-1] + ("0" if last != "0" else "1")
    datagrams = [
        b"C",
        MAGIC + bytes([VERSION]),                                 # 9 bytes
        MAGIC + bytes([VERSION, 0, 0]),                           # scan of 11 bytes
        MAGIC + bytes([5, 0]),                                    # version 5
        b"CORVALIM" + bytes([VERSION, 0]),                        # wrong magic
        bytes(10),
        MAGIC + bytes([VERSION, 7]),                              # unknown type
        MAGIC + bytes([VERSION, 1]) + bytes(80),                  # a short status datagram
        config_request(other, "10.99.0.1", "255.255.255.0"),      # another serial
        config_request(serial, "10.99.0.1", "255.255.255.0") + b"\0",  # 36 bytes
        config_request(serial, "10.99.0.1", "255.255.255.0")[:34],      # 34 bytes
        MAGIC + bytes([VERSION, 0]) + bytes(65000 - 10),          # a scan's head, 65,000 bytes
        config_request(serial, "10.99.0.1", "255.255.255.0") + bytes(65000 - 35),
        b"GET / HTTP/1.0\r\n\r\n",
    ]
    for data in datagrams:
        s.sendto(data, ("255.255.255.255", PORT))
    heard = replies(s, timeout)
    print(f"replies {heard}", flush=True)
    return True


def is_reply(data):
    return len(data) >= 10 and data[:8] == MAGIC and (
        (data[9] == 1 and len(data) == 97) or (data[9] in (3, 4) and len(data) == 27))


def flood(count, rate, timeout):
    s = open_socket()
    scan_request = MAGIC + bytes([VERSION, 0])
    start = time.monotonic()
    sent = 0
    heard = 0
    s.setblocking(False)
    while sent < count:
        # Paced by the clock: a sleep per datagram would not keep up.
        due = start + sent / rate
        now = time.monotonic()
        if now < due:
            time.sleep(due - now)
        try:
            s.sendto(scan_request, ("255.255.255.255", PORT))
        except OSError:
            pass
        sent += 1
        # The socket hears its own broadcasts too: read them away as they come, or a
        # full buffer would drop the answers among them.
        while True:
            try:
                data = s.recv(2048)
            except OSError:
                break
            heard += is_reply(data)
    seconds = time.monotonic() - start
    s.setblocking(True)
    heard += replies(s, timeout)
    print(f"sent {sent} replies {heard} seconds {seconds:.2f}", flush=True)
    return True


def main(argv):
    if len(argv) >= 1 and argv[0] == "scan":
        heard = scan(float(argv[1]) if len(argv) > 1 else 2.0)
    elif len(argv) >= 4 and argv[0] == "configure":
        heard = configure(argv[1], argv[2], argv[3], float(argv[4]) if len(argv) > 4 else 2.0)
    elif len(argv) >= 2 and argv[0] == "hostile":
        heard = hostile(argv[1], float(argv[2]) if len(argv) > 2 else 2.0)
    elif len(argv) >= 3 and argv[0] == "flood":
        heard = flood(int(argv[1]), float(argv[2]), float(argv[3]) if len(argv) > 3 else 2.0)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0 if heard else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
