#!/usr/bin/env python3
"""Remote forwarding of the appliance's SSH server with OpenSSH's client ("ssh -R").

sshforward.py ADDRESS USER KEY KNOWN_HOSTS FOLDER

Runs in the appliance's network namespace (the forwarded ports listen on its loopback):
an echo server and a server that ends connections on request, both of our own, stand
behind two forwardings of one master connection. Checks that bytes round-trip, that the
end of either side ends the other, that a port in use, a port below 1024 and an address
that is not the appliance's are refused (ssh -o ExitOnForwardFailure=yes exits), that
"ssh -O cancel" closes the listener and that the end of the connection closes the rest.
Prints "passed" at the end; any mismatch exits with what was seen.
"""
import os
import select
import socket
import subprocess
import sys
import threading
import time

ADDRESS, USER, KEY, KNOWN_HOSTS, FOLDER = sys.argv[1:6]
CONTROL = os.path.join(FOLDER, "forward.ctl")
ECHO_PORT, CLOSER_PORT = 7101, 7102
FORWARD_ECHO, FORWARD_CLOSER = 7201, 7202
SSH = ["ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + KNOWN_HOSTS, "-o", "StrictHostKeyChecking=yes",
       "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "PreferredAuthentications=publickey",
       "-o", "ConnectTimeout=10", "-i", KEY]
TARGET = "%s@%s" % (USER, ADDRESS)
# How long a transfer may go without a byte before it counts as stalled.
STALL_SECONDS = 60


def fail(text):
    raise SystemExit("FAIL: " + text)


def wait_for(what, check, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    fail(what)


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def serve_forever(port, serve):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)

    def run():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=run, daemon=True).start()


def echo(connection):
    """Sends back what comes, with a thread per connection. An echo through a pipe
    of its own (socat's PIPE) was seen to stop for good under load: a pipe's worth
    taken in, the rest left unread on its socket, nothing sent back."""
    with connection:
        while True:
            data = connection.recv(65536)
            if not data:
                break
            connection.sendall(data)
        connection.shutdown(socket.SHUT_WR)


class Closer:
    """Accepts connections; a connection that sends "bye" is closed at once, and the
    peer's end of any other one is recorded."""

    def __init__(self, port):
        self.ended = threading.Event()
        serve_forever(port, self.serve)

    def serve(self, connection):
        with connection:
            while True:
                data = connection.recv(4096)
                if not data:
                    self.ended.set()
                    return
                if b"bye" in data:
                    return


def round_trip(size):
    payload = os.urandom(size)
    with socket.create_connection(("127.0.0.1", FORWARD_ECHO), timeout=10) as connection:
        # Blocking from here on: the sender has no deadline, the receiver waits
        # for each byte up to STALL_SECONDS.
        connection.settimeout(None)
        sender = threading.Thread(target=connection.sendall, args=(payload,))
        sender.start()
        received = bytearray()
        stalled = False
        while len(received) < size:
            if not select.select([connection], [], [], STALL_SECONDS)[0]:
                stalled = True
                break
            data = connection.recv(65536)
            if not data:
                break
            received += data
        # A sender still blocked ends with the socket.
        try:
            connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sender.join()
    if bytes(received) != payload:
        fail("echo of %d bytes came back as %d bytes%s%s" % (size, len(received),
             "" if len(received) != size else " that differ",
             " (nothing for %d s)" % STALL_SECONDS if stalled else ""))


def refused(forward):
    """A second client asking for FORWARD: it must exit with a failure."""
    result = subprocess.run(SSH + ["-o", "ExitOnForwardFailure=yes", "-N", "-R", forward, TARGET],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if result.returncode == 0:
        fail("ssh -R %s did not fail: %r" % (forward, result.stdout))
    if b"forwarding failed" not in result.stdout.lower():
        fail("ssh -R %s failed otherwise: %r" % (forward, result.stdout))


def main():
    serve_forever(ECHO_PORT, echo)
    closer = Closer(CLOSER_PORT)
    wait_for("echo server listening", lambda: can_connect(ECHO_PORT))
    master = subprocess.Popen(SSH + ["-o", "ExitOnForwardFailure=yes", "-M", "-S", CONTROL, "-N",
                                     "-R", "127.0.0.1:%d:127.0.0.1:%d" % (FORWARD_ECHO, ECHO_PORT),
                                     "-R", "localhost:%d:127.0.0.1:%d" % (FORWARD_CLOSER, CLOSER_PORT),
                                     TARGET])
    try:
        wait_for("both forwardings listening",
                 lambda: master.poll() is None and can_connect(FORWARD_ECHO) and can_connect(FORWARD_CLOSER), 20)

        # Bytes both ways, more than a window's worth, also on several connections at once.
        round_trip(1 << 20)
        workers = [threading.Thread(target=round_trip, args=(200000,)) for _ in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

        # The connecting side ends: the far side sees the end.
        closer.ended.clear()
        with socket.create_connection(("127.0.0.1", FORWARD_CLOSER), timeout=10) as connection:
            connection.sendall(b"hello")
        wait_for("the far side saw the connecting side's end", closer.ended.is_set)
        # The far side ends: so does the connection at the appliance.
        with socket.create_connection(("127.0.0.1", FORWARD_CLOSER), timeout=10) as connection:
            connection.sendall(b"bye")
            connection.settimeout(10)
            if connection.recv(16) != b"":
                fail("bytes after the far side's end")

        # Refusals: a port in use, a port below 1024, an address that is not the appliance's.
        refused("127.0.0.1:%d:127.0.0.1:%d" % (FORWARD_ECHO, ECHO_PORT))
        refused("127.0.0.1:1023:127.0.0.1:%d" % ECHO_PORT)
        refused("192.0.2.1:7300:127.0.0.1:%d" % ECHO_PORT)
        refused("0.0.0.0:7301:127.0.0.1:%d" % ECHO_PORT)
        round_trip(1000)

        # Cancel stops the echo forwarding's listener; the other one goes on.
        cancel = subprocess.run(SSH + ["-S", CONTROL, "-O", "cancel", "-R",
                                       "127.0.0.1:%d:127.0.0.1:%d" % (FORWARD_ECHO, ECHO_PORT), TARGET],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        if cancel.returncode != 0:
            fail("ssh -O cancel: %r" % cancel.stdout)
        wait_for("the cancelled port closed", lambda: not can_connect(FORWARD_ECHO))
        if not can_connect(FORWARD_CLOSER):
            fail("the other forwarding ended with the cancelled one")

        # The end of the SSH connection closes the rest.
        subprocess.run(SSH + ["-S", CONTROL, "-O", "exit", TARGET], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        master.wait(timeout=20)
        wait_for("the remaining port closed with the connection", lambda: not can_connect(FORWARD_CLOSER))
    finally:
        if master.poll() is None:
            master.kill()
    print("passed")


main()
