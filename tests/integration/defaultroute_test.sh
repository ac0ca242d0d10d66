#!/usr/bin/env bash
# The appliance's default routes made for real inside a sandbox: ip shows the default
# route through the LAN gateway on eth0, through the tun0 peer once a tunnel is the default
# target (IPv4 and IPv6), and through the LAN again. The host's routes stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/routingcore_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"

case_default_routes_follow_the_target() {
  local host
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_run routes -- env CORVALIN_SANDBOX_ROUTES=1 "$TESTS" --gtest_filter='DefaultRouteInSandbox.*'
  assert_eq 0 "$REPLY" "sandbox case (output: $(tail -40 "$(it_out routes)"))"
  assert_match '\[  PASSED  \] 1 test' "$(cat "$(it_out routes)")" "the case ran instead of skipping"
  it_assert_host_unchanged "$host"
}

it_cases case_default_routes_follow_the_target
