#!/usr/bin/env bash
# The syslog sender against a real collector: socat listening on UDP 514 in a network
# namespace of its own, reached over a veth pair by IPv4 and by IPv6. The collector must
# get exactly the reference datagrams, one by one, in both forms.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/foundation_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"

# What the sender's reference run sends, in order.
EXPECTED=(
  "<187> gw1: tunnel down"
  "<187>Mar  5 07:08:09 gw1 tunnel down"
  "<191> gw1: $(printf 'm%.0s' {1..1013})"
)

setup_network() {
  NODE=$(it_netns node)
  COLLECTOR=$(it_netns collector)
  it_run node-setup --netns "$NODE" -- true
  it_run collector-setup --netns "$COLLECTOR" -- true
  ip -n "$NODE" link add sl0 type veth peer name sl1 netns "$COLLECTOR"
  ip -n "$NODE" addr add 10.202.0.1/24 dev sl0
  ip -n "$NODE" -6 addr add fd00:202::1/64 dev sl0 nodad
  ip -n "$NODE" link set sl0 up
  ip -n "$COLLECTOR" addr add 10.202.0.2/24 dev sl1
  ip -n "$COLLECTOR" -6 addr add fd00:202::2/64 dev sl1 nodad
  ip -n "$COLLECTOR" link set sl1 up
}

# $1: collector address, $2: its socat form, $3: socat address type (UDP4-RECV,
# UDP6-RECV), $4: a short name.
case_collector_gets_the_reference_datagrams() {
  local address=$1 bind=$2 type=$3 name=$4 state
  it_start "collector-$name" --netns "$COLLECTOR" -- sh -c "
    socat -u -v $type:514,bind=$bind OPEN:/tmp/received,creat,trunc 2>/tmp/transfers &
    until ss -Hnul 'sport = :514' | grep -q .; do kill -0 \$! || exit 1; sleep 0.05; done
    echo ready >/tmp/ready
    wait"
  state=$(it_state "collector-$name")
  it_wait_line "$state/tmp/ready" ready "collector-$name"

  it_run "node-$name" --netns "$NODE" -- env SYSLOG_TEST_COLLECTOR="$address" "$TESTS" \
    --gtest_also_run_disabled_tests --gtest_filter='SyslogCollector.*'
  assert_eq 0 "$REPLY" "sender run ($(tail -n 20 "$(it_out "node-$name")"))"

  local joined="" lengths="" d
  for d in "${EXPECTED[@]}"; do
    joined+=$d
    lengths+="length=${#d} "
  done
  it_wait_line "$state/tmp/transfers" "length=${#EXPECTED[2]} " "collector-$name"
  assert_eq "$lengths" "$(grep -o 'length=[0-9]*' "$state/tmp/transfers" | tr '\n' ' ')" \
    "one datagram per message, of the right lengths"
  assert_eq "$joined" "$(cat "$state/tmp/received")" "datagram contents"
  it_stop "collector-$name"
}

case_over_ipv4() {
  case_collector_gets_the_reference_datagrams 10.202.0.2 10.202.0.2 UDP4-RECV v4
}

case_over_ipv6() {
  case_collector_gets_the_reference_datagrams fd00:202::2 '[fd00:202::2]' UDP6-RECV v6
}

setup_network
it_cases case_over_ipv4 case_over_ipv6
