#!/usr/bin/env bash
# Routes across the tunnel of the two-site topology (unshaped links): each site
# announces its LAN network and the node hands a route learned from an OSPF
# double (zebrapeer.py) to the hub. They appear in the other side's kernel
# through tun0 with proto zebra (the hub's own rule for the node's LAN stays in
# force over the announcement); one link down keeps them; the tunnel's end
# (the node's daemon stopped) takes the node's routes out of the hub's kernel,
# its restart brings them back, and the double's withdrawal takes its route
# away again. Traffic follows the routes: the hub's LAN host reaches a host
# address behind the double's route (on the node's LAN host, the route's
# gateway) through the tunnel while the route stands, and no longer once it
# is withdrawn. Neither daemon reports a failed zebra listener.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/twosite.sh"
source "$(dirname "${BASH_SOURCE[0]}")/siteroutes.sh"

siteroutes_setup siteroutes

# Waits until the hub logged the node's LAN network COUNT times.
wait_reported() {
  local end=$((SECONDS + 10))
  until (($(grep -cF "[VPN] [$TS_TUNNEL] Remote side reported network: 192.168.10.0/24" "$TS_DIR/hub.out") >= $1)); do
    ((SECONDS < end)) || it_fail "the hub did not learn the node's LAN network (${1}x)"
    it_sleep 0.2
  done
}

case_routes_cross_the_tunnel_and_leave_with_it() {
  ts_up || it_fail "the topology did not come up"
  ts_netns lann ip addr add "$BEHIND/32" dev lo || it_fail "no address behind the route"
  ts_start_daemons || it_fail "the daemons did not start"
  wait_channels hub node
  start_peer
  expect_route hub "10.77.0.0/16 tun0" "$IT_TIMEOUT" "the node's OSPF route"
  # The hub's own routing rule for the node's LAN (metric 0) stays in force over the
  # announced one (metric 5): the announcement arrives, the kernel keeps the rule's route.
  wait_reported 1
  expect_route node "192.168.20.0/24 tun0" 5 "the hub's LAN network"
  expect_route node "10.77.0.0/16 eth0" 1 "the OSPF route on the node itself"
  assert_file_match '^OK hold$' "$IT_TMP/peer.out"
  grep -qF "Remote side reported network: 10.77.0.0/16" "$TS_DIR/hub.out" ||
    it_fail "the hub did not log the node's route"
  ping_behind lanh 10 || it_fail "the hub's LAN does not reach $BEHIND behind the node's OSPF route"
  ! grep -hF "Failed to bind Dynamic Routing" "$TS_DIR/hub.out" "$TS_DIR/node.out" ||
    it_fail "a zebra listener failed"

  # One link less: the tunnel and its routes stay.
  ip -n "$(ts_ns r1)" link set rn down
  it_sleep 3
  expect_route hub "10.77.0.0/16 tun0" 1 "one link down"
  ip -n "$(ts_ns r1)" link set rn up

  # The tunnel goes with the node's daemon: the hub drops what it learned over it.
  ts_stop node
  expect_no_route hub "10.77.0.0/16 tun0" 15 "the tunnel went down"
  expect_no_route node "10.77.0.0/16 eth0" 1 "the node's daemon stopped"
  stop_peer

  # Back: the restarted node announces again.
  ts_start node node bash "$TS_SELF" --inside daemon node
  ts_wait_line "$TS_DIR/node.out" '\] Running services$' node "${TS_DAEMON_TIMEOUT:-60}" ||
    it_fail "the node did not restart"
  start_peer
  expect_route hub "10.77.0.0/16 tun0" "$IT_TIMEOUT" "after the node's restart"
  wait_reported 2

  ping_behind lanh 10 || it_fail "$BEHIND not reached after the node's restart"

  # The daemon's withdrawal reaches the hub.
  stop_peer
  expect_no_route hub "10.77.0.0/16 tun0" 10 "the OSPF double went"
  # The routing core takes the hub's new table at its next tick.
  it_sleep 0.5
  ! ping_behind lanh 1 || it_fail "$BEHIND still reached after the withdrawal"
  expect_route node "192.168.20.0/24 tun0" 1 "the hub's LAN network stays"

  ts_down
  it_assert_host_unchanged "$HOST_BEFORE"
}

it_cases case_routes_cross_the_tunnel_and_leave_with_it
