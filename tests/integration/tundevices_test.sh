#!/usr/bin/env bash
# tun0 and tun1 created for real inside a sandbox: ip shows their addresses, tun0's policy
# rule and default routes in its own table, the offloads are off, a datagram the kernel
# routes out of tun0 from its own address reaches the receive ring, and what the kernel
# sends into either device waits in no queue of its unread descriptor. The checks are
# the sandbox-only case of the routing core's unit tests; the host's links stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/routingcore_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"

case_tun_devices_are_configured() {
  local host
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_run tun -- env CORVALIN_SANDBOX_TUN=1 "$TESTS" --gtest_filter='TunDevicesInSandbox.*'
  assert_eq 0 "$REPLY" "sandbox case (output: $(tail -40 "$(it_out tun)"))"
  assert_match '\[  PASSED  \] 1 test' "$(cat "$(it_out tun)")" "the case ran instead of skipping"
  it_assert_host_unchanged "$host"
}

it_cases case_tun_devices_are_configured
