"""Writes fuzz/corpus/bulkbonding: handshakes and stream packets as records."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "bulkbonding")


def tcp(src, dst, sport, dport, flags, payload=b"", seq=1000, offset=5):
    total = 20 + offset * 4 + len(payload)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 1, 0, 64, 6, 0, bytes(src), bytes(dst))
    t = struct.pack(">HHIIBBHHH", sport, dport, seq, 0, offset << 4, flags, 65535, 0, 0)
    return ip + t + b"\0" * (offset * 4 - 20) + payload


def rec(kind, packet):
    return struct.pack(">BH", kind, len(packet)) + packet


C, S = [10, 0, 0, 1], [10, 1, 0, 2]
SYN, ACK, RST, FIN = 0x02, 0x10, 0x04, 0x01
CASES = {
    "receiver_handshake": rec(1, tcp(C, S, 40000, 80, SYN)) + rec(0, tcp(S, C, 80, 40000, SYN | ACK))
    + rec(1, tcp(C, S, 40000, 80, ACK)) + rec(0, tcp(S, C, 80, 40000, ACK, b"hello" * 20)),
    "receiver_refused": rec(1, tcp(C, S, 40000, 80, SYN)) + rec(0, tcp(S, C, 80, 40000, RST | ACK)),
    "sender_syn": rec(0, tcp(C, S, 40001, 80, SYN)) + rec(1, tcp(S, C, 80, 40001, SYN | ACK))
    + rec(0, tcp(C, S, 40001, 80, ACK)) + rec(0, tcp(C, S, 40001, 80, FIN)),
    "unknown_then_time": rec(0, tcp(C, S, 40002, 80, ACK, b"x" * 100)) + rec(3, b"") + rec(0xFF, b""),
    "lying_lengths": rec(0, tcp(C, S, 40003, 80, SYN)[:30]) + rec(0, tcp(C, S, 40003, 80, SYN, offset=15))
    + rec(1, struct.pack(">BBH", 0x45, 0, 9000) + b"\0" * 36),
    "no_bulk_flag": rec(1, tcp(C, S, 40004, 80, SYN)) + rec(4, tcp(S, C, 80, 40004, SYN | ACK)),
    # The peer's stream after the receiver's handshake: in order, a
    # duplicate, then a packet past a gap.
    "receiver_stream": rec(1, tcp(C, S, 40005, 80, SYN)) + rec(0, tcp(S, C, 80, 40005, SYN | ACK))
    + rec(1, tcp(C, S, 40005, 80, ACK, b"early" * 10)) + rec(0, tcp(S, C, 80, 40005, 0, b"a" * 100, seq=100))
    + rec(0, tcp(S, C, 80, 40005, 0, b"a" * 100, seq=100)) + rec(0, tcp(S, C, 80, 40005, 0, b"b" * 50, seq=150))
    + rec(0, tcp(S, C, 80, 40005, FIN, seq=150)) + rec(0, tcp(S, C, 80, 40005, 0, b"c" * 10, seq=400)),
    "empty": b"",
}

os.makedirs(OUT, exist_ok=True)
for name, data in CASES.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
