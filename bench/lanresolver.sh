#!/usr/bin/env bash
# Name service through the appliance against the same resolver reached directly, same run:
# dnsmasq (standing in for the appliance's resolver) listens on the daemon's tun0 address
# and on a second veth pair straight to the LAN host; dnsperf on the LAN host asks it first
# through the appliance (LAN port, routing core, tun0 and back), then directly. A queries for
# the records of a generated host file, SECONDS per run (30 by default), 4 clients, 200
# outstanding. Prints queries per second and dnsperf's latency figures per road, and the
# through-the-appliance share of the direct rate. Needs root, a built tree and scripts/setup's
# packages; everything runs in the sandbox and namespaces it makes.
# Usage: bench/lanresolver.sh [SECONDS]
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"

DURATION=${1:-30}
DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in dnsmasq dnsperf; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)
it_lan_host "$NS" "$LAN" "$STATE" 10.68.0
# The direct road: a veth pair of its own between the LAN host and the resolver's namespace.
it_veth "$NS" 10.72.0.1 "$LAN" 10.72.0.2 direct0

it_start node --netns "$NS" -- "$DAEMON" /DEBUG
it_wait_output node '\] Running services$'
it_wait_output node 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
it_tun0_ipv4 "$NS"
TUN0=$REPLY
it_wait_lan_answer "$LAN" "$TUN0"
# The resolver's access list admits only the VPN at first: open it to the LAN's network.
it_cli node "$NS" "EXECUTE ROUTERSERVICES.DNS.ACLS.ALLOWACL.ADDITEM lanhosts" \
  "SET ROUTERSERVICES.DNS.ACLS.ALLOWACL.LANHOSTS.NETWORK 10.68.0.0/24" "SET ROUTERSERVICES.DNS.APPLYSETTINGS True"

mkdir -p "$(it_state dns)/tmp"
for i in $(seq 1 200); do printf '192.168.%d.%d\thost%d\n' $((i / 250)) $((i % 250 + 1)) "$i"; done \
  >"$(it_state dns)/tmp/hosts"
for i in $(seq 1 200); do echo "host$i A"; done >"$IT_TMP/queries"
it_start dns --netns "$NS" -- dnsmasq -k --user=root --pid-file= --no-resolv --no-hosts --cache-size=1000 \
  --addn-hosts=/tmp/hosts --listen-address="$TUN0" --listen-address=10.72.0.1 --bind-interfaces --log-facility=-
end=$((SECONDS + IT_TIMEOUT))
until ip netns exec "$LAN" dig +short +tries=1 +time=1 @"$TUN0" host1 A | grep -q '^192\.168\.0\.2$'; do
  ((SECONDS < end)) || it_fail "dnsmasq does not answer through $TUN0: $(cat "$(it_err dns)")"
  it_sleep 0.2
done

# run SERVER: "<queries/s> <average latency s> <min> <max> <stddev> <lost>".
run() {
  local out
  out=$(ip netns exec "$LAN" dnsperf -s "$1" -d "$IT_TMP/queries" -l "$DURATION" -c 4 -q 200 2>&1)
  awk '/Queries per second:/ { q = $4 }
       /Queries lost:/ { l = $3 }
       /Average Latency \(s\):/ { a = $4; gsub(/[(,]/, "", $6); m = $6; gsub(/[),]/, "", $8); x = $8 }
       /Latency StdDev \(s\):/ { s = $4 }
       END { print q, a, m, x, s, l }' <<<"$out"
}

echo "dnsperf ${DURATION} s per road, A queries, 4 clients, 200 outstanding; load: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r tq ta tmin tmax tsd tl <<<"$(run "$TUN0")"
read -r dq da dmin dmax dsd dl <<<"$(run 10.72.0.1)"
printf '%-22s %12s q/s  latency avg %s s (min %s, max %s, stddev %s)  lost %s\n' \
  "through the appliance" "$tq" "$ta" "$tmin" "$tmax" "$tsd" "$tl" \
  "direct" "$dq" "$da" "$dmin" "$dmax" "$dsd" "$dl"
awk -v t="$tq" -v d="$dq" -v ta="$ta" -v da="$da" 'BEGIN {
  printf "through the appliance: %.1f %% of the direct rate, %+.3f ms average latency\n", 100 * t / d, 1000 * (ta - da) }'
it_stop dns
it_stop node
