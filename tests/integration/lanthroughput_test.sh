#!/usr/bin/env bash
# Bulk TCP between a LAN host and a server on the appliance's tun0 side of a single daemon,
# both directions, beside the same transfer over a plain veth pair in the same run:
#   - the LAN port merges received segments at first (GRO on, as most network cards come):
#     the daemon switches that off, so the routing core sees the wire's frames, and both
#     directions carry a fair share of the plain path's rate (a generous one: the bound only
#     tells a working road from one that crawls on retransmission time-outs);
#   - frames longer than the wire's that reach the port all the same (a virtual peer that
#     hands over unsegmented TCP) are dropped, counted and reported in the log.
# Rates are logged for the record; the bound is a share of the same run's veth rate, never a
# fixed figure.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in iperf3 ethtool python3; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)
SECONDS_PER_RUN=${LANTHROUGHPUT_SECONDS:-3}
# The LAN/tun0 road must reach this share of the veth path's rate (1/SHARE). Unloaded, the
# road carries about a tenth of the veth path's rate each way; a starved routing core on a
# busy CI machine less. The road this guards against carried 1/20,000 of it.
SHARE=500

it_lan_host "$NS" "$LAN" "$STATE" 10.68.0

# rate NS SERVER [iperf3 options]: bits per second received by a TCP transfer from
# namespace NS to SERVER.
rate() {
  local ns=$1 server=$2 out
  shift 2
  out=$(ip netns exec "$ns" iperf3 -J -t "$SECONDS_PER_RUN" -c "$server" "$@") ||
    it_fail "iperf3 to $server $*: $out"
  python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' <<<"$out"
}

case_bulk_tcp_through_tun0_keeps_pace_with_a_veth_path() {
  ip netns exec "$NS" ethtool -K eth0 gro on
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_tun0_ipv4 "$NS"
  local tun0=$REPLY
  it_wait_lan_answer "$LAN" "$tun0"
  assert_match 'generic-receive-offload: off' "$(ip netns exec "$NS" ethtool -k eth0)" "the LAN port's GRO"
  it_start iperf --netns "$NS" -- iperf3 -s -B "$tun0" -p 5201
  it_wait_listening "$NS" 5201 iperf
  local up down
  up=$(rate "$LAN" "$tun0")
  down=$(rate "$LAN" "$tun0" -R)

  # A LAN host whose sends are not cut to the wire's size (a veth peer with segmentation
  # offload): its long frames are dropped and said so.
  ip netns exec "$LAN" ethtool -K eth0 tso on gso on
  ip netns exec "$LAN" timeout 10 iperf3 -t 1 -c "$tun0" >/dev/null 2>&1 || true
  it_wait_output node 'Dropped [0-9]+ frame\(s\) longer than 1518 bytes received on eth0$'
  it_stop iperf
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"

  local a b plain
  a=$(it_netns va) b=$(it_netns vb)
  it_link_pair "$a" 10.69.0.1 "$b" 10.69.0.2
  it_start iperfveth --netns "$b" -- iperf3 -s -B 10.69.0.2 -p 5201
  it_wait_listening "$b" 5201 iperfveth
  plain=$(rate "$a" 10.69.0.2)
  it_stop iperfveth
  it_log "LAN to tun0 $up bit/s, tun0 to LAN $down bit/s, veth $plain bit/s"
  ((up * SHARE >= plain)) || it_fail "LAN to tun0 $up bit/s is under 1/$SHARE of the veth path's $plain bit/s"
  ((down * SHARE >= plain)) || it_fail "tun0 to LAN $down bit/s is under 1/$SHARE of the veth path's $plain bit/s"
}

it_cases case_bulk_tcp_through_tun0_keeps_pace_with_a_veth_path
