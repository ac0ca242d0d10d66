#!/usr/bin/env bash
# Remote syslog: LINES lines at RATE a second from the daemon's syslog road
# (tools/syslogfeed: log, logging thread, syslog sender, as the logging settings
# install them) against util-linux `logger` sending the same lines over UDP, in
# the same run, to rsyslog with UDP input in a namespace of its own (a veth
# pair from the senders' namespace). Both senders read their lines from the
# same pacer and use the RFC 3164 form. Then both once more as fast as they
# go. Per run: lines received by rsyslog, loss, the sender's throughput
# (lines it took per second of the run) and rsyslog's (lines received per
# second). Everything runs in namespaces this script makes and removes.
#
#   bench/syslog.sh [LINES] [RATE]      defaults 100000 and 10000
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
LINES=${1:-100000}
RATE=${2:-10000}
FEED=$BUILD_DIR/tools/corvalin-syslogfeed
[[ -x $FEED ]] || { echo "build $FEED first (scripts/build corvalin-syslogfeed)" >&2; exit 1; }
for tool in rsyslogd logger python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/setup" >&2; exit 1; }
done
COL=bench-syslog-col-$$
SND=bench-syslog-snd-$$
WORK=$(mktemp -d -t syslog-bench.XXXXXX)
RSYSLOG=
cleanup() {
  [[ -z $RSYSLOG ]] || { kill "$RSYSLOG" 2>/dev/null || true; wait "$RSYSLOG" 2>/dev/null || true; }
  ip netns del "$COL" 2>/dev/null || true
  ip netns del "$SND" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$COL"
ip netns add "$SND"
ip -n "$COL" link add eth0 type veth peer name eth0 netns "$SND"
ip -n "$COL" addr add 10.97.0.1/24 dev eth0
ip -n "$SND" addr add 10.97.0.2/24 dev eth0
for ns in "$COL" "$SND"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 up
done

cat >"$WORK/rsyslog.conf" <<CONF
global(workDirectory="$WORK")
module(load="imudp")
input(type="imudp" address="10.97.0.1" port="514" rcvbufSize="8m")
template(name="raw" type="string" string="%rawmsg%\n")
if \$inputname == "imudp" then action(type="omfile" file="$WORK/received" template="raw")
CONF
ip netns exec "$COL" rsyslogd -n -iNONE -f "$WORK/rsyslog.conf" 2>"$WORK/rsyslog.err" &
RSYSLOG=$!
until ip netns exec "$COL" ss -Hnul 'sport = :514' | grep -q .; do
  kill -0 "$RSYSLOG" 2>/dev/null || { cat "$WORK/rsyslog.err" >&2; exit 1; }
  sleep 0.05
done

# pacer LABEL RATE: the numbered lines of one run, RATE a second (0: at once).
pacer() {
  python3 - "$1" "$LINES" "$2" <<'PY'
import sys, time
label, count, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
out = sys.stdout
filler = "x" * 60
batch = 100
start = time.monotonic()
for first in range(0, count, batch):
    if rate > 0:
        due = start + first / rate
        now = time.monotonic()
        if now < due:
            time.sleep(due - now)
    out.write("".join(f"{label} seq={i:07d} {filler}\n" for i in range(first, min(first + batch, count))))
    out.flush()
PY
}

# received LABEL: the lines of that run rsyslog wrote, once the count stays put for 1 s.
received() {
  local before=-1 now
  while :; do
    now=$(grep -c -- "$1 seq=" "$WORK/received" 2>/dev/null || true)
    [[ $now == "$before" ]] && break
    before=$now
    sleep 1
  done
  echo "$now"
}

# run LABEL RATE SENDER...: one run; prints its row.
run() {
  local label=$1 rate=$2 start end got seconds
  shift 2
  start=$(date +%s.%N)
  pacer "$label" "$rate" | ip netns exec "$SND" "$@" >"$WORK/$label.out"
  end=$(date +%s.%N)
  got=$(received "$label")
  # The sender's seconds: from the pacer's start to the sender's end.
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  awk -v label="$label" -v sent="$LINES" -v got="$got" -v s="$seconds" 'BEGIN {
    printf "%-22s %9d %9d %7.3f%% %11.0f %11.0f\n", label, sent, got, 100 * (sent - got) / sent, sent / s, got / s }'
  [[ ! -s $WORK/$label.out ]] || sed 's/^/    /' "$WORK/$label.out"
}

echo "remote syslog to rsyslog (imudp), $LINES lines of 80 bytes, RFC 3164 form, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %9s %9s %8s %11s %11s\n' run sent received loss "sent/s" "received/s"
run "corvalin-paced" "$RATE" "$FEED" --server 10.97.0.1 --host bench --rfc3164
run "logger-paced" "$RATE" logger -d -n 10.97.0.1 -P 514 --rfc3164 -t bench
run "corvalin-unpaced" 0 "$FEED" --server 10.97.0.1 --host bench --rfc3164
run "logger-unpaced" 0 logger -d -n 10.97.0.1 -P 514 --rfc3164 -t bench
