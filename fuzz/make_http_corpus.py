#!/usr/bin/env python3
"""Writes the seed corpora of the httphead, httpparams and cookie targets.
python3 fuzz/make_http_corpus.py (from the repository root)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, cases):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


BROWSER = (b"GET /exec?module=ajaxconfig&sessionid=abc HTTP/1.1\r\n"
           b"Host: 192.168.1.1\r\n"
           b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
           b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           b"Accept-Language: en-US,en;q=0.5\r\n"
           b"Accept-Encoding: gzip, deflate\r\n"
           b"Connection: keep-alive\r\n"
           b"Cookie: sessionid=Zm9vYmFyYmF6cXV4cXV1eDEy; lang=en\r\n"
           b"Upgrade-Insecure-Requests: 1\r\n\r\n")

# httphead: one byte of piece size, then the connection's bytes.
write("httphead", {
    "browser_get": b"\x00" + BROWSER,
    "browser_get_pieces": b"\x05" + BROWSER,
    "pipelined": b"\x01" + b"POST /a HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nxyz"
                 + b"GET /b HTTP/1.1\r\n\r\n",
    "chunked": b"\x02" + b"POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n",
    "expect": b"\x00" + b"POST /f HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody",
    "smuggle_cl_te": b"\x00" + b"POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "smuggle_two_lengths": b"\x00" + b"POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
    "negative_length": b"\x00" + b"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
    "bad_chunk": b"\x00" + b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\nx\r\n",
    "long_line": b"\x03" + b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n",
    "no_crlf": b"\x04" + b"GET / HTTP/1.1\nHost: a\n\n" + b"x" * 9000,
    "many_lines": b"\x00" + b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(70)) + b"\r\n",
    "http2": b"\x00" + b"GET / HTTP/2.0\r\n\r\n",
    "greeting": b"\x00" + b"VERSION 4 node\r\nAUTH x\r\n",
    "websocket": b"\x00" + b"GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    "path_escape": b"\x00" + b"GET /%2e%2e/etc/passwd HTTP/1.1\r\nHost: a:80\r\n\r\n",
    "leading_crlf": b"\x00" + b"\r\n\r\nGET / HTTP/1.0\r\n\r\n",
    "folded": b"\x00" + b"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
})

MULTIPART = (b"--Bnd\r\nContent-Disposition: form-data; name=\"module\"\r\n\r\nupdate\r\n"
             b"--Bnd\r\nContent-Disposition: form-data; name=\"image\"; filename=\"C:\\fw\\a.bin\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n\x00\x01\r\n--Bn\r\n-\r\n"
             b"--Bnd\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nx\r\n--Bnd--\r\n")


def chunked(body, piece):
    out = b""
    for i in range(0, len(body), piece):
        part = body[i:i + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


# httpparams: switches (bits 0-1 content type, bit 2 chunked, bit 3 filter
# off, bits 4-7 piece size), the query up to LF, the body.
write("httpparams", {
    "query_only": b"\x03" + b"a=1&b=x%3Cy&&flag&c=a+b%26c\n",
    "urlencoded": b"\x00" + b"a=1\nb=2&c=%C3%A9&d=%3Cscript%3E",
    "urlencoded_filter_off": b"\x08" + b"a=<b>\nx=%3E",
    "urlencoded_chunked": b"\x14" + b"q=1\n" + chunked(b"b=2&c=3&" + b"n" * 9000 + b"=x", 100),
    "oversized_name": b"\x00" + b"\n" + b"n" * 8193 + b"=1",
    "multipart": b"\x01" + b"q=1\n" + MULTIPART,
    "multipart_chunked": b"\x35" + b"\n" + chunked(MULTIPART, 7),
    "multipart_no_end": b"\x01" + b"\n" + MULTIPART[:150],
    "multipart_bad_name": b"\x01" + b"\n--Bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../\"\r\n\r\nx",
    "multipart_quoted": b"\x01" + b"\n--Bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a%22b\"; "
                        b"x=\"unterminated\r\n\r\nx\r\n--Bnd--",
    "raw_body": b"\x02" + b"module=x\n{\"json\": true}",
    "raw_chunked_broken": b"\x06" + b"\n5\r\nabcde\r\nzz\r\n",
})

write("cookie", {
    "pairs": b"a=1; b",
    "attributes": b"Path=/admin; sessionid=ab%20cd; Domain=example.org; Secure; Expires=Wed, 21 Oct 2015",
    "spaces": b" x = 1 ;;  ; y=2 ",
    "escapes": b"n%3Dm=%3B; %zz=%4; =v",
    "empty": b"",
})
