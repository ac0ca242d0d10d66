#!/usr/bin/env python3
"""Start-up probe for bench/servicestart.sh: from a start time, polls until a
service answers and prints how long each step took, in milliseconds.

  startprobe.py --since EPOCH_US [--log FILE] [--line REGEX]
                [--ssh ADDR [--ssh-line REGEX]]
                [--snmp ADDR --community C [--snmp-line REGEX]] [--timeout S]

--ssh: connects to ADDR:22 every 2 ms until the server's identification line
("SSH-...") arrives. --snmp: sends an SNMPv2c get of sysName.0 to ADDR:161
every 5 ms until a response arrives. --ssh-line/--snmp-line: the first line of
FILE (--log) matching REGEX is that service's own "ready" line (its bind line),
for the time from that line to its answer; ADDR "log" is the line's first group
(the address it names), polled from the moment the line appears. --line: a
line that starts no service (a shell's first output). Prints "name ms" lines:
ssh, snmp, line, ssh_line, snmp_line, ssh_after_line, snmp_after_line, and
snmp_request_to_answer (from the send of the request the answer names, by its
request id, to the answer: the server's own share); a step that never came
prints "none". The log and each service are watched by
threads of their own, so one slow answer never holds up another probe.
"""
import argparse
import re
import socket
import sys
import threading
import time


def ber_length(n):
    return bytes([n]) if n < 128 else bytes([0x81, n])


def tlv(tag, body):
    return bytes([tag]) + ber_length(len(body)) + body


def snmp_get(community, request_id=1):
    oid = bytes([0x2B, 6, 1, 2, 1, 1, 5, 0])  # 1.3.6.1.2.1.1.5.0
    varbind = tlv(0x30, tlv(0x06, oid) + b"\x05\x00")
    pdu = tlv(0xA0, tlv(0x02, bytes([request_id])) + tlv(0x02, b"\x00") + tlv(0x02, b"\x00") +
              tlv(0x30, varbind))
    return tlv(0x30, tlv(0x02, b"\x01") + tlv(0x04, community.encode()) + pdu)


def reply_request_id(reply):
    """The request id of a response (short lengths and a one-byte id only), else None."""
    try:
        pos = 2 if reply[1] < 0x80 else 3  # into the message's sequence
        pos += 2 + reply[pos + 1]  # version
        pos += 2 + reply[pos + 1]  # community
        pos += 2 if reply[pos + 1] < 0x80 else 3  # into the PDU
        return reply[pos + 2] if reply[pos] == 0x02 and reply[pos + 1] == 1 else None
    except IndexError:
        return None


def now_us():
    return time.time_ns() // 1000


def watch_log(path, lines, address, found, ready, done):
    """Stamps the first line of each regex as it appears in the log, every 1 ms."""
    pos = 0
    while not done.is_set() and any(key not in found for key in lines):
        try:
            with open(path, "rb") as f:
                f.seek(pos)
                data = f.read()
        except OSError:
            data = b""
        cut = data.rfind(b"\n") + 1
        for raw in data[:cut].splitlines():
            text = raw.decode(errors="replace")
            for key, (line_re, service) in lines.items():
                match = None if key in found else line_re.search(text)
                if match:
                    found[key] = now_us()
                    if service and address[service] == "log":
                        address[service] = match.group(1)
                    if service:
                        ready[service].set()
        pos += cut
        time.sleep(0.001)


def probe_ssh(address, found, ready, done):
    """Connects every 2 ms until the identification line arrives."""
    ready["ssh"].wait()
    while not done.is_set() and "ssh" not in found:
        try:
            with socket.create_connection((address["ssh"], 22), timeout=0.5) as s:
                s.settimeout(2)
                if s.recv(64).startswith(b"SSH-"):
                    found["ssh"] = now_us()
                    return
        except OSError:
            pass
        time.sleep(0.002)


def probe_snmp(address, found, ready, done, community):
    """Sends a get of sysName.0 every 5 ms until any response arrives."""
    ready["snmp"].wait()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(0.005)
    # Each try has its own request id, so the answer names the request it
    # answers: the time from that request's send to its answer is the
    # server's own share, apart from the probe's reaction to the line.
    sent = {}
    request_id = 0
    while not done.is_set() and "snmp" not in found:
        try:
            request_id = request_id % 127 + 1
            sent[request_id] = now_us()
            udp.sendto(snmp_get(community, request_id), (address["snmp"], 161))
            reply, _ = udp.recvfrom(2048)
            if reply[:1] == b"\x30":
                found["snmp"] = now_us()
                answered = reply_request_id(reply)
                if answered in sent:
                    found["snmp_request"] = sent[answered]
                return
        except OSError:
            time.sleep(0.001)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--since", type=int, required=True)
    ap.add_argument("--ssh")
    ap.add_argument("--snmp")
    ap.add_argument("--community", default="public")
    ap.add_argument("--log")
    ap.add_argument("--line")
    ap.add_argument("--ssh-line")
    ap.add_argument("--snmp-line")
    ap.add_argument("--timeout", type=float, default=120.0)
    a = ap.parse_args()

    # Each service is probed by a thread of its own, so a slow answer of one
    # never delays the other's probe.
    found = {}
    address = {"ssh": a.ssh, "snmp": a.snmp}
    ready = {name: threading.Event() for name in ("ssh", "snmp")}
    for name in ("ssh", "snmp"):
        if address[name] and address[name] != "log":
            ready[name].set()
    # Log lines watched: result key -> (regex, the service whose address it names).
    lines = {}
    if a.line:
        lines["line"] = (re.compile(a.line), None)
    if a.ssh and a.ssh_line:
        lines["ssh_line"] = (re.compile(a.ssh_line), "ssh")
    if a.snmp and a.snmp_line:
        lines["snmp_line"] = (re.compile(a.snmp_line), "snmp")
    wanted = set(lines) | {name for name in ("ssh", "snmp") if address[name]}
    done = threading.Event()
    threads = []
    if lines:
        threads.append(threading.Thread(target=watch_log, args=(a.log, lines, address, found, ready, done)))
    if "ssh" in wanted:
        threads.append(threading.Thread(target=probe_ssh, args=(address, found, ready, done)))
    if "snmp" in wanted:
        threads.append(threading.Thread(target=probe_snmp, args=(address, found, ready, done, a.community)))
    for t in threads:
        t.daemon = True
        t.start()
    deadline = time.monotonic() + a.timeout
    while not wanted <= found.keys() and time.monotonic() < deadline:
        time.sleep(0.01)
    done.set()
    for name in ready:
        ready[name].set()

    def ms(key, base):
        if key not in found or base is None:
            return "none"
        return "%.1f" % ((found[key] - base) / 1000.0)

    for key in ("ssh", "snmp", "line", "ssh_line", "snmp_line"):
        if key in wanted:
            print(key, ms(key, a.since))
    for service in ("ssh", "snmp"):
        if service + "_line" in found:
            print(service + "_after_line", ms(service, found[service + "_line"]))
    # The answered request's own round trip (loopback, no probe reaction in it).
    if "snmp_request" in found:
        print("snmp_request_to_answer", ms("snmp", found["snmp_request"]))
    return 0 if wanted <= found.keys() else 1


if __name__ == "__main__":
    sys.exit(main())
