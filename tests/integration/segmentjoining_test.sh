#!/usr/bin/env bash
# A frame of joined TCP segments sent for real over a veth pair inside a sandbox, the
# sending end offloading nothing: the kernel's segmentation gives back, byte for byte,
# the segments that were joined, and agrees with the model the unit tests compare
# against. The check is the sandbox-only case of the routing core's unit tests; the
# host's links stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/routingcore_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"

case_the_kernel_segments_joined_frames_back() {
  local host
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_run join -- "$TESTS" --gtest_filter='SegmentCoalescerInSandbox.*'
  assert_eq 0 "$REPLY" "sandbox case (output: $(tail -40 "$(it_out join)"))"
  assert_match '\[  PASSED  \] 1 test' "$(cat "$(it_out join)")" "the case ran instead of skipping"
  it_assert_host_unchanged "$host"
}

it_cases case_the_kernel_segments_joined_frames_back
