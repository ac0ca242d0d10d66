#!/usr/bin/env bash
# The routing core thread inside the daemon, in a sandbox with a network namespace of its
# own: it starts with the router services, the kernel of its namespace forwards nothing
# while it runs, and it stops in its logged order. The host's packet filters stay as
# they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"

ROUTING_CORE_STOP=(
  "Unregistering from Thread Heartbeat"
  "Unregistered from Thread Heartbeat"
  "Freeing channel connections"
  "Freeing packet caches"
  "Packet caches freed"
  "All routing core structures are freed"
  "Final free"
)

case_runs_with_the_forward_drop_rule_and_stops_in_order() {
  local s ns host
  s=$(it_state core)
  ns=$(it_netns core)
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_start core --netns "$ns" -- "$DAEMON" -DEBUG
  it_wait_output core '\] Routing core thread running$'
  # Only this sandbox's namespace holds the rule, once each for IPv4 and IPv6.
  assert_eq 1 "$(ip netns exec "$ns" iptables -S FORWARD | grep -c -- '-A FORWARD -j DROP')" "IPv4 forward drop rules"
  assert_eq 1 "$(ip netns exec "$ns" ip6tables -S FORWARD | grep -c -- '-A FORWARD -j DROP')" "IPv6 forward drop rules"
  # tun0 and tun1 on the halves of the default transfer network.
  assert_match 'inet 172\.23\.0\.1 peer 172\.23\.0\.2/32' "$(ip netns exec "$ns" ip addr show dev tun0)" "tun0"
  assert_match 'inet 172\.23\.128\.1 peer 172\.23\.128\.2/32' "$(ip netns exec "$ns" ip addr show dev tun1)" "tun1"
  it_stop core
  assert_eq 0 "$REPLY" "exit status"
  assert_in_order "$s/tmp/Corvalin_log" "Routing core thread running" "Disconnecting running tunnels" \
    "${ROUTING_CORE_STOP[@]}"

  # A second start in the same namespace finds the rule and adds no second one.
  it_start core --netns "$ns" -- "$DAEMON" -DEBUG
  it_wait_output core '\] Routing core thread running$'
  assert_eq 1 "$(ip netns exec "$ns" iptables -S FORWARD | grep -c -- '-A FORWARD -j DROP')" "rules after a restart"
  it_stop core
  assert_eq 0 "$REPLY" "exit status of the second run"
  it_assert_host_unchanged "$host"
}

it_cases case_runs_with_the_forward_drop_rule_and_stops_in_order
