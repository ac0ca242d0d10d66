#!/usr/bin/env bash
# One hub and a dozen simulated nodes (tools/nodesim, the node's own
# handshake, 1 to 3 channels each, one source address per node): every
# channel reaches data mode while all of them connect at once, none of them
# is lost while more nodes storm in, the hub keeps every channel in its
# routing core and says what its ticks cost with that many channels, and the
# host is left as it was.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/hubsim.sh"

[[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
[[ -x $IT_BUILD_DIR/tools/corvalin-nodesim ]] || it_fail "build corvalin-nodesim first"

HOST_BEFORE=$IT_TMP/host-before
it_host_snapshot "$HOST_BEFORE"
HS_BUILD=$IT_BUILD_DIR
# The namespaces carry the test's prefix: its clean-up removes them whatever happens.
HS_P=$IT_NETNS_PREFIX
hs_init "$IT_TMP/hubsim"
hubscale_test_exit() {
  local status=$?
  hs_down
  (exit "$status")
  it_cleanup
}
trap hubscale_test_exit EXIT

NODES=8
LATE=4

value() { sed -n "s/^$1=//p" "$HS_DIR/sim.out"; }

case_storm() {
  hs_up
  HS_HUB_TIMEOUT=$((IT_TIMEOUT * 2)) hs_start_hub $((NODES + LATE))
  # Nodes 1..8 with 1 + i % 3 channels all at once, then four more at once
  # while those stay up; the simulator stays 11 s after, so the hub writes at
  # least one tick report with every channel in it.
  hs_nodesim --nodes "$NODES" --channels 1-3 --parallel 0 --late "$LATE" --late-after 2 --seconds 11 \
    --connect-timeout "$IT_TIMEOUT" --active 2 --rate 50 >"$HS_DIR/sim.out" 2>"$HS_DIR/sim.err" ||
    it_fail "the simulator failed: $(tail -n 20 "$HS_DIR/sim.err")"
  # 1 + i % 3 channels for nodes 1..12: 2 3 1 2 3 1 2 3 1 2 3 1.
  assert_eq 24 "$(value channels)" "simulated channels"
  assert_eq 0 "$(value timed_out)" "connected in time"
  assert_eq 24 "$(value connected_at_end)" "channels in data mode at the end"
  assert_eq 0 "$(value lost)" "channels lost"
  assert_eq 0 "$(value lost_during_late)" "channels lost while the late nodes connected"
  assert_eq 24 "$(value handshakes)" "handshakes (one per channel, no retry)"
  local filler
  filler=$(value filler_sent)
  ((filler > 0)) || it_fail "the active nodes sent no filler"
  local tunnel
  for ((i = 1; i <= NODES + LATE; i++)); do
    printf -v tunnel 'n%04d' "$i"
    assert_file_match "\\[VPN\\] \\[$tunnel\\] Tunnel connected by a new channel" "$HS_DIR/hub.out" "hub joined $tunnel"
  done
  assert_file_match 'Routing core: 50 ticks in [0-9]+ s took [0-9]+ us on average, longest [0-9]+ us, with 24 channels on average' \
    "$HS_DIR/hub.out" "tick report with every channel"
  kill -0 "$HS_HUB_PID" || it_fail "the hub ended"
  hs_down
  it_assert_host_unchanged "$HOST_BEFORE"
}

it_cases case_storm
