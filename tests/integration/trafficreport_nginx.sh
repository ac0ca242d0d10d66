#!/usr/bin/env bash
# The sandbox side of trafficreport_test.sh's nginx case (its own network
# namespace, lo up): nginx from Debian as the reporting server, over HTTP and
# over HTTPS with a certificate of a test CA that only the uploader's process
# trusts, keeping every request body in a file of its own. The uploader steps
# through three minutes over HTTP while nginx answers 500 (the fail file),
# then 200, then one minute over HTTPS. Prints the uploader's output with
# each line prefixed "http " or "https ", then each request nginx kept as
# reportcheck.py reads it, prefixed "request N ", with "request N status S"
# (the parser's exit status) and "request N answer CODE" (nginx's answer).
set -uo pipefail
CHECK=$1 REPORT=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/reportnginx.sh"
WORK=$(mktemp -d)
NGINX_PID=
trap '[[ -z $NGINX_PID ]] || kill $NGINX_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
# Only the sandbox's own namespace gets its loopback raised.
[[ -n ${SANDBOX_STATE:-} && $(hostname) == sandbox ]] || { echo "run inside scripts/sandbox only" >&2; exit 1; }
ip link set lo up 2>/dev/null || true

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Report test CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null || exit 1
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$WORK/server.key" \
  -out "$WORK/server.csr" 2>/dev/null || exit 1
echo "subjectAltName=IP:127.0.0.1" >"$WORK/server.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
  -extfile "$WORK/server.ext" -out "$WORK/server.pem" 2>/dev/null || exit 1

SRV=$WORK/srv
report_nginx_conf "$SRV" 127.0.0.1 8080 8443 "$WORK/server.pem" "$WORK/server.key"
nginx -c "$SRV/nginx.conf" -g 'daemon off;' >"$WORK/nginx.out" 2>&1 &
NGINX_PID=$!
for _ in $(seq 200); do
  ss -Hltn | grep -q '127\.0\.0\.1:8443 ' && break
  sleep 0.05
done
ss -Hltn | grep -q '127\.0\.0\.1:8443 ' || { echo "nginx did not start: $(cat "$WORK/nginx.out" "$SRV/error.log")"; exit 1; }

# wait_minute FILE M: until the uploader printed minute M's backlog.
wait_minute() {
  for _ in $(seq 1200); do
    grep -q "^minute $2 backlog" "$1" && return 0
    sleep 0.05
  done
  echo "no minute $2 in $1: $(cat "$1")"
  exit 1
}

mkfifo "$WORK/go"
"$REPORT" --step "http://127.0.0.1:8080/report.php" 3 <"$WORK/go" >"$WORK/http.out" 2>&1 &
UPLOADER=$!
exec 3>"$WORK/go"
touch "$SRV/fail"
echo >&3
wait_minute "$WORK/http.out" 0
rm "$SRV/fail"
echo >&3
wait_minute "$WORK/http.out" 1
echo >&3
wait_minute "$WORK/http.out" 2
exec 3>&-
wait "$UPLOADER" || { echo "uploader failed: $(cat "$WORK/http.out")"; exit 1; }
sed 's/^/http /' "$WORK/http.out"

CORVALIN_TRAFFICREPORT_CA=$WORK/ca.pem "$REPORT" "https://127.0.0.1:8443/report.php" 1 2>&1 | sed 's/^/https /'

count=$(report_nginx_requests "$SRV" "$WORK/requests")
for ((n = 0; n < count; n++)); do
  python3 "$CHECK" "$WORK/requests/$n.request" | sed "s/^/request $n /"
  echo "request $n status ${PIPESTATUS[0]}"
  echo "request $n answer $(cat "$WORK/requests/$n.status")"
done
