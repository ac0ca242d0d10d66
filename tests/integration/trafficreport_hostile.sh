#!/usr/bin/env bash
# The sandbox side of trafficreport_test.sh's HTTPS and hostile-server case (its own network
# namespace, lo up): makes a test CA with a certificate for 127.0.0.1 and one for another name,
# starts reportserver.py over HTTPS with each and hostilehttp.py, and runs the uploader for one
# minute against each server (corvalin-trafficreport trusts the test CA only through
# CORVALIN_TRAFFICREPORT_CA). Prints the uploader's output with every line of run NAME
# prefixed "NAME ".
set -uo pipefail
SERVER=$1 HOSTILE=$2 REPORT=$3
WORK=$(mktemp -d)
PIDS=()
trap 'kill "${PIDS[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
[[ -n ${SANDBOX_STATE:-} && $(hostname) == sandbox ]] || { echo "run inside scripts/sandbox only" >&2; exit 1; }
ip link set lo up 2>/dev/null || true

# The test CA, a certificate for the address the uploader asks and one for another name.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Report test CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null || exit 1
for name in good:IP:127.0.0.1 other:DNS:other.test; do
  file=${name%%:*}
  openssl req -newkey rsa:2048 -nodes -subj "/CN=${name#*:*:}" -keyout "$WORK/$file.key" \
    -out "$WORK/$file.csr" 2>/dev/null || exit 1
  echo "subjectAltName=${name#*:}" >"$WORK/$file.ext"
  openssl x509 -req -in "$WORK/$file.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
    -extfile "$WORK/$file.ext" -out "$WORK/$file.pem" 2>/dev/null || exit 1
done

# serve NAME ARGS...: reportserver.py in the background; PORT: its port.
serve() {
  local name=$1
  shift
  mkdir -p "$WORK/$name"
  python3 "$SERVER" "$@" >"$WORK/$name.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do
    grep -q '^listening' "$WORK/$name.out" 2>/dev/null && break
    sleep 0.05
  done
  PORT=$(awk '/^listening/ { print $2 }' "$WORK/$name.out")
  [[ -n $PORT ]] || { echo "server $name did not start: $(cat "$WORK/$name.out")"; exit 1; }
}
serve good --tls "$WORK/good.pem" "$WORK/good.key" "$WORK/good" 200
GOOD=$PORT
serve other --tls "$WORK/other.pem" "$WORK/other.key" "$WORK/other" 200
OTHER=$PORT
python3 "$HOSTILE" 127.0.0.1 8080 >"$WORK/hostile.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do
  grep -q '^listening' "$WORK/hostile.out" 2>/dev/null && break
  sleep 0.05
done

# upload NAME URL [trusted]: one minute's upload to URL, the test CA trusted with "trusted".
upload() {
  local name=$1 url=$2
  if [[ ${3:-} == trusted ]]; then
    CORVALIN_TRAFFICREPORT_CA=$WORK/ca.pem "$REPORT" "$url" 1 2>&1 | sed "s/^/$name /"
  else
    "$REPORT" "$url" 1 2>&1 | sed "s/^/$name /"
  fi
}
upload https "https://127.0.0.1:$GOOD/report.php" trusted
upload untrusted "https://127.0.0.1:$GOOD/report.php"
upload wrongname "https://127.0.0.1:$OTHER/report.php" trusted
upload silent "http://127.0.0.1:8080/silent"
upload huge "http://127.0.0.1:8080/huge"
upload loop "http://127.0.0.1:8080/loop"
upload endless "http://127.0.0.1:8080/endless"
ls "$WORK/good" | sed 's/^/https-kept /'
ls "$WORK/other" | sed 's/^/other-kept /'
