#!/usr/bin/env bash
# The DNS resolver speaks to port 53 of its nameserver. Inside the sandbox's own network
# namespace a scripted nameserver (dnsresponder.py) takes 127.0.0.1:53, and the resolver's
# thread resolves A, AAAA, PTR and CNAME chains from it, takes an error answer as an
# answer without values and refuses forged replies (another id, no QR bit, another
# question, a pointer loop, another source port).
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

((EUID == 0)) || it_fail "the sandbox needs root"
TESTS=$IT_BUILD_DIR/tests/foundation_tests
[[ -x $TESTS ]] || it_fail "build first: $TESTS is missing"
RESPONDER=$IT_SOURCE_DIR/tests/integration/dnsresponder.py

case_resolver_against_port_53() {
  it_run dns -- python3 "$RESPONDER" 127.0.0.1 53 -- \
    env CORVALIN_DNS_NAMESERVER=127.0.0.1 "$TESTS" --gtest_filter='DNSResolverPort53Test.*' --gtest_brief=1
  assert_eq 0 "$REPLY" "status of the resolver tests; their output: $(tail -n 30 "$(it_out dns)")"
  assert_file_match 'PASSED.* 2 tests' "$(it_out dns)"
  assert_file_eq "exit 0" "$(it_state dns)/ended"
}

it_cases case_resolver_against_port_53
