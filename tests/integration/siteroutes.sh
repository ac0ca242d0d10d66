# shellcheck shell=bash
# Helpers of the route exchange tests over the two- and three-site topology
# (siteroutes_test.sh, threesite_test.sh); sourced after lib.sh and twosite.sh.
#
#   siteroutes_setup NAME         the unshaped topology exchanging routes, in work
#                                 folder NAME, torn down at exit; HOST_BEFORE holds
#                                 the host's snapshot (TS_THIRD=1 before: three sites)
#   start_peer / stop_peer        the OSPF double on the node, handing over
#                                 10.77.0.0/16 through the node's LAN host
#   zebra_routes SIDE             "destination device" of SIDE's proto zebra routes
#   expect_route / expect_no_route SIDE LINE SECONDS WHAT
#   wait_channels SIDE...         each SIDE has a connected channel
#   ping_behind HOST SECONDS      LAN host HOST reaches $BEHIND, an address behind
#                                 the double's route (on the node's LAN host)

PEER=$IT_SOURCE_DIR/tests/integration/zebrapeer.py
PEER_PID=""

siteroutes_setup() {
  [[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
  [[ -x $IT_BUILD_DIR/tools/corvalin-delayline ]] || it_fail "build corvalin-delayline first"
  HOST_BEFORE=$IT_TMP/host-before
  it_host_snapshot "$HOST_BEFORE"
  TS_BUILD=$IT_BUILD_DIR
  TS_LINKS=("0 0" "0 0" "0 0")
  TS_LOSS=0
  TS_ROUTES=1
  ts_init "$IT_TMP/$1"
  trap siteroutes_exit EXIT
}

siteroutes_exit() {
  local status=$?
  stop_peer
  ts_down
  (exit "$status")
  it_cleanup
}

start_peer() {
  ts_netns node python3 "$PEER" --eth0 192.168.10.1 --route 10.77.0.0/16 --hold 120 hold \
    >"$IT_TMP/peer.out" 2>"$IT_TMP/peer.err" &
  PEER_PID=$!
}

stop_peer() {
  [[ -n $PEER_PID ]] || return 0
  kill "$PEER_PID" 2>/dev/null || true
  wait "$PEER_PID" 2>/dev/null || true
  PEER_PID=""
}

zebra_routes() {
  ts_netns "$1" ip -4 -j route show proto zebra | jq -r '.[] | "\(.dst) \(.dev)"' | sort
}

# Waits up to SECONDS for SIDE's zebra routes to hold (WANT=1) or lack (WANT=0) LINE.
wait_route() {
  local side=$1 line=$2 want=$3 end=$((SECONDS + $4)) has
  while :; do
    has=0
    zebra_routes "$side" | grep -qxF -- "$line" && has=1
    ((has == want)) && return 0
    ((SECONDS < end)) || return 1
    it_sleep 0.2
  done
}

expect_route() {
  wait_route "$1" "$2" 1 "$3" ||
    it_fail "$1 lacks '$2' ($4): $(zebra_routes "$1" | tr '\n' ',')"
}

expect_no_route() {
  wait_route "$1" "$2" 0 "$3" ||
    it_fail "$1 still holds '$2' ($4): $(zebra_routes "$1" | tr '\n' ',')"
}

# The tunnels are up: every SIDE has a connected channel (the routes need no more).
wait_channels() {
  local end=$((SECONDS + ${TWOSITE_CONNECT_TIMEOUT:-40})) states side missing
  while :; do
    states=$(ts_channel_states)
    missing=()
    for side in "$@"; do
      grep -q "^$side .* Connected$" <<<"$states" || missing+=("$side")
    done
    ((${#missing[@]} == 0)) && return 0
    ((SECONDS < end)) || it_fail "channels of ${missing[*]} not connected: $(tr '\n' ',' <<<"$states")"
    it_sleep 0.2
  done
}

BEHIND=10.77.0.1
ping_behind() {
  local end=$((SECONDS + $2))
  while :; do
    ts_netns "$1" ping -n -q -c 1 -W 1 "$BEHIND" >/dev/null 2>&1 && return 0
    ((SECONDS < end)) || return 1
  done
}
