#!/usr/bin/env bash
# The reboot road on the sandbox's machine: the log is copied to /root/Corvalin_log, then
# the system-request keys s, u and b reach the trigger's stand-in in this order, 5 s apart
# between s and u; on a kernel without a trigger the road ends in reboot(2).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/appliance_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"

case_keys_after_the_log_copy() {
  local s started status
  s=$(it_state road)
  it_now_us
  started=$REPLY
  it_run road -- "$TESTS" --gtest_also_run_disabled_tests --gtest_filter='SandboxRebootRoad.*'
  status=$REPLY
  it_now_us
  assert_file_match 'The last line before the reboot' "$s/root/Corvalin_log"
  if [[ -e $s/proc/sysrq-trigger ]]; then
    assert_eq 0 "$status" "the road's run ($(tail -n 20 "$(it_out road)"))"
    assert_file_eq sub "$s/proc/sysrq-trigger"
    assert_file_eq 1 "$s/proc/sys/kernel/sysrq" "every system-request function enabled"
    # The pause between s and u is part of the road (a lower bound only).
    ((REPLY - started >= 5000000)) || it_fail "the keys came without the 5 s pause"
  else
    it_log "this kernel has no /proc/sysrq-trigger: the road ends in reboot(2)"
    assert_eq 200 "$status" "a reboot(2) restart ends the sandbox ($(tail -n 20 "$(it_out road)"))"
    assert_file_eq "reboot restart" "$s/ended"
  fi
}

it_cases case_keys_after_the_log_copy
