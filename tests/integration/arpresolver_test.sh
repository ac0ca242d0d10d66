#!/usr/bin/env bash
# ARP and next-hop resolution against the kernel's own ARP table inside a sandbox of their
# own: a veth pair stands for the LAN port and one LAN host; the resolver's request is
# answered by the host's kernel, an entry it writes shows in ip neigh, a gateway route is
# followed to the host's MAC and the gratuitous announcement reaches the host. The checks
# are the sandbox-only case of the routing core's unit tests; the host's links stay as
# they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/routingcore_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"

# The LAN host lives in a network namespace of its own inside the sandbox's, held by a
# sleeping process: a kernel does not answer ARP from an address it owns itself.
SETUP=". '$IT_SOURCE_DIR/tests/integration/netready.sh' || exit 1; "'unshare -n sleep 60 & HOSTPID=$! && netns_ready $HOSTPID &&
  ON_HOST="nsenter -t $HOSTPID -n" &&
  ip link add ar0 type veth peer name ar1 && ip link set ar1 netns $HOSTPID &&
  ip addr add 192.168.77.1/24 dev ar0 && $ON_HOST ip addr add 192.168.77.2/24 dev ar1 &&
  sysctl -qw net.ipv4.conf.ar0.arp_accept=1 net.ipv6.conf.ar0.disable_ipv6=1 &&
  $ON_HOST sysctl -qw net.ipv4.conf.ar1.arp_accept=1 net.ipv6.conf.ar1.disable_ipv6=1 &&
  ip link set ar0 up && $ON_HOST ip link set ar1 up && $ON_HOST ip link set lo up &&
  link_up ar0 && link_up ar1 $ON_HOST &&
  HOSTMAC=$($ON_HOST ip -br link show ar1 | tr -s " " | cut -d" " -f3)'

case_resolution_against_the_kernel_tables() {
  local host
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_run arp -- sh -c "$SETUP && CORVALIN_SANDBOX_ARP=1 CORVALIN_ARP_HOST_MAC=\$HOSTMAC CORVALIN_ARP_HOST_EXEC=\"\$ON_HOST\" $TESTS --gtest_filter='ARPResolutionInSandbox.*'; status=\$?; kill \$HOSTPID; exit \$status"
  assert_eq 0 "$REPLY" "sandbox case (output: $(tail -40 "$(it_out arp)"))"
  assert_match '\[  PASSED  \] 1 test' "$(cat "$(it_out arp)")" "the case ran instead of skipping"
  it_assert_host_unchanged "$host"
}

it_cases case_resolution_against_the_kernel_tables
