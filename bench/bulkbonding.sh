#!/usr/bin/env bash
# The WAN optimizer against the tunnel without it and against kernel MPTCP, on
# the emulated links of the two-site topology (tests/integration/twosite.sh),
# all in one run; by hand as root, never in CI:
#
#   bench/bulkbonding.sh [--seconds N] [--dir DIR] [--loss3 PERCENT] [--unshaped]
#
# Rows: one TCP flow (iperf3) from LAN host to LAN host, node to hub and hub
# to node, through the tunnel without and with the optimizer (the class's
# WANOptimization), and kernel MPTCP over the same three links (iperf3 under
# mptcpize, the hub announcing its other two addresses). Each tunnel row gives
# the CPU both daemons spent during the transfer per Gbit/s carried. On
# shaped links each row also gives what the links carried its way (their
# shapers' bytes, frames with headers) and the goodput's share of that.
# --loss3 puts PERCENT loss each way on link 3 (40 ms) beside the profile's
# 0.5 % on every link. --unshaped runs the links without any emulation
# (rate 0), the rows then being the CPU cost on plain veth pairs.
# The table goes to the terminal and to DIR/table.md.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
seconds=20
dir=$BUILD_DIR/bench-bulkbonding
loss3=""
unshaped=0
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --loss3) loss3=$2; shift 2 ;;
    --unshaped) unshaped=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "bulkbonding: unknown argument: $1" >&2; exit 2 ;;
  esac
done
((EUID == 0)) || { echo "bulkbonding: needs root (the sandbox)" >&2; exit 2; }
for tool in iperf3 mptcpize; do
  command -v "$tool" >/dev/null || { echo "bulkbonding: $tool missing; run scripts/setup" >&2; exit 2; }
done

# shellcheck source=../tests/integration/twosite.sh
source "$ROOT/tests/integration/twosite.sh"
TS_BUILD=$BUILD_DIR
[[ -n $loss3 ]] && TS_LINK_LOSS=("" "" "$loss3")
((unshaped)) && TS_LINKS=("0 0" "0 0" "0 0") && TS_LOSS=0
rm -rf "$dir"
ts_init "$dir/plain"
ts_install_traps

ROWS=()
MDROWS=()
row() {
  ROWS+=("$(printf '%-46s %14s  %s' "$1" "$2" "${3:-}")")
  MDROWS+=("| $1 | $2 | ${3:-} |")
}
mbit() { awk -v b="$1" 'BEGIN { printf "%.1f Mbit/s", b / 1e6 }'; }
goodput() {
  python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))
print(int(d["end"]["sum_received"]["bits_per_second"]) if "sum_received" in d.get("end", {}) else 0)' "$1"
}
received_bytes() {
  python3 -c 'import json,sys
d = json.load(open(sys.argv[1]))
print(int(d["end"]["sum_received"]["bytes"]) if "sum_received" in d.get("end", {}) else 0)' "$1"
}
sum=0
for link in "${TS_LINKS[@]}"; do
  read -r rate _ <<<"$link"
  sum=$((sum + rate))
done
share() { ((sum > 0)) && echo "$(($1 / (sum * 10000)))% of the link sum" || echo ""; }
# Bytes the three links' shapers have sent one way (rh: toward the hub, rn:
# toward the node), frames with their headers. Goodput against this tells
# idle links from bytes the links carried that were not the flow's.
wire_bytes() {
  local i b total=0
  ((sum > 0)) || { echo 0; return; }
  for i in 1 2 3; do
    b=$(ip netns exec "$(ts_ns "r$i")" tc -s qdisc show dev "$1" 2>/dev/null | awk '/Sent/ && !n++ { print $2 }') || b=0
    total=$((total + ${b:-0}))
  done
  echo "$total"
}
on_links() {
  ((sum > 0)) || return 0
  awk -v b="$1" -v s="$seconds" -v g="$2" \
    'BEGIN { if (b > 0) printf "links carried %.1f Mbit/s, goodput %.0f%% of it", b * 8 / s / 1e6, 100 * g / (b * 8 / s) }'
}

ts_up

# Kernel MPTCP: the node opens a subflow to each address the hub announces.
ts_exec hub -- sh -c 'ip mptcp limits set subflow 3 add_addr_accepted 3 &&
  ip mptcp endpoint add 198.18.0.12 dev eth1 signal && ip mptcp endpoint add 198.18.0.13 dev eth1 signal'
ts_exec node -- ip mptcp limits set subflow 3 add_addr_accepted 3
# One iperf3 server per direction: a server still ending one run resets a
# control connection that comes in meanwhile, and the next run would report
# nothing.
ts_start mptcp-server hub mptcpize run iperf3 -s -p 5301
ts_start mptcp-server-r hub mptcpize run iperf3 -s -p 5302
ts_wait_listening hub 30 5301 || true
ts_wait_listening hub 30 5302 || true
for way in "" -R; do
  port=$([[ -z $way ]] && echo 5301 || echo 5302)
  dev=$([[ -z $way ]] && echo rh || echo rn)
  wire0=$(wire_bytes $dev)
  ts_exec node -- mptcpize run iperf3 -c 198.18.0.11 -p $port $way -t "$seconds" -J >"$dir/mptcp$way.json" || true
  wire=$(($(wire_bytes $dev) - wire0))
  bps=$(goodput "$dir/mptcp$way.json")
  notes=$(share "$bps")
  links=$(on_links "$wire" "$bps")
  row "kernel MPTCP, three links${way:+, reverse}" "$(mbit "$bps")" "$notes${links:+; $links}"
done
ts_stop mptcp-server mptcp-server-r 5
ts_exec hub -- ip mptcp endpoint flush

# The tunnel without, then with the optimizer; a work folder each, so each
# start writes its own configuration.
for TS_WANOPT in 0 1; do
  name=$([[ $TS_WANOPT == 1 ]] && echo "WAN optimizer" || echo "no optimizer")
  TS_DIR=$dir/wanopt$TS_WANOPT
  mkdir -p "$TS_DIR"
  ts_start_daemons
  end=$((SECONDS + 60))
  until [[ $(ts_channel_states | grep -c ' Connected$') == 6 ]] || ((SECONDS >= end)); do sleep 1; done
  ts_netns lann ping -q -n -c 3 -i 0.2 -W 2 192.168.20.2 >/dev/null || true
  ts_start lan-iperf lanh iperf3 -s -p 5201
  ts_start lan-iperf-r lanh iperf3 -s -p 5202
  ts_wait_listening lanh 30 5201 || true
  ts_wait_listening lanh 30 5202 || true
  for way in "" -R; do
    file=$dir/tunnel$TS_WANOPT$way.json
    port=$([[ -z $way ]] && echo 5201 || echo 5202)
    node_tun1=$(ip netns exec "$(ts_ns node)" ip -4 -o addr show dev tun1 | awk '{ sub(/\/.*/, "", $4); print $4 }')
    dev=$([[ -z $way ]] && echo rh || echo rn)
    wire0=$(wire_bytes $dev)
    cpu0=$(ts_daemons_cpu)
    # The node's split sockets during the run: a row with the optimizer
    # whose flow was not split is no row of the optimizer.
    (while :; do ip netns exec "$(ts_ns node)" ss -Htn state established | grep -c "$node_tun1:" || true; sleep 1; done) >"$file.split" 2>/dev/null &
    sampler=$!
    ts_netns lann iperf3 -c 192.168.20.2 -p $port $way -t "$seconds" -J >"$file" || true
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    cpu1=$(ts_daemons_cpu)
    wire=$(($(wire_bytes $dev) - wire0))
    bps=$(goodput "$file")
    bytes=$(received_bytes "$file")
    per=$(awk -v c0="$cpu0" -v c1="$cpu1" -v b="$bytes" \
      'BEGIN { if (b > 0) printf "%.2f CPU s per Gbit", (c1 - c0) / (b * 8 / 1e9); else print "n/a" }')
    notes=$(share "$bps")
    links=$(on_links "$wire" "$bps")
    notes+=${links:+; $links}
    direction="node to hub"
    [[ -n $way ]] && direction="hub to node"
    split=$(sort -n "$file.split" | tail -n 1)
    row "tunnel, $name, $direction" "$(mbit "$bps")" "${notes:+$notes; }$per; node's split sockets ${split:-0}"
  done
  ts_stop lan-iperf lan-iperf-r 5
  ts_stop node hub 20
done
ts_down

header="what (one TCP flow, $seconds s"
[[ -n $loss3 ]] && header+=", link 3 at $loss3 % loss"
((unshaped)) && header+=", unshaped"
header+=")"
echo
printf '%-46s %14s  %s\n' "$header" "goodput" "notes"
printf '%s\n' "${ROWS[@]}"
{
  echo "| $header | goodput | notes |"
  echo "|---|---:|---|"
  printf '%s\n' "${MDROWS[@]}"
} >"$dir/table.md"
