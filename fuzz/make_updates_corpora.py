#!/usr/bin/env python3
"""Writes the small corpora of the firmware update fuzz targets.

updatepackage: packages made by tests/integration/updatepackage.py (openssl enc and
zlib), sound ones and ones whose manifest or records lie.
imgdiff: a mode byte (0 rebuild, 1 round trip), the base length (4 bytes, little-endian),
the base, then a diff written by build/tools/corvalin-imgdiff (mode 0) or the new image.

  make_updates_corpora.py [PATH-OF-corvalin-imgdiff]
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import updatepackage  # noqa: E402


def write(name, entries):
    folder = os.path.join(HERE, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for stem, data in entries.items():
        with open(os.path.join(folder, stem), "wb") as f:
            f.write(data)


def record(length, blocks):
    return struct.pack("<i", length) + b"".join(struct.pack("<i", b) + data for b, data in blocks)


def with_plain_payload(plain, files=1, lines=()):
    """A package around a plain payload of the caller's, checksum and key right."""
    key = "5a" * 32
    payload = updatepackage.aes_ecb(key, plain)
    import hashlib
    manifest = list(lines) + ["checksum=" + updatepackage.checksum_text(hashlib.sha1(payload).digest()),
                              "Key=" + key, "Files=%d" % files]
    manifest += ["File%d=f%d" % (n, n) for n in range(files)]
    block = zlib.compress("".join(l + "\n" for l in manifest).encode())
    return b"VUPDATE2" + struct.pack("<iI", 16 + len(block) + len(payload), len(block)) + block + payload


def packages():
    files = [("rootfs.img", b"root" * 500), ("install.sh", b"#!/bin/sh\nexit 0\n")]
    good = updatepackage.build(files, lines=["Version=4.4.0", "BuildDate=2026-12-01", "MinVersion=4"])
    block = zlib.compress(b"hello")
    bomb = zlib.compress(b"\0" * 524289, 9)
    return {
        "good_v2": good,
        "good_v1": updatepackage.build(files, magic=b"VUPDATE1", block=700),
        "name_dotdot": updatepackage.build([("../escape", b"x")]),
        "name_slash": updatepackage.build([("a/b", b"x"), ("/etc/passwd", b"y")]),
        "files_huge": updatepackage.build(files, lines=["Files=2147483647"]),
        "too_new": updatepackage.build(files, lines=["MinVersion=9"]),
        "no_checksum": updatepackage.build(files, with_checksum=False),
        "signature_garbage": updatepackage.build(files, lines=["Signature=!!notbase64"]),
        "truncated": good[:-1],
        "header_only": good[:16],
        "record_negative": with_plain_payload(record(-8, [(len(block), block)])),
        "record_too_long": with_plain_payload(record(4 + len(block) + 4, [(len(block), block)])),
        "block_too_long": with_plain_payload(record(4 + 65537, [(65537, block)])),
        "block_past_payload": with_plain_payload(record(4 + 60000, [(60000, block)])),
        "zlib_bomb": with_plain_payload(record(4 + len(bomb), [(len(bomb), bomb)])),
        "two_blocks": with_plain_payload(record(8 + 2 * len(block), [(len(block), block)] * 2)),
    }


def stored_diff(new_size, records, diff_bytes, extra):
    """An IMGDIFF file by hand: every section one stored block (or none)."""
    def section(data):
        return struct.pack("<ii", 0, -len(data)) + data if data else b""
    control = b"".join(struct.pack("<qqq", *r) for r in records)
    parts = [section(control), section(diff_bytes), section(extra)]
    head = b"IMGDIFF0" + struct.pack("<q", new_size)
    for data, stored in zip((control, diff_bytes, extra), parts):
        head += struct.pack("<qq", len(data), len(stored))
    return head + b"".join(parts)


def diffs(tool):
    def diff(base, new):
        with tempfile.TemporaryDirectory() as d:
            paths = [os.path.join(d, n) for n in ("base", "new", "diff")]
            for path, data in zip(paths, (base, new)):
                with open(path, "wb") as f:
                    f.write(data)
            subprocess.run([tool] + paths, check=True)
            with open(paths[2], "rb") as f:
                return f.read()

    def entry(mode, base, rest):
        return bytes([mode]) + struct.pack("<I", len(base)) + base + rest

    text = b"firmware image of a wwan module, version 1.0; " * 40
    changed = text.replace(b"1.0", b"1.1", 3) + b"new tail"
    zeros = b"\0" * 3000 + b"abc" + b"\0" * 2000
    header = b"IMGDIFF0" + struct.pack("<qqqqqqq", 4, 24, 0, 0, 0, 0, 0)
    return {
        "rebuild_text": entry(0, text, diff(text, changed)),
        "rebuild_zeros": entry(0, zeros, diff(zeros, zeros[::-1])),
        "rebuild_empty_base": entry(0, b"", diff(b"", text[:300])),
        "rebuild_same": entry(0, text[:500], diff(text[:500], text[:500])),
        "rebuild_stored_seek": entry(0, b"ABC", stored_diff(8, [(0, 0, -2), (5, 1, 10), (2, 0, 0)],
                                                           b"\1" * 7, b"!")),
        "rebuild_add_past_size": entry(0, b"ABC", stored_diff(4, [(5, 0, 0)], b"\1" * 5, b"")),
        "rebuild_short_header": entry(0, b"base", header[:40]),
        "roundtrip_text": entry(1, text, changed),
        "roundtrip_moved": entry(1, text, text[900:] + text[:900]),
        "roundtrip_empty": entry(1, b"", b""),
    }


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "tools", "corvalin-imgdiff")
    write("updatepackage", packages())
    write("imgdiff", diffs(tool))
    return 0


if __name__ == "__main__":
    sys.exit(main())
