#!/usr/bin/env python3
"""Start-up probe for bench/servicestart.sh: from a start time, polls until a
service answers and prints how long each step took, in milliseconds.

  startprobe.py --since EPOCH_US [--ssh ADDR] [--snmp ADDR --community C]
                [--log FILE --line REGEX] [--timeout S]

--ssh: connects to ADDR:22 every 2 ms until the server's identification line
("SSH-...") arrives. --snmp: sends an SNMPv2c get of sysName.0 to ADDR:161
every 5 ms until a response arrives. --log/--line: the first line of FILE
matching REGEX (the program's own "ready" line), for the time from that line
to the answers; ADDR "log" is the line's first group (the address it names),
polled from the moment the line appears. Prints "name ms" lines: ssh, snmp, line, ssh_after_line,
snmp_after_line; a step that never came prints "none".
"""
import argparse
import re
import socket
import sys
import time


def ber_length(n):
    return bytes([n]) if n < 128 else bytes([0x81, n])


def tlv(tag, body):
    return bytes([tag]) + ber_length(len(body)) + body


def snmp_get(community):
    oid = bytes([0x2B, 6, 1, 2, 1, 1, 5, 0])  # 1.3.6.1.2.1.1.5.0
    varbind = tlv(0x30, tlv(0x06, oid) + b"\x05\x00")
    pdu = tlv(0xA0, tlv(0x02, b"\x01") + tlv(0x02, b"\x00") + tlv(0x02, b"\x00") + tlv(0x30, varbind))
    return tlv(0x30, tlv(0x02, b"\x01") + tlv(0x04, community.encode()) + pdu)


def now_us():
    return time.time_ns() // 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--since", type=int, required=True)
    ap.add_argument("--ssh")
    ap.add_argument("--snmp")
    ap.add_argument("--community", default="public")
    ap.add_argument("--log")
    ap.add_argument("--line")
    ap.add_argument("--timeout", type=float, default=120.0)
    a = ap.parse_args()

    found = {}
    deadline = time.monotonic() + a.timeout
    udp = None
    request = snmp_get(a.community)
    if a.snmp:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.setblocking(False)
    line_re = re.compile(a.line) if a.line else None
    log_pos = 0
    next_snmp = 0.0
    wanted = {"ssh"} if a.ssh else set()
    if a.snmp:
        wanted.add("snmp")
    if line_re:
        wanted.add("line")

    while not wanted <= found.keys() and time.monotonic() < deadline:
        if "line" in wanted and "line" not in found:
            try:
                with open(a.log, "rb") as f:
                    f.seek(log_pos)
                    data = f.read()
                cut = data.rfind(b"\n") + 1
                for raw in data[:cut].splitlines():
                    match = line_re.search(raw.decode(errors="replace"))
                    if match:
                        found["line"] = now_us()
                        address = match.group(1) if match.groups() else None
                        a.ssh = address if a.ssh == "log" else a.ssh
                        a.snmp = address if a.snmp == "log" else a.snmp
                        break
                log_pos += cut
            except OSError:
                pass
        if "ssh" in wanted and "ssh" not in found and a.ssh != "log":
            try:
                with socket.create_connection((a.ssh, 22), timeout=0.5) as s:
                    s.settimeout(2)
                    if s.recv(64).startswith(b"SSH-"):
                        found["ssh"] = now_us()
            except OSError:
                pass
        if "snmp" in wanted and "snmp" not in found and a.snmp != "log":
            if time.monotonic() >= next_snmp:
                try:
                    udp.sendto(request, (a.snmp, 161))
                except OSError:
                    pass
                next_snmp = time.monotonic() + 0.005
            try:
                reply, _ = udp.recvfrom(2048)
                if reply[:1] == b"\x30":
                    found["snmp"] = now_us()
            except OSError:
                pass
        time.sleep(0.002)

    def ms(key, base):
        if key not in found or base is None:
            return "none"
        return "%.1f" % ((found[key] - base) / 1000.0)

    for key in ("ssh", "snmp", "line"):
        if key in wanted:
            print(key, ms(key, a.since))
    if "line" in found:
        for key in ("ssh", "snmp"):
            if key in wanted:
                print(key + "_after_line", ms(key, found["line"]))
    return 0 if wanted <= found.keys() else 1


if __name__ == "__main__":
    sys.exit(main())
