#!/usr/bin/env python3
"""Drives the command line tools (TOOL ping, traceroute) of the running daemon while they run.

clitools.py socket-live PASSWORD COMMAND LINES
    Logs in as root on the socket command line (127.0.0.1:5111), sends COMMAND and reads the
    stream until LINES lines holding "bytes from" have come, then closes the connection in
    the middle of the stream. Prints the lines seen.
clitools.py ssh-ctrlc ADDRESS PASSWORD KNOWN_HOSTS COMMAND LINES
    Runs COMMAND through `ssh -tt root@ADDRESS` on a pseudo-terminal, waits for LINES lines
    holding "bytes from", types Ctrl-C and expects ping's statistics line and the end of
    the stream. Prints the output seen.
Prints "passed" at the end; anything else raises with what was seen.
"""
import os
import re
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cliclient  # noqa: E402

# A bound for a broken run only, never a measure.
WAIT = 20


def socket_live(password, command, lines):
    sock = cliclient.connect("127.0.0.1", 5111, 30)
    sock.settimeout(WAIT)
    replies = cliclient.Replies(sock)
    replies.reply()
    for line in ("USER root", "PASSWORD " + password):
        sock.sendall(line.encode() + b"\r\n")
        head = replies.reply()[0]
        if not head.startswith("OK "):
            raise SystemExit("login: %r" % head)
    sock.sendall(command.encode() + b"\r\n")
    head = replies.line()
    print(head)
    if not re.match(r"STREAM \S+ is delimiter; Ping tool", head):
        raise SystemExit("no stream: %r" % head)
    seen = 0
    while seen < lines:
        text = replies.line()
        print(text)
        if "bytes from" in text:
            seen += 1
        if "packets transmitted" in text:
            raise SystemExit("ping ended before the client went")
    # The client goes while the program still runs.
    sock.close()


def ssh_ctrlc(address, password, known_hosts, command, lines):
    import pexpect

    child = pexpect.spawn("ssh", ["-tt", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + known_hosts,
                                  "-o", "StrictHostKeyChecking=yes", "-o", "PubkeyAuthentication=no",
                                  "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1",
                                  "root@" + address, command], encoding="latin-1", timeout=WAIT)
    child.logfile_read = sys.stdout
    child.expect_exact("password: ")
    child.sendline(password)
    for _ in range(lines):
        child.expect_exact("bytes from")
    child.send("\x03")
    # ping prints its statistics on SIGINT; they still reach the client before the stream ends.
    child.expect(r"\d+ packets transmitted, \d+ received")
    child.expect(r"rtt min/avg/max/mdev")
    child.expect(pexpect.EOF)
    child.close()
    if child.exitstatus != 0:
        raise SystemExit("ssh exit status %r" % child.exitstatus)


CASE = sys.argv[1]
if CASE == "socket-live":
    socket_live(sys.argv[2], sys.argv[3], int(sys.argv[4]))
elif CASE == "ssh-ctrlc":
    ssh_ctrlc(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
else:
    raise SystemExit("unknown case " + CASE)
print("\npassed")
