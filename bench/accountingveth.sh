#!/usr/bin/env bash
# What traffic accounting costs the bonded tunnel: the two-site topology on unshaped routers
# (tests/integration/twosite.sh, veth everywhere, no emulation), iperf3 TCP from the node's
# LAN host to the hub's for SECONDS, with the routing core counting as it always does ("on")
# and without its traffic totals ("off": CORVALIN_BENCH_TRAFFIC_TOTALS=off, a switch of
# corvalind_faults only). Run by hand as root, never in CI; needs a built corvalind_faults
# and scripts/setup's packages.
#
# Goodput on a shared machine swings by far more than the 2 % looked for, so the measure
# is the daemons' own work per byte moved: the CPU time both daemons used during the
# transfer (utime + stime of their /proc/PID/stat, all threads), less what they used idle in
# the 2 s before it (scaled to the transfer's length), over the bytes iperf3 got across, in
# CPU seconds per GB. Other programs' load slows a transfer down but costs the
# daemons little extra CPU per byte. The daemons restart for every row; the modes alternate
# on, off, off, on, ... (so a drift of the machine's load falls on both alike) for ROUNDS
# pairs of short rows; each pair gives a ratio off/on, and the median of the ratios (with
# the middle half of them) is the verdict.
#
#   bench/accountingveth.sh [SECONDS] [ROUNDS]      default 4 s, 8 pairs
#
# With ACCOUNTING_PERF=1, perf samples both daemons (cpu-clock: the machine may offer no
# hardware counters, so no instruction counts) through every transfer, and the end gives, over
# the rows with the totals on, the share of the daemons' samples in the accounting's own functions: what the
# counting costs, measured inside the same CPU time and so not moved by the machine's load.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SECONDS_EACH=${1:-4}
ROUNDS=${2:-8}
for program in corvalind_faults tools/corvalin-delayline; do
  [[ -x $BUILD_DIR/$program ]] || { echo "build $BUILD_DIR/$program first" >&2; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/setup" >&2; exit 1; }
# shellcheck source=tests/integration/twosite.sh
source "$ROOT/tests/integration/twosite.sh"

dir=$BUILD_DIR/bench-accountingveth
rm -rf "$dir"
mkdir -p "$dir/build/tools"
# The topology starts "corvalind" from TS_BUILD: the test build under that name (and the
# routers' delay line, which the unshaped routers never use but the set-up asks for).
ln -f "$BUILD_DIR/corvalind_faults" "$dir/build/corvalind" 2>/dev/null ||
  cp -f "$BUILD_DIR/corvalind_faults" "$dir/build/corvalind"
ln -f "$BUILD_DIR/tools/corvalin-delayline" "$dir/build/tools/" 2>/dev/null ||
  cp -f "$BUILD_DIR/tools/corvalin-delayline" "$dir/build/tools/"
TS_BUILD=$dir/build
TS_LINKS=("0 0" "0 0" "0 0")
TS_LOSS=0
TS_DOWN=0
ts_init "$dir/topology"
ts_install_traps
ts_up
ts_start lan-iperf lanh iperf3 -s -p 5201
ts_wait_listening lanh 30 5201

RESULTS=$dir/results
: >"$RESULTS"
# row MODE: one start of both daemons, one transfer, both stopped again. Appends
# "MODE CPU_SECONDS BYTES MBIT" to the results.
row() {
  local mode=$1 idle0 i0 cpu0 t0 cpu bytes mbit
  if [[ $mode == off ]]; then export CORVALIN_BENCH_TRAFFIC_TOTALS=off; else unset CORVALIN_BENCH_TRAFFIC_TOTALS; fi
  ts_start_daemons
  if [[ $mode == off ]]; then
    grep -q 'runs without traffic totals' "$TS_DIR/hub.out" || { echo "the switch did not reach the hub" >&2; exit 1; }
  fi
  ts_wait_connected 60 || { echo "no data mode" >&2; exit 1; }
  sleep 1
  # What the daemons use without traffic (their loops and ticks) is taken off: it does not
  # scale with the bytes, and a transfer slowed by other load would carry more of it.
  idle0=$(ts_daemons_cpu) i0=$EPOCHREALTIME
  sleep 2
  cpu0=$(ts_daemons_cpu) t0=$EPOCHREALTIME
  local perf_pid=""
  # Both modes are sampled alike, so perf's own cost falls on both sides of the ratio.
  if [[ ${ACCOUNTING_PERF:-0} == 1 ]]; then
    perf record -q -e cpu-clock -F 2999 -o "$dir/perf-$mode-$(wc -l <"$RESULTS").data" -p "$(daemon_pids)" \
      -- sleep "$SECONDS_EACH" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  ts_exec lann -- iperf3 -c 192.168.20.2 -t "$SECONDS_EACH" -J >"$dir/$mode.json" || true
  [[ -z $perf_pid ]] || wait "$perf_pid" || true
  cpu=$(awk -v a="$(ts_daemons_cpu)" -v a0="$cpu0" -v t0="$t0" -v t1="$EPOCHREALTIME" \
    -v i="$cpu0" -v i0="$idle0" -v s0="$i0" -v s1="$t0" \
    'BEGIN { idle = (i - i0) / (s1 - s0); printf "%.2f", (a - a0) - idle * (t1 - t0) }')
  read -r bytes mbit < <(python3 -c 'import json,sys; r = json.load(open(sys.argv[1]))["end"]["sum_received"]; print(int(r["bytes"]), "%.1f" % (r["bits_per_second"] / 1e6))' \
    "$dir/$mode.json" 2>/dev/null || echo "0 0")
  echo "$mode $cpu $bytes $mbit" | tee -a "$RESULTS"
  ts_stop node hub 20
  # The next start begins from a fresh log, so its lines are its own.
  mv "$TS_DIR/hub.out" "$dir/hub-$mode-$(wc -l <"$RESULTS").out"
  mv "$TS_DIR/node.out" "$dir/node-$mode-$(wc -l <"$RESULTS").out"
}

# Both daemons' process ids, comma-separated (perf's -p).
daemon_pids() {
  local side p pids=()
  for side in hub node; do
    for p in $(ip netns pids "$(ts_ns "$side")" 2>/dev/null); do
      [[ $(cat "/proc/$p/comm" 2>/dev/null) == corvalind ]] && pids+=("$p")
    done
  done
  (IFS=,; echo "${pids[*]}")
}

loads=()
for round in $(seq "$ROUNDS"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  if ((round % 2)); then row on; row off; else row off; row on; fi
done
ts_down

echo "load (1 min) at each pair: ${loads[*]}; $(nproc) cores; $SECONDS_EACH s iperf3 TCP per row"
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
per_gb = {"on": [], "off": []}
goodput = {"on": [], "off": []}
pairs = []
for i in range(0, len(rows) - 1, 2):
    pair = {}
    for mode, cpu, moved, mbit in rows[i:i + 2]:
        cpu, moved = float(cpu), int(moved)
        goodput[mode].append(float(mbit))
        if moved > 0:
            pair[mode] = cpu / (moved / 1e9)
            per_gb[mode].append(pair[mode])
    if len(pair) == 2:
        pairs.append(pair["on"] / pair["off"])
def spread(values):
    if len(values) < 4:
        return "%.3f-%.3f" % (min(values), max(values))
    q = statistics.quantiles(values, n=4)
    return "%.3f-%.3f" % (q[0], q[2])
print("%-6s %-34s %s" % ("totals", "CPU s per GB moved (each row)", "goodput Mbit/s (each row)"))
for mode in ("on", "off"):
    print("%-6s %-34s %s" % (mode, " ".join("%.2f" % v for v in per_gb[mode]), " ".join("%.0f" % v for v in goodput[mode])))
if not pairs:
    sys.exit("no pair moved any bytes")
ratio = statistics.median(pairs)
print("median CPU per GB: on %.3f, off %.3f s/GB" % (statistics.median(per_gb["on"]), statistics.median(per_gb["off"])))
print("on/off per pair: %s" % " ".join("%.3f" % p for p in pairs))
print("median on/off %.3f (middle half %s): accounting costs %+.1f %% CPU per byte; aim: under 2 %%"
      % (ratio, spread(pairs), (ratio - 1) * 100))
PY

if [[ ${ACCOUNTING_PERF:-0} == 1 ]]; then
  # The accounting's own functions: the per-target totals, the pair table and the callers'
  # wrappers that only hand the count on.
  for data in "$dir"/perf-on-*.data; do
    perf report -i "$data" --sort symbol --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' || true
  done | awk '{ total += $1 } /CountTraffic|TTrafficPairTable|TTargetTrafficTotals|CountControl/ { counting += $1; print }
    END { printf "accounting functions: %.2f %% of the daemons\x27 samples with the totals on\n", counting / (total > 0 ? total / 100 : 1) }'
fi
