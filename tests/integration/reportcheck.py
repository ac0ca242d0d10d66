#!/usr/bin/env python3
"""Parses one request kept by reportserver.py as a multipart form with Python's email
parser and prints what the test compares: the request target, each header the
uploader sets, the form field's name, file name and content type, then the file's
lines. Exits 1 when the body is no multipart form with exactly one part.

  reportcheck.py REQUEST
"""
import email
import email.policy
import sys

raw = open(sys.argv[1], "rb").read()
request_line, rest = raw.split(b"\r\n", 1)
head, body = rest.split(b"\r\n\r\n", 1)
headers = email.message_from_bytes(head + b"\r\n\r\n", policy=email.policy.HTTP)
print("target", request_line.decode().split(" ")[1])
for name in ("User-Agent", "Accept", "Connection"):
    print("header", name, headers[name])
if int(headers["Content-Length"]) != len(body):
    print("Content-Length", headers["Content-Length"], "but", len(body), "bytes")
    sys.exit(1)
message = email.message_from_bytes(
    b"Content-Type: " + headers["Content-Type"].encode() + b"\r\n\r\n" + body, policy=email.policy.HTTP)
if not message.is_multipart():
    print("not multipart:", headers["Content-Type"])
    sys.exit(1)
parts = list(message.iter_parts())
if len(parts) != 1 or message.defects:
    print("parts", len(parts), "defects", message.defects)
    sys.exit(1)
part = parts[0]
print("field", part.get_param("name", header="content-disposition"), part.get_filename(), part.get_content_type())
for line in part.get_payload(decode=True).decode().split("\r\n"):
    if line:
        print("line", line)
