#!/usr/bin/env bash
# IPv6 neighbour and route resolution against the kernel's own tables inside a sandbox of
# their own: a veth pair stands for the LAN port and one LAN host. The resolver's
# solicitation is answered by the host's kernel, which learns the router's address from it
# (ip -6 neigh); the routes come from the router side's kernel table (ip -6 route) and
# lead where the kernel's own lookup leads; the host's solicitation for the router's
# address is answered. The checks are the sandbox-only case of the routing core's unit
# tests; the host's links stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/routingcore_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"

# The LAN host lives in a network namespace of its own inside the sandbox's, held by a
# sleeping process. The router side's kernel has an address of its own (not the one the
# resolver answers for) so that its table holds the port's routes, and an IPv4 address, without
# which the transmit ring does not open.
SETUP=". '$IT_SOURCE_DIR/tests/integration/netready.sh' || exit 1; "'unshare -n sleep 60 & HOSTPID=$! && netns_ready $HOSTPID &&
  ON_HOST="nsenter -t $HOSTPID -n" &&
  ip link add lr0 type veth peer name lr1 && ip link set lr1 netns $HOSTPID &&
  sysctl -qw net.ipv6.conf.lr0.accept_ra=0 && $ON_HOST sysctl -qw net.ipv6.conf.lr1.accept_ra=0 &&
  ip link set lr0 up && $ON_HOST ip link set lr1 up && $ON_HOST ip link set lo up &&
  ip addr add 192.168.60.1/24 dev lr0 && ip -6 addr add 2001:db8:60::100/64 dev lr0 nodad &&
  $ON_HOST ip -6 addr add 2001:db8:60::2/64 dev lr1 nodad &&
  ip -6 route add 2001:db8:70::/64 via 2001:db8:60::2 dev lr0 &&
  ip -6 route add default via 2001:db8:60::2 dev lr0 && link_up lr0 && link_up lr1 $ON_HOST'

case_resolution_against_the_kernel_tables() {
  local host
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_run v6 -- sh -c "$SETUP && CORVALIN_SANDBOX_V6=1 CORVALIN_V6_HOST_EXEC=\"\$ON_HOST\" $TESTS --gtest_filter='V6ResolutionInSandbox.*'; status=\$?; kill \$HOSTPID; exit \$status"
  assert_eq 0 "$REPLY" "sandbox case (output: $(tail -40 "$(it_out v6)"))"
  assert_match '\[  PASSED  \] 1 test' "$(cat "$(it_out v6)")" "the case ran instead of skipping"
  it_assert_host_unchanged "$host"
}

it_cases case_resolution_against_the_kernel_tables
