#!/usr/bin/env bash
# The client side of webfiles_test.sh, run inside one sandbox (its own
# network namespace with lo up): makes a web root (page, script, picture,
# empty and ISO-8859-1 text, a large file, a link out and a secret beside
# it), serves it with corvalin-webserve cached and from disk, and checks the
# replies with curl, gzip and md5sum. Prints "ok NAME" or "FAIL NAME:
# details" per check and exits 1 when any check failed.
set -uo pipefail
SERVE=$1
WORK=$(mktemp -d)
trap 'kill $CACHED $DISK 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir -p "$ROOT/sub"
for i in $(seq 300); do echo "<p>Line $i of the configurator's front page.</p>"; done >"$ROOT/index.html"
for i in $(seq 200); do echo "var v$i = $i;"; done >"$ROOT/app.js"
head -c 8192 /dev/urandom >"$ROOT/image.png"
: >"$ROOT/empty.txt"
printf '<p>caf\xe9 cr\xe8me</p>\n' >"$ROOT/latin1.html"
echo "<html>sub</html>" >"$ROOT/sub/index.html"
head -c 5000000 /dev/urandom >"$ROOT/large.bin"
echo "TOP-SECRET" >"$WORK/secret.txt"
ln -s "$WORK/secret.txt" "$ROOT/link.txt"

start() { # NAME ARGS...: the port on stdout
  local name=$1
  shift
  "$SERVE" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  echo $! >"$WORK/$name.pid"
  for _ in $(seq 100); do
    grep -q '^listening' "$WORK/$name.out" && break
    sleep 0.1
  done
}
start cached "$ROOT"
CACHED=$(cat "$WORK/cached.pid")
start disk "$ROOT" --disk
DISK=$(cat "$WORK/disk.pid")
C_URL=http://$(sed -n 's/^listening on //p' "$WORK/cached.out")
D_URL=http://$(sed -n 's/^listening on //p' "$WORK/disk.out")

FAILED=0
check() { # NAME EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then echo "ok $1"; else
    echo "FAIL $1: expected '$2', got '$3'"
    FAILED=1
  fi
}
field() { # NAME HEADFILE
  grep -i "^$1:" "$2" | head -1 | cut -d' ' -f2- | tr -d '\r'
}

# The gzip copy: curl --compressed gets it and unpacks the page; the raw
# copy passes gzip -t; the tags are the MD5 of the plain bytes.
curl -sS --compressed -D "$WORK/h1" -o "$WORK/b1" "$C_URL/index.html"
check cached_gzip_encoding gzip "$(field Content-Encoding "$WORK/h1")"
check cached_gzip_content "$(md5sum <"$ROOT/index.html")" "$(md5sum <"$WORK/b1")"
curl -sS -H 'Accept-Encoding: gzip' -o "$WORK/raw.gz" "$C_URL/index.html"
gzip -t "$WORK/raw.gz" && check cached_gzip_test ok ok || check cached_gzip_test ok broken
MD5=$(md5sum <"$ROOT/index.html" | cut -d' ' -f1)
check cached_gzip_etag "\"$MD5-gzip\"" "$(field ETag "$WORK/h1")"
curl -sS -D "$WORK/h2" -o "$WORK/b2" "$C_URL/index.html"
check cached_plain_etag "\"$MD5\"" "$(field ETag "$WORK/h2")"
check cached_plain_vary Accept-Encoding "$(field Vary "$WORK/h2")"

# Revalidation: the tag and the date text get 304 and no body.
check cached_if_none_match "304 0" "$(curl -sS -o /dev/null -w '%{http_code} %{size_download}' \
  -H "If-None-Match: \"$MD5\"" "$C_URL/index.html")"
check cached_if_none_match_gzip "304 0" "$(curl -sS --compressed -o /dev/null -w '%{http_code} %{size_download}' \
  -H "If-None-Match: \"other\", \"$MD5-gzip\"" "$C_URL/index.html")"
check cached_if_modified_since "304 0" "$(curl -sS -o /dev/null -w '%{http_code} %{size_download}' \
  -z "$(field Last-Modified "$WORK/h2")" "$C_URL/index.html")"
check cached_other_tag "200" "$(curl -sS -o /dev/null -w '%{http_code}' -H 'If-None-Match: "x"' "$C_URL/index.html")"

# HEAD, the other kinds of file, the index of a folder.
curl -sS -I -o "$WORK/h3" "$C_URL/app.js"
check cached_head_length "$(stat -c %s "$ROOT/app.js")" "$(field Content-Length "$WORK/h3")"
check cached_script_caching "private, max-age=604800" "$(field Cache-Control "$WORK/h3")"
curl -sS --compressed -D "$WORK/h4" -o "$WORK/b4" "$C_URL/image.png"
check cached_picture_plain "" "$(field Content-Encoding "$WORK/h4")"
check cached_picture_md5 "$(md5sum <"$ROOT/image.png")" "$(md5sum <"$WORK/b4")"
check cached_empty "200 0" "$(curl -sS -o /dev/null -w '%{http_code} %{size_download}' "$C_URL/empty.txt")"
check cached_latin1_type "text/html; charset=ISO-8859-1" \
  "$(curl -sS -o /dev/null -w '%{content_type}' "$C_URL/latin1.html")"
check cached_folder_index "<html>sub</html>" "$(curl -sS "$C_URL/sub/")"

# From disk: byte-exact through the connection's buffer, date revalidation,
# HEAD; never the link out or a path above the root.
curl -sS -D "$WORK/h5" -o "$WORK/b5" "$D_URL/large.bin"
check disk_large_md5 "$(md5sum <"$ROOT/large.bin")" "$(md5sum <"$WORK/b5")"
check disk_if_modified_since "304" "$(curl -sS -o /dev/null -w '%{http_code}' \
  -z "$(field Last-Modified "$WORK/h5")" "$D_URL/large.bin")"
check disk_head "5000000" "$(curl -sS -I "$D_URL/large.bin" | grep -i '^Content-Length' | tr -d '\r' | cut -d' ' -f2)"
for url in "$C_URL" "$D_URL"; do
  for path in /../secret.txt /%2e%2e/secret.txt /%252e%252e/secret.txt /..%2fsecret.txt '/..\secret.txt' \
    /link.txt /sub/../../secret.txt; do
    got=$(curl -sS --path-as-is -o "$WORK/t" -w '%{http_code}' "$url$path")
    [[ $got == 400 || $got == 404 ]] && ! grep -q TOP-SECRET "$WORK/t" && continue
    check "traversal $url$path" "400 or 404" "$got"
  done
done
echo "ok traversal"

# The download test: the size asked for, random bytes.
check download_size "102400" "$(curl -sS -o "$WORK/d" -w '%{size_download}' \
  "$C_URL/exec?module=download&speed=8M&size=100K")"
check download_name "attachment" "$(curl -sS -D - -o /dev/null "$C_URL/exec?module=download&size=1" |
  grep -i '^Content-Disposition' | cut -d' ' -f2 | tr -d ';\r')"
exit $FAILED
