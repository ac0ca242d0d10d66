#!/usr/bin/env bash
# Push latency and broadcast rate of the "ajaxmessages" websocket beside a python3-websockets
# broadcast server, same namespace, same run (bench/wspush.py does the measuring): the daemon
# in a sandbox with COUNTS sessions, one websocket each, from 20 addresses of the namespace;
# the peer on 127.0.0.1 over TLS with a certificate of its own.
#
#   bench/wspush.sh [--fast-logins] [COUNTS [SECONDS]]      (default 10,100,1000 and 5)
#
# WSPUSH_CLIENT_CPUS (a taskset list, e.g. 0-4) moves the clients (readers, probes and their
# coordinator) off the CPUs the script was started on, which the two servers keep: on a
# shared machine the readers then cannot be what bounds the rate, and the servers are
# measured alone on their CPUs. WSPUSH_C_READERS sets how many tools/corvalin-wsreader
# processes share the sockets (default 2).
#
# Each session costs the daemon one login, a deliberate ~100 ms password hash (more on a
# busy machine), so 1,000 sockets take minutes to set up. --fast-logins stores the run's
# throwaway root password as a hash of 1,000 rounds instead (the stored hash carries its
# own cost, so the daemon is unchanged): the 1,000-socket row then sets up in seconds.
# Needs root, a built tree and scripts/setup's python3-websockets.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"
# shellcheck source=webbench.sh
source "$IT_SOURCE_DIR/bench/webbench.sh"

FAST_LOGINS=0
if [[ ${1:-} == --fast-logins ]]; then
  FAST_LOGINS=1
  shift
fi
COUNTS=${1:-10,100,1000}
webbench_sandbox_init wspush "${2:-5}"
STORED=$PASSWORD
if ((FAST_LOGINS)); then
  STORED=$(python3 -c '
import base64, hashlib, os, sys
salt = os.urandom(16)
key = hashlib.pbkdf2_hmac("sha256", sys.argv[1].encode(), salt, 1000)
print("$pbkdf2-sha256$1000$%s$%s" % (base64.b64encode(salt).decode(), base64.b64encode(key).decode()))' "$PASSWORD")
fi
webbench_daemon_config web "$STORED"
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
CLIENTS=()
CPUS="the script's"
if [[ -n ${WSPUSH_CLIENT_CPUS:-} ]]; then
  WSPUSH_SERVER_CPUS=$(taskset -pc $$ | sed 's/.*: //')
  export WSPUSH_SERVER_CPUS
  CLIENTS=(taskset -c "$WSPUSH_CLIENT_CPUS")
  CPUS="servers on CPUs $WSPUSH_SERVER_CPUS, clients on $WSPUSH_CLIENT_CPUS"
fi
# The C++ reader when built (both servers are read the same way).
READERS="Python, 1 process per socket, at most 10"
if [[ -x $IT_BUILD_DIR/tools/corvalin-wsreader ]]; then
  export WSPUSH_READER=$IT_BUILD_DIR/tools/corvalin-wsreader
  READERS="tools/corvalin-wsreader, at most ${WSPUSH_C_READERS:-2} processes"
fi
ip netns exec "$NS" "${CLIENTS[@]}" /usr/bin/python3 "$BENCH" peer "$IT_TMP/cert.pem" "$IT_TMP/key.pem" "$COUNTS" "$SECONDS_PER_CASE" \
  >"$IT_TMP/peer.txt" || it_fail "the peer run failed"
ip netns exec "$NS" "${CLIENTS[@]}" /usr/bin/python3 "$BENCH" daemon "$ADDR" root "$PASSWORD" "$COUNTS" "$SECONDS_PER_CASE" \
  "${SOURCES[@]}" >"$IT_TMP/daemon.txt" || it_fail "the daemon run failed"
# A reader too slow for the rate is cut off (1009) and then counts no lines.
CUT=$(cat "$(it_out web)" 2>/dev/null | grep -c "does not read its output" || true)
# Lines that came faster than the websocket thread sent them (it keeps 1,024).
DROPPED=$(grep -o "[0-9]* log lines were not pushed" "$(it_out web)" 2>/dev/null | awk '{ n += $1 } END { print n + 0 }')
it_stop web
[[ -n ${WSPUSH_KEEP_LOG:-} ]] && cp "$(it_out web)" "$WSPUSH_KEEP_LOG"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); CPUs: $CPUS; probes: refused changes on kept-alive HTTPS connections, pipelined from 4 processes for the rate; readers: $READERS; fast logins: $FAST_LOGINS; websockets cut off for not reading: $CUT; log lines the daemon dropped before sending: $DROPPED"
printf "%-8s %8s %10s %10s %16s %12s %6s\n" server sockets "p50 ms" "p99 ms" "lines/s/socket" "probes/s" ended
for kind in peer daemon; do
  while read -r name count a b; do
    [[ $count == rate ]] && continue
    read -r _ _ _ rate sent ended < <(grep "^$kind rate $count " "$IT_TMP/$kind.txt")
    printf "%-8s %8s %10s %10s %16s %12s %6s\n" "$kind" "$count" "$a" "$b" "$rate" "$sent" "$ended"
  done < <(grep -v " rate " "$IT_TMP/$kind.txt")
done
