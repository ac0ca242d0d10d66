#!/usr/bin/env bash
# What the DNS proxy's ANY-query throttle costs the queries that pass it:
# dnsperf (A queries for a record of a generated host file) against dnsmasq on
# a "tun0" of a namespace of its own, first without packet filter rules (the
# baseline of the same run), then with the two rules the DNS service installs.
# Everything runs in namespaces this script makes and removes.
#
#   bench/dnsproxy.sh [SECONDS]     each run SECONDS long (default 30)
set -euo pipefail
DURATION=${1:-30}
for tool in dnsmasq dnsperf iptables; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/setup" >&2; exit 1; }
done
SRV=bench-dns-srv-$$
CLI=bench-dns-cli-$$
WORK=$(mktemp -d -t dnsproxy-bench.XXXXXX)
DNSMASQ=
cleanup() {
  [[ -z $DNSMASQ ]] || kill "$DNSMASQ" 2>/dev/null || true
  ip netns del "$SRV" 2>/dev/null || true
  ip netns del "$CLI" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The service's two rules (src/appliance/dnsrouterlocalservice.cpp).
RECORD="INPUT -i tun0 -p udp --dport 53 -m string --from 40 --algo bm --hex-string |0000FF0001| -m recent --set --name dnsanyquery"
DROP="INPUT -i tun0 -p udp --dport 53 -m string --from 40 --algo bm --hex-string |0000FF0001| -m recent --name dnsanyquery --rcheck --seconds 60 --hitcount 3 -j DROP"

ip netns add "$SRV"
ip netns add "$CLI"
ip -n "$SRV" link add tun0 type veth peer name eth0 netns "$CLI"
ip -n "$SRV" addr add 10.98.0.1/24 dev tun0
ip -n "$CLI" addr add 10.98.0.2/24 dev eth0
ip -n "$SRV" link set lo up
ip -n "$CLI" link set lo up
ip -n "$SRV" link set tun0 up
ip -n "$CLI" link set eth0 up
for i in $(seq 1 200); do printf '192.168.%d.%d\t\thost%d\n' $((i / 250)) $((i % 250 + 1)) "$i"; done >"$WORK/hosts"
for i in $(seq 1 200); do echo "host$i A"; done >"$WORK/queries"
ip netns exec "$SRV" dnsmasq -k --user=root --pid-file= --no-resolv --no-hosts --addn-hosts="$WORK/hosts" \
  --listen-address=10.98.0.1 --bind-interfaces --cache-size=1000 2>"$WORK/dnsmasq.err" &
DNSMASQ=$!
sleep 1

run() {
  local label=$1 out qps lat
  out=$(ip netns exec "$CLI" dnsperf -s 10.98.0.1 -d "$WORK/queries" -l "$DURATION" -c 4 -q 200 2>&1)
  qps=$(awk '/Queries per second:/ { print $4 }' <<<"$out")
  lat=$(sed -n 's/.*Average Latency (s): *//p' <<<"$out")
  printf '%-28s %12s queries/s   average latency (s) %s\n' "$label" "$qps" "$lat"
}

echo "dnsperf, ${DURATION} s per run, A queries, 4 clients, 200 outstanding"
run "no rules (baseline)"
ip netns exec "$SRV" iptables -A $RECORD
ip netns exec "$SRV" iptables -A $DROP
run "ANY throttle rules"
