#!/usr/bin/env bash
# The client side of httpupload_test.sh, run inside one sandbox (its own
# network namespace with lo up): starts corvalin-httpprobe on 127.0.0.1:8080
# and drives it with curl and raw sockets. Prints "ok NAME" or "FAIL NAME:
# details" per check and exits 1 when any check failed.
set -uo pipefail
PROBE=$1
RAW=$2
WORK=$(mktemp -d)
mkdir -p "$WORK/uploads"
"$PROBE" 127.0.0.1 8080 "$WORK/uploads" 1 >"$WORK/probe.out" 2>&1 &
for _ in $(seq 100); do
  grep -q '^listening' "$WORK/probe.out" && break
  sleep 0.1
done
FAILED=0
URL=http://127.0.0.1:8080

check() { # NAME EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then echo "ok $1"; else
    echo "FAIL $1: expected '$2', got '$3'"
    FAILED=1
  fi
}

head -c 0 /dev/urandom >"$WORK/empty.bin"
head -c 1024 /dev/urandom >"$WORK/small.bin"
head -c 3145728 /dev/urandom >"$WORK/medium.bin"
head -c 104857600 /dev/urandom >"$WORK/large.bin"

# Multipart uploads of every size: byte-exact, below 1 MiB in memory, above it
# in a 0600 file.
declare -A ROAD=([empty]="memory none" [small]="memory none" [large]="file 600")
for file in empty small large; do
  reply=$(curl -sS -F "field=value $file" -F "image=@$WORK/$file.bin" "$URL/upload")
  check "upload_${file}_road" "${ROAD[$file]}" "$(jq -r '"\(.road) \(.mode)"' <<<"$reply")"
  check "upload_${file}_name" "$file.bin" "$(jq -r .name <<<"$reply")"
  check "upload_${file}_field" "value $file" "$(jq -r .field <<<"$reply")"
  check "upload_${file}_size" "$(stat -c %s "$WORK/$file.bin")" "$(jq -r .size <<<"$reply")"
  check "upload_${file}_sha1" "$(sha1sum <"$WORK/$file.bin" | cut -d' ' -f1)" "$(jq -r .sha1 <<<"$reply")"
done
check uploads_leave_no_file "" "$(ls "$WORK/uploads")"

# A chunked multipart upload.
reply=$(curl -sS -H 'Transfer-Encoding: chunked' -F "field=chunked" -F "image=@$WORK/medium.bin" "$URL/upload")
check upload_chunked_sha1 "$(sha1sum <"$WORK/medium.bin" | cut -d' ' -f1)" "$(jq -r .sha1 <<<"$reply")"
check upload_chunked_field "chunked" "$(jq -r .field <<<"$reply")"

# Raw bodies: by length (curl asks for 100 Continue above 1 MiB), chunked,
# and with the expectation asked for explicitly.
reply=$(curl -sS -v --data-binary "@$WORK/medium.bin" -H 'Content-Type: application/octet-stream' "$URL/body" \
  2>"$WORK/curl.err")
check body_length_sha1 "$(sha1sum <"$WORK/medium.bin" | cut -d' ' -f1)" "$(jq -r .sha1 <<<"$reply")"
grep -q '^< HTTP/1.1 100 Continue' "$WORK/curl.err"
check body_expect_answered 0 $?
reply=$(curl -sS -H 'Transfer-Encoding: chunked' --data-binary "@$WORK/medium.bin" \
  -H 'Content-Type: application/octet-stream' "$URL/body")
check body_chunked_sha1 "$(sha1sum <"$WORK/medium.bin" | cut -d' ' -f1)" "$(jq -r .sha1 <<<"$reply")"
reply=$(curl -sS -v -H 'Expect: 100-continue' --data-binary "@$WORK/small.bin" \
  -H 'Content-Type: application/octet-stream' "$URL/body" 2>"$WORK/curl.err")
check body_small_expect_sha1 "$(sha1sum <"$WORK/small.bin" | cut -d' ' -f1)" "$(jq -r .sha1 <<<"$reply")"
grep -q '^< HTTP/1.1 100 Continue' "$WORK/curl.err"
check body_small_expect_answered 0 $?

# A URL-encoded form merges with the query; markup is filtered.
reply=$(curl -sS --data 'b=2&c=%C3%A9&x=%3Cscript%3E' "$URL/form?a=1")
check form_parameters '{"a":"1","b":"2","c":"é"}' "$reply"

# The status of what is not there.
check not_found 404 "$(curl -sS -o /dev/null -w '%{http_code}' "$URL/nothing")"

# Byte-exact and hostile heads.
python3 "$RAW" 127.0.0.1 8080 >"$WORK/raw.out"
while read -r name expected; do
  check "raw_$name" "$expected" "$(grep "^$name " "$WORK/raw.out" | cut -d' ' -f2-)"
done <<'EOF2'
split_every_byte 200 open
pipelined_two 200,200 closed
request_line_too_long 414 closed
header_line_too_long 431 closed
never_crlf 431 closed
head_too_long 431 closed
too_many_fields 431 closed
length_and_chunked 400 closed
negative_length 400 closed
two_lengths 400 closed
bad_chunk_size 400 closed
chunk_without_crlf 400 closed
chunked_keeps_the_next 200,200 open
http2 - closed
path_escape 400 closed
EOF2
exit $FAILED
