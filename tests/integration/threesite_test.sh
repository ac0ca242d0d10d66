#!/usr/bin/env bash
# Routes passed on by the hub between two nodes (the two-site topology with a
# third site, unshaped links): the node's LAN network and a route learned from
# an OSPF double (zebrapeer.py) reach the third site's kernel through the hub
# only while the hub's tunnel to that site pushes routes, and not while the
# site's own tunnel refuses them; traffic from the third site's LAN follows
# them to the node's side; they leave the third site's kernel when the node
# goes.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/twosite.sh"
source "$(dirname "${BASH_SOURCE[0]}")/siteroutes.sh"

TS_THIRD=1
siteroutes_setup threesite

# What the third site must not hold while it learns nothing from the hub.
refuses_all() {
  local got
  got=$(zebra_routes nodeb | grep ' tun0$' || true)
  [[ -z $got ]] || it_fail "the third site took routes from the hub ($1): $(tr '\n' ',' <<<"$got")"
}

# The third site's daemon again, with TS_NO_ACCEPT as given.
restart_third() {
  ts_stop nodeb
  TS_RECONFIGURE=1 ts_start_daemons nodeb || it_fail "the third site did not restart"
  wait_channels nodeb
}

case_the_hub_passes_routes_on_only_as_its_tunnels_allow() {
  TS_NO_PUSH="hub:$TS_TUNNEL_B"
  ts_up || it_fail "the topology did not come up"
  ts_netns lann ip addr add "$BEHIND/32" dev lo || it_fail "no address behind the route"
  ts_start_daemons || it_fail "the daemons did not start"
  wait_channels hub node nodeb
  start_peer

  # The hub's tunnel to the third site does not push: the hub learns from both
  # nodes and passes the third site's LAN on to the node, the third site gets
  # nothing. The node's copy shows the hub has taken in what the third site
  # sent; the hub's announcements leave within the append buffers' second.
  expect_route hub "10.77.0.0/16 tun0" "$IT_TIMEOUT" "the node's OSPF route"
  expect_route hub "192.168.30.0/24 tun0" 10 "the third site's LAN network"
  expect_route node "192.168.30.0/24 tun0" 10 "the third site's LAN through the hub"
  it_sleep 2
  refuses_all "the hub's tunnel does not push"

  # Pushing switched on at the hub takes effect when the tunnel comes up; the
  # third site, refusing what its tunnel brings, logs and keeps nothing.
  ts_cli hub "SET TUNNELLIST.$TS_TUNNEL_B.PUSHROUTES True" || it_fail "the hub's command line failed: $CLI_OUT"
  [[ $CLI_OUT != *ERROR* ]] || it_fail "the hub refused PushRoutes: $CLI_OUT"
  TS_NO_PUSH=""
  TS_NO_ACCEPT="nodeb:$TS_TUNNEL_B"
  restart_third
  ts_wait_line "$TS_DIR/nodeb.out" "\[VPN\] \[$TS_TUNNEL_B\] Dropped [0-9]+ route\(s\), we are not allowed to accept routes from this tunnel!" \
    nodeb 15 || it_fail "the third site did not refuse the hub's routes"
  it_sleep 2
  refuses_all "the third site does not accept"

  # Both allowed: the node's networks and the hub's own LAN arrive, and the
  # third site's LAN host reaches the address behind the OSPF route.
  TS_NO_ACCEPT=""
  restart_third
  expect_route nodeb "10.77.0.0/16 tun0" 15 "the node's OSPF route through the hub"
  expect_route nodeb "192.168.10.0/24 tun0" 5 "the node's LAN through the hub"
  expect_route nodeb "192.168.20.0/24 tun0" 5 "the hub's LAN"
  ping_behind lanb 10 || it_fail "the third site's LAN does not reach $BEHIND behind the node"

  # The node goes: what it taught leaves the hub and the third site, the hub's
  # LAN stays.
  ts_stop node
  stop_peer
  expect_no_route nodeb "10.77.0.0/16 tun0" 15 "the node went"
  expect_no_route nodeb "192.168.10.0/24 tun0" 5 "the node went"
  expect_no_route hub "10.77.0.0/16 tun0" 1 "the node went"
  expect_route nodeb "192.168.20.0/24 tun0" 1 "the hub's LAN stays"

  ts_down
  it_assert_host_unchanged "$HOST_BEFORE"
}

it_cases case_the_hub_passes_routes_on_only_as_its_tunnels_allow
