#!/usr/bin/env bash
# What traffic accounting costs the bonded tunnel: the two-site topology on unshaped routers
# (tests/integration/twosite.sh, veth everywhere, no emulation), iperf3 TCP from the node's
# LAN host to the hub's for SECONDS, with the routing core counting as it always does ("on")
# and without its traffic totals ("off": CORVALIN_BENCH_TRAFFIC_TOTALS=off, a switch of
# corvalind_faults only). The daemons restart for every row, the two modes alternate, ROUNDS
# times each, in one run; each row gives the goodput and the CPU both daemons used. Run by
# hand as root, never in CI; needs a built corvalind_faults and scripts/setup's packages.
#
#   bench/accountingveth.sh [SECONDS] [ROUNDS]      default 10 s, 3 rounds
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SECONDS_EACH=${1:-10}
ROUNDS=${2:-3}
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
# row MODE: one start of both daemons, one transfer, both stopped again.
row() {
  local mode=$1 cpu0 t0 cpu mbit
  if [[ $mode == off ]]; then export CORVALIN_BENCH_TRAFFIC_TOTALS=off; else unset CORVALIN_BENCH_TRAFFIC_TOTALS; fi
  ts_start_daemons
  if [[ $mode == off ]]; then
    grep -q 'runs without traffic totals' "$TS_DIR/hub.out" || { echo "the switch did not reach the hub" >&2; exit 1; }
  fi
  ts_wait_connected 60 || { echo "no data mode" >&2; exit 1; }
  sleep 1
  cpu0=$(ts_daemons_cpu) t0=$EPOCHREALTIME
  ts_exec lann -- iperf3 -c 192.168.20.2 -t "$SECONDS_EACH" -J >"$dir/$mode.json" || true
  cpu=$(awk -v a="$(ts_daemons_cpu)" -v a0="$cpu0" -v t0="$t0" -v t1="$EPOCHREALTIME" \
    'BEGIN { printf "%.1f", 100 * (a - a0) / (t1 - t0) }')
  mbit=$(python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' \
    "$dir/$mode.json" 2>/dev/null || echo 0)
  echo "$mode $mbit $cpu" | tee -a "$RESULTS"
  ts_stop node hub 20
  # The next start begins from a fresh log, so its lines are its own.
  mv "$TS_DIR/hub.out" "$dir/hub-$mode-$(wc -l <"$RESULTS").out"
  mv "$TS_DIR/node.out" "$dir/node-$mode-$(wc -l <"$RESULTS").out"
}

for _ in $(seq "$ROUNDS"); do
  row on
  row off
done
ts_down

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; $SECONDS_EACH s iperf3 TCP per row"
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = {"on": [], "off": []}
for line in open(sys.argv[1]):
    mode, mbit, cpu = line.split()
    rows[mode].append((float(mbit), float(cpu)))
print("%-6s %28s %28s" % ("totals", "goodput Mbit/s (each run)", "CPU of both daemons, % core"))
for mode, values in rows.items():
    print("%-6s %28s %28s" % (mode, " ".join("%.0f" % v[0] for v in values), " ".join("%.0f" % v[1] for v in values)))
on = statistics.mean(v[0] for v in rows["on"])
off = statistics.mean(v[0] for v in rows["off"])
print("mean goodput: on %.1f, off %.1f Mbit/s: on is %.1f %% %s" % (on, off, abs(off - on) / off * 100,
      "below" if on < off else "above"))
PY
