#!/usr/bin/env bash
# The sandbox side of trafficreport_test.sh (its own network namespace, lo
# up): starts reportserver.py answering 500, then 200, runs the uploader for
# three minutes against it, then prints the uploader's output and each kept
# request as reportcheck.py reads it, every line of request N prefixed with
# "request N ".
set -uo pipefail
SERVER=$1 CHECK=$2 REPORT=$3
WORK=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
# Only the sandbox's own namespace gets its loopback raised.
[[ -n ${SANDBOX_STATE:-} && $(hostname) == sandbox ]] || { echo "run inside scripts/sandbox only" >&2; exit 1; }
ip link set lo up 2>/dev/null || true
python3 "$SERVER" "$WORK" 500 200 >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q '^listening' "$WORK/server.out" 2>/dev/null && break
  sleep 0.05
done
PORT=$(awk '/^listening/ { print $2 }' "$WORK/server.out")
[[ -n $PORT ]] || { echo "server did not start: $(cat "$WORK/server.out")"; exit 1; }
"$REPORT" "http://127.0.0.1:$PORT/report.php" 3 || exit 1
for n in 0 1 2; do
  [[ -f $WORK/$n.request ]] || continue
  python3 "$CHECK" "$WORK/$n.request" | sed "s/^/request $n /"
  echo "request $n status ${PIPESTATUS[0]}"
done
