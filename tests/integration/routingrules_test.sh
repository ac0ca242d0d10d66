#!/usr/bin/env bash
# The kernel routes of the WAN/VPN routing rules, made for real inside a sandbox: ip shows
# a rule's network through tun0 after its apply and at the routing core's start, a range
# change and a deletion take the route away, and so does the end of the settings. The
# host's routes stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/routingcore_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"

case_rule_routes_follow_the_rules() {
  local host
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_run routes -- env CORVALIN_SANDBOX_ROUTES=1 "$TESTS" --gtest_filter='RoutingRulesInSandbox.*'
  assert_eq 0 "$REPLY" "sandbox case (output: $(tail -40 "$(it_out routes)"))"
  assert_match '\[  PASSED  \] 1 test' "$(cat "$(it_out routes)")" "the case ran instead of skipping"
  it_assert_host_unchanged "$host"
}

it_cases case_rule_routes_follow_the_rules
