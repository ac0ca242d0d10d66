#!/usr/bin/env python3
"""Drives the appliance's SSH command line on a pseudo-terminal with OpenSSH's client.

sshshell.py ADDRESS USER PASSWORD KNOWN_HOSTS CASE
CASE "keyboard": logs in by keyboard-interactive and runs PWD as a one-shot command.
CASE "editing": an interactive session: prompt and colours of the default scheme byte for
byte, Tab completion, cursor keys and history, Ctrl-C, EXIT.
CASE "held" (one more argument, a file's path): an interactive session that answers PWD,
prints "logged in", waits (at most 10 minutes) until the file exists, answers PWD again and
EXITs: a session older than whatever the test does meanwhile.
Prints "passed" at the end; any mismatch raises with what was seen.
"""
import os
import sys
import time

import pexpect

ADDRESS, USER, PASSWORD, KNOWN_HOSTS, CASE = sys.argv[1:6]
ESC = "\x1b"
OPTIONS = ["-o", "UserKnownHostsFile=" + KNOWN_HOSTS, "-o", "StrictHostKeyChecking=yes",
           "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"]


def expect_exact(child, text, what):
    try:
        child.expect_exact(text, timeout=10)
    except (pexpect.TIMEOUT, pexpect.EOF):
        raise SystemExit("%s: %r not seen; got %r" % (what, text, child.before))


def keyboard():
    child = pexpect.spawn("ssh", OPTIONS + ["-o", "PreferredAuthentications=keyboard-interactive",
                                            "%s@%s" % (USER, ADDRESS), "PWD"], encoding="latin-1")
    expect_exact(child, "Password: ", "keyboard-interactive prompt")
    child.sendline(PASSWORD)
    # Without a remote terminal the local one turns each LF into CR LF.
    expect_exact(child, "OK 0 lines following; " + ESC + "[1m" + ESC + "[32mCurrent path is " + ESC + "[0m\r\r\n",
                 "exec reply")
    child.expect(pexpect.EOF, timeout=10)
    child.close()
    if child.exitstatus != 0:
        raise SystemExit("exit status %r" % child.exitstatus)


def editing():
    child = pexpect.spawn("ssh", OPTIONS + ["-tt", "-o", "PreferredAuthentications=password",
                                            "%s@%s" % (USER, ADDRESS)], encoding="latin-1")
    expect_exact(child, "password: ", "password prompt")
    child.sendline(PASSWORD)
    child.expect(r"\[" + "\x1b" + r"\[1m" + USER + "@([^\x1b]+)" + "\x1b" + r"\[0m\]# ", timeout=10)
    host = child.match.group(1)
    prompt = "[" + ESC + "[1m" + USER + "@" + host + ESC + "[0m]# "
    # Tab completes the command word; the echo erases what was typed first.
    child.send("li\t")
    expect_exact(child, "li" + ESC + "[2D" + ESC + "[2PLIST", "completion of li")
    child.send("\r")
    expect_exact(child, "\r\nOK ", "LIST reply")
    expect_exact(child, ESC + "[1m", "coloured listing")
    expect_exact(child, prompt, "prompt after LIST")
    # Cursor left and an insertion in the middle.
    child.send("pd" + ESC + "[D" + "w")
    expect_exact(child, "pd" + ESC + "[D" + ESC + "[1@w", "insertion echo")
    child.send("\r")
    expect_exact(child, "OK 0 lines following; " + ESC + "[1m" + ESC + "[32mCurrent path is " + ESC + "[0m\r\n" +
                 prompt, "PWD reply")
    # History: cursor up recalls the last line.
    child.send(ESC + "[A")
    expect_exact(child, "pwd", "history recall")
    # Ctrl-C drops the line; nothing runs.
    child.send("\x03")
    expect_exact(child, ESC + "[3D" + ESC + "[3P", "line erased by Ctrl-C")
    child.send("bogus\r")
    expect_exact(child, "ERROR 130 " + ESC + "[1m" + ESC + "[31mThis command is unknown" + ESC + "[0m\r\n" + prompt,
                 "error reply")
    child.send("exit\r")
    expect_exact(child, "OK 0 lines following; " + ESC + "[1m" + ESC + "[32mGood bye" + ESC + "[0m\r\n",
                 "good bye")
    child.expect(pexpect.EOF, timeout=10)


def held():
    go = sys.argv[6]
    child = pexpect.spawn("ssh", OPTIONS + ["-tt", "-o", "PreferredAuthentications=password",
                                            "%s@%s" % (USER, ADDRESS)], encoding="latin-1")
    expect_exact(child, "password: ", "password prompt")
    child.sendline(PASSWORD)
    pwd = "OK 0 lines following; " + ESC + "[1m" + ESC + "[32mCurrent path is " + ESC + "[0m\r\n"
    child.expect(r"\]# ", timeout=10)
    child.send("pwd\r")
    expect_exact(child, pwd, "PWD reply before the wait")
    print("logged in", flush=True)
    end = time.monotonic() + 600
    while not os.path.exists(go):
        if time.monotonic() > end:
            raise SystemExit("%s never appeared" % go)
        time.sleep(0.1)
    child.send("pwd\r")
    expect_exact(child, pwd, "PWD reply after the wait")
    child.send("exit\r")
    expect_exact(child, "Good bye", "good bye")
    child.expect(pexpect.EOF, timeout=10)


{"keyboard": keyboard, "editing": editing, "held": held}[CASE]()
print("passed")
