#!/usr/bin/env bash
# The zebra server of the running daemon with routing daemon doubles (zebrapeer.py) in the
# daemon's network namespace, on 127.0.0.1:2600 and [::1]:2600: the announcement of eth0
# and tun0 with their addresses and the router id, routes handed over and redistributed
# between an OSPF and a BGP double both ways, an FRR-style version 6 hello and bad input
# that end only the offending connection, a daemon's routes in the namespace's kernel (and
# none left there after the stop). Then the load tool's short run against it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
PEER=$IT_SOURCE_DIR/tests/integration/zebrapeer.py
LOAD=$IT_BUILD_DIR/tools/corvalin-zebraload
NS=$(it_netns zebra)
RUNS=0

in_ns() {
  RUNS=$((RUNS + 1))
  it_run "ns$RUNS" --netns "$NS" -- bash -c "$1"
  assert_eq 0 "$REPLY" "$1: $(cat "$(it_err "ns$RUNS")")"
  NS_OUT=$(cat "$(it_out "ns$RUNS")")
}

peer() {
  RUNS=$((RUNS + 1))
  it_run "peer$RUNS" --netns "$NS" -- python3 "$PEER" --eth0 "$ETH0" "$@"
  assert_eq 0 "$REPLY" "zebrapeer $*: $(cat "$(it_err "peer$RUNS")")"
  PEER_OUT=$(cat "$(it_out "peer$RUNS")")
}

# Lines of the daemon's output matching REGEX (grep -E).
log_count() {
  grep -cE -- "$1" "$(it_out node)" || true
}

# Waits until the daemon's output holds COUNT lines matching REGEX, then checks it holds
# no more.
assert_log_count() {
  local regex=$1 count=$2 tries=0
  until [[ $(log_count "$regex") -ge $count ]]; do
    tries=$((tries + 1))
    ((tries < IT_TIMEOUT * 10)) || it_fail "fewer than $count lines '$regex' in the daemon's output"
    it_sleep 0.1
  done
  assert_eq "$count" "$(log_count "$regex")" "lines '$regex'"
}

case_daemon_doubles_against_the_zebra_server() {
  local host
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  in_ns 'ip link add eth0 type veth peer name lanpeer && ip addr add 192.168.77.1/24 dev eth0 &&
    ip link set eth0 up && ip link set lanpeer up'
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_wait_output node 'Bound Dynamic Routing listener socket to 127\.0\.0\.1:2600$'
  it_wait_output node 'Bound Dynamic Routing listener socket to \[::1\]:2600$'
  in_ns 'ip -4 -o addr show dev eth0'
  ETH0=$(sed -nE 's/.* inet ([0-9.]+)\/.*/\1/p' <<<"$NS_OUT" | head -n 1)
  [[ -n $ETH0 ]] || it_fail "eth0 has no IPv4 address: $NS_OUT"

  peer announce
  assert_eq "OK announce" "$PEER_OUT" "the announcement"
  it_wait_output node '\[Dynamic Routing\] \[Zebra\] Added new Network fd61::/48 via fe80::1$'

  # The daemon's routes in the namespace's kernel, through tun0's neighbour eth0.
  peer kernel
  assert_eq "OK kernel" "$PEER_OUT" "the kernel routes"

  peer redistribution
  assert_eq "OK redistribution" "$PEER_OUT" "the redistribution"
  it_wait_output node '\[Dynamic Routing\] OSPF already registered!$'
  it_wait_output node '\[Dynamic Routing\] \[BGP\] Informing BGP to delete the Route: fd71::/48$'

  peer frr
  assert_eq "OK frr" "$PEER_OUT" "the FRR hello"
  assert_log_count '\[Dynamic routing\] Invalid packet received$' 1

  peer badinput
  assert_eq "OK badinput" "$PEER_OUT" "the bad input"
  # The FRR hello, the long length, the marker and the version.
  assert_log_count '\[Dynamic routing\] Invalid packet received$' 4
  assert_log_count 'Message not complete within 1000 ms \(8 bytes\)\. Closing Socket\.$' 1
  # Every double's connection ended and gave its route type back.
  it_wait_output node '\[Dynamic Routing\] BGP unregistered$'
  [[ $(log_count '\[Dynamic Routing\] OSPF registered$') == $(log_count '\[Dynamic Routing\] OSPF unregistered$') ]] ||
    it_fail "an OSPF registration outlived its connection"

  # The load tool's short run: every route accepted, every best-route event delivered.
  if [[ -x $LOAD ]]; then
    it_run load --netns "$NS" -- "$LOAD" --routes 2000 --routes6 500 --watch
    assert_eq 0 "$REPLY" "zebraload: $(cat "$(it_err load)")"
    assert_file_match '^accepted 2500 routes' "$(it_out load)"
  fi

  it_stop node
  assert_eq 0 "$REPLY" "the daemon's status after SIGTERM"
  # Whatever the daemon put into the kernel went with it.
  in_ns 'ip -4 route show proto zebra; ip -6 route show proto zebra'
  assert_eq "" "$NS_OUT" "kernel routes left behind"
  it_assert_host_unchanged "$host"
}

it_cases case_daemon_doubles_against_the_zebra_server
