#!/usr/bin/env bash
# The daemon's log delivered to plain HTML log watcher windows beside tail -f of the daemon's
# log file by as many readers, same run (bench/logwatcher.py measures): WINDOWS windows and
# WINDOWS tail readers while the daemon logs RATE lines a second for SECONDS seconds (posts of
# values the HTML configurator refuses and logs). Prints lines delivered per reader; the
# headline delay, each line's from its being logged (the log file's first reader seeing its
# batch) to a window showing it (p50, p99); the delay from a batch's post to its last line at
# a reader (p50, p99); and each CPU's busy share during the run.
#
# The logging thread's own latency: the same load is first logged with the tail readers
# alone, then with the windows open too. A tail reader's delay is the logging thread's
# queue and its write of the file (what the windows' listeners could slow down), so the
# two runs' tail -f delays side by side show what the windows cost the logging thread. The
# client reads each window in a process of its own and the tail readers in one process pinned
# to a CPU of its own (PROBE_CPU, by default the last of the CPUs it may use; see
# bench/logwatcher.py), so windows falling behind do not delay the probe.
#
# The daemon runs apart from its clients, so the figures measure the daemon and not the
# readers' share of the CPUs: every thread of it on DAEMON_CPUS (a taskset list; by default
# the first CPU the script may use), the client (poster, window processes and the tail
# probe) on the other CPUs the script may use. DAEMON_CPUS=all shares every CPU as before.
#
#   bench/logwatcher.sh [WINDOWS [RATE [SECONDS]]]      (default 20, 10000, 10)
#
# Needs root and a built tree.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"
# shellcheck source=webbench.sh
source "$IT_SOURCE_DIR/bench/webbench.sh"

WINDOWS=${1:-20}
RATE=${2:-10000}
DURATION=${3:-10}
[[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
NS=$(it_netns logwatch)
PASSWORD=bench-$RANDOM$RANDOM
webbench_daemon_config web "$PASSWORD"
# "DAEMON CLIENT" CPU lists; the daemon keeps the CPUs it was started on, and its threads
# start on their creator's.
read -r DAEMON_CPUS CLIENT_CPUS < <(python3 -c '
import os, sys
allowed = sorted(os.sched_getaffinity(0))
text = lambda cpus: ",".join(map(str, cpus))
wanted = sys.argv[1]
if wanted == "all" or len(allowed) < 2:
    print(text(allowed), text(allowed))
    sys.exit(0)
daemon = {allowed[0]} if not wanted else {c for part in wanted.split(",")
    for c in (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}
client = [c for c in allowed if c not in daemon]
if not daemon <= set(allowed) or not client:
    sys.exit("DAEMON_CPUS %s must leave the client a CPU of %s" % (wanted, text(allowed)))
print(text(sorted(daemon)), text(client))' "${DAEMON_CPUS:-}") || it_fail "bad DAEMON_CPUS"
SCRIPT_CPUS=$(taskset -pc $$ | sed 's/.*: //')
taskset -pc "$DAEMON_CPUS" $$ >/dev/null
webbench_daemon_start web "$NS"
taskset -pc "$CLIENT_CPUS" $$ >/dev/null
echo "daemon on CPUs $DAEMON_CPUS, client on $CLIENT_CPUS (of $SCRIPT_CPUS)"
OUT=$(ip netns exec "$NS" curl -sS -k -D - -d module=config -d action=login -d nick=root \
  --data-urlencode "pass=$PASSWORD" "https://$ADDR/exec")
SESSION=$(sed -n 's/^Set-Cookie: sessionid=\([^;]*\);.*/\1/p' <<<"$OUT" | tr -d '\r')
[[ -n $SESSION ]] || it_fail "the login set no session cookie"
LOGFILE=$(it_state web)/tmp/Corvalin_log
[[ -f $LOGFILE ]] || it_fail "no log file at $LOGFILE"
closed_windows() {
  grep -c "log watcher window did not keep up" "$LOGFILE" || true
}
# "cpu5 12 ..." lines of /proc/stat, for the busy share of each CPU during a run.
cpu_times() {
  grep '^cpu[0-9]' /proc/stat
}
cpu_busy() {
  python3 -c '
import sys
def parse(text):
    return {f[0]: list(map(int, f[1:])) for f in (l.split() for l in text.splitlines())}
before, after = parse(sys.argv[1]), parse(sys.argv[2])
cpus = {int(c) for part in sys.argv[3].split(",") for c in
        range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)}
shares = []
for name in sorted(after, key=lambda n: int(n[3:])):
    if int(name[3:]) not in cpus:
        continue
    delta = [a - b for a, b in zip(after[name], before[name])]
    idle = delta[3] + delta[4]
    shares.append("%s %.0f %%" % (name, 100.0 * (sum(delta) - idle) / max(1, sum(delta))))
print("busy during the run: " + ", ".join(shares))' "$1" "$2" "$SCRIPT_CPUS"
}
measure() {
  local closed before
  closed=$(closed_windows)
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  before=$(cpu_times)
  ip netns exec "$NS" python3 "$IT_SOURCE_DIR/bench/logwatcher.py" "$ADDR" "$SESSION" - "$LOGFILE" "$1" \
    "$RATE" "$DURATION" ROUTERLOGGINGSETTINGS "$WINDOWS" | tee "$IT_TMP/run-$1" || it_fail "the measuring run failed"
  cpu_busy "$before" "$(cpu_times)"
  echo "windows closed for falling behind: $(($(closed_windows) - closed))"
}
echo "--- without windows: the logging thread alone"
measure 0
echo "--- with $WINDOWS windows"
measure "$WINDOWS"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
# "tail -f  READERS MIN MEAN - - POST_P50 POST_P99 ..."
alone=$(awk '/^tail -f/ {print $8, $9}' "$IT_TMP/run-0")
shared=$(awk '/^tail -f/ {print $8, $9}' "$IT_TMP/run-$WINDOWS")
# "logwatcher  READERS MIN MEAN LINE_P50 LINE_P99 ..."
awk '/^logwatcher/ {printf "windows: each line from logged to shown p50 %s / p99 %s ms\n", $5, $6}' "$IT_TMP/run-$WINDOWS"
awk -v a="$alone" -v s="$shared" 'BEGIN { split(a, x, " "); split(s, y, " ");
  printf "logging thread (tail -f delay): alone p50 %.1f / p99 %.1f ms, with windows p50 %.1f / p99 %.1f ms (%+.1f %% / %+.1f %%)\n",
    x[1], x[2], y[1], y[2], 100 * (y[1] - x[1]) / x[1], 100 * (y[2] - x[2]) / x[2] }'
it_stop web
