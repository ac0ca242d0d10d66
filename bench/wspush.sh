#!/usr/bin/env bash
# Push latency and broadcast rate of the "ajaxmessages" websocket beside a python3-websockets
# broadcast server, same namespace, same run (bench/wspush.py does the measuring): the daemon
# in a sandbox with COUNTS sessions, one websocket each, from 20 addresses of the namespace;
# the peer on 127.0.0.1 over TLS with a certificate of its own.
#
#   bench/wspush.sh [COUNTS [SECONDS]]      (default 10,100,1000 and 5)
#
# Each session costs the daemon one login (a deliberate ~100 ms password hash), so 1,000
# sockets take a few minutes to set up. Needs root, a built tree and scripts/setup's
# python3-websockets.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"
# shellcheck source=webbench.sh
source "$IT_SOURCE_DIR/bench/webbench.sh"

COUNTS=${1:-10,100,1000}
webbench_sandbox_init wspush "${2:-5}"
webbench_daemon_config web "$PASSWORD"
webbench_daemon_start web "$NS"
ip -n "$NS" link set lo up
SOURCES=()
for i in $(seq 1 20); do
  ip -n "$NS" addr add "10.202.$i.1/32" dev lo
  SOURCES+=("10.202.$i.1")
done
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench.test -days 2 \
  -keyout "$IT_TMP/key.pem" -out "$IT_TMP/cert.pem" 2>/dev/null

BENCH=$IT_SOURCE_DIR/bench/wspush.py
ip netns exec "$NS" /usr/bin/python3 "$BENCH" peer "$IT_TMP/cert.pem" "$IT_TMP/key.pem" "$COUNTS" "$SECONDS_PER_CASE" \
  >"$IT_TMP/peer.txt" || it_fail "the peer run failed"
ip netns exec "$NS" /usr/bin/python3 "$BENCH" daemon "$ADDR" root "$PASSWORD" "$COUNTS" "$SECONDS_PER_CASE" \
  "${SOURCES[@]}" >"$IT_TMP/daemon.txt" || it_fail "the daemon run failed"
it_stop web

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-8s %8s %10s %10s %16s %12s\n" server sockets "p50 ms" "p99 ms" "lines/s/socket" "probes/s"
for kind in peer daemon; do
  while read -r name count a b; do
    [[ $count == rate ]] && continue
    read -r _ _ _ rate sent < <(grep "^$kind rate $count " "$IT_TMP/$kind.txt")
    printf "%-8s %8s %10s %10s %16s %12s\n" "$kind" "$count" "$a" "$b" "$rate" "$sent"
  done < <(grep -v " rate " "$IT_TMP/$kind.txt")
done
