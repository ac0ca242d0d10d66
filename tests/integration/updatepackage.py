#!/usr/bin/env python3
"""Builds an offline update package from the layout, with openssl enc -aes-256-ecb for the
payload and Python's zlib for the manifest and the file blocks; for the tests and the fuzz
corpus, never part of the daemon.

  updatepackage.py OUT [--file NAME=PATH]... [--magic VUPDATE2] [--version V] [--build-date D]
                   [--min-version M] [--key HEX64] [--line NAME=VALUE]... [--sign KEY.pem]
                   [--block BYTES] [--no-checksum]

--sign adds the Signature line, made with openssl pkeyutl (an Ed25519 private key).
"""
import argparse
import base64
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zlib

SIGNATURE_DOMAIN = b"corvalin update package signature 1\n"


def aes_ecb(key_hex, plain):
    plain += b"\0" * (-len(plain) % 16)
    return subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key_hex],
                          input=plain, stdout=subprocess.PIPE, check=True).stdout


def record(content, block):
    blocks = b""
    for at in range(0, max(len(content), 1), block):
        data = zlib.compress(content[at:at + block])
        blocks += struct.pack("<i", len(data)) + data
    return struct.pack("<i", len(blocks)) + blocks


def checksum_text(digest):
    """The digest's bytes up to its first zero byte, as packages carry it."""
    return digest.split(b"\0", 1)[0].hex()


def sign(key_file, message):
    with tempfile.NamedTemporaryFile() as msg:
        msg.write(message)
        msg.flush()
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_file, "-in", msg.name],
                              stdout=subprocess.PIPE, check=True).stdout


def build(files, magic=b"VUPDATE2", lines=(), key_hex="5a" * 32, block=32768, with_checksum=True,
          sign_key=None):
    payload = aes_ecb(key_hex, b"".join(record(content, block) for _, content in files))
    manifest = list(lines)
    if with_checksum:
        manifest.append("checksum=" + checksum_text(hashlib.sha1(payload).digest()))
    manifest.append("Key=" + key_hex)
    manifest.append("Files=%d" % len(files))
    manifest += ["File%d=%s" % (n, name) for n, (name, _) in enumerate(files)]
    if sign_key:
        message = SIGNATURE_DOMAIN + magic + b"\n" + "".join(l + "\n" for l in manifest).encode()
        message += hashlib.sha256(payload).digest()
        manifest.append("Signature=" + base64.b64encode(sign(sign_key, message)).decode())
    block_text = zlib.compress("".join(l + "\n" for l in manifest).encode())
    size = 16 + len(block_text) + len(payload)
    return magic + struct.pack("<iI", size, len(block_text)) + block_text + payload


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--magic", default="VUPDATE2")
    parser.add_argument("--version")
    parser.add_argument("--build-date")
    parser.add_argument("--min-version")
    parser.add_argument("--key", default="5a" * 32)
    parser.add_argument("--line", action="append", default=[])
    parser.add_argument("--sign")
    parser.add_argument("--block", type=int, default=32768)
    parser.add_argument("--no-checksum", action="store_true")
    args = parser.parse_args()
    files = []
    for spec in args.file:
        name, path = spec.split("=", 1)
        with open(path, "rb") as f:
            files.append((name, f.read()))
    lines = []
    for name, value in (("Version", args.version), ("BuildDate", args.build_date),
                        ("MinVersion", args.min_version)):
        if value is not None:
            lines.append("%s=%s" % (name, value))
    lines += args.line
    package = build(files, args.magic.encode(), lines, args.key, args.block, not args.no_checksum, args.sign)
    with open(args.out, "wb") as f:
        f.write(package)
    return 0


if __name__ == "__main__":
    sys.exit(main())
