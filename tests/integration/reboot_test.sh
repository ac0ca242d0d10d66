#!/usr/bin/env bash
# The reboot road on the sandbox's machine: the log is copied to /root/Corvalin_log, then
# the system-request keys s, u and b reach the trigger's stand-in in this order, 5 s apart
# between s and u. Where the kernel has a trigger, the sandbox binds its stand-in over it;
# where it has none, the road also runs once with the machine's own paths and ends in
# reboot(2), and once with stand-ins that the test places in the state folder.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/appliance_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"
ROAD=(--gtest_also_run_disabled_tests --gtest_filter='SandboxRebootRoad.*')
# One second until the scheduled reboot, then the pause between "s" and "u".
ROAD_LEAST_US=$(((1000 + 5000) * 1000))

# run_road NAME TRIGGER ENABLE [VAR=VALUE]...: runs the road in sandbox NAME with the given
# environment; TRIGGER and ENABLE are the stand-ins' files as the host sees them.
run_road() {
  local name=$1 trigger=$2 enable=$3 s started
  shift 3
  s=$(it_state "$name")
  it_now_us
  started=$REPLY
  it_run "$name" -- env "$@" "$TESTS" "${ROAD[@]}"
  local status=$REPLY
  it_now_us
  assert_file_match 'The last line before the reboot' "$s/root/Corvalin_log"
  assert_eq 0 "$status" "the road's run ($(tail -n 20 "$(it_out "$name")"))"
  assert_file_eq sub "$trigger" "s, u and b in this order, each once"
  assert_file_eq 1 "$enable" "every system-request function enabled"
  # The pauses are part of the road (a lower bound only).
  ((REPLY - started >= ROAD_LEAST_US)) || it_fail "the keys came without the road's pauses"
}

case_keys_reach_the_trigger_in_order() {
  local s
  s=$(it_state road)
  if [[ -e /proc/sysrq-trigger ]]; then
    run_road road "$s/proc/sysrq-trigger" "$s/proc/sys/kernel/sysrq"
  else
    it_log "this kernel has no /proc/sysrq-trigger: the road opens stand-ins in the state folder"
    mkdir -p "$s/sysrq-standin"
    echo 0 >"$s/sysrq-standin/sysrq"
    : >"$s/sysrq-standin/sysrq-trigger"
    run_road road "$s/sysrq-standin/sysrq-trigger" "$s/sysrq-standin/sysrq" \
      CORVALIN_SYSRQ_STANDIN=/run/sandbox/sysrq-standin
  fi
}

case_without_trigger_reboot_system_call() {
  local s
  if [[ -e /proc/sysrq-trigger ]]; then
    it_log "this kernel has a trigger: the fallback is covered by the unit tests"
    return
  fi
  s=$(it_state fallback)
  it_run fallback -- "$TESTS" "${ROAD[@]}"
  assert_eq 200 "$REPLY" "a reboot(2) restart ends the sandbox ($(tail -n 20 "$(it_out fallback)"))"
  assert_file_eq "reboot restart" "$s/ended"
  assert_file_match 'The last line before the reboot' "$s/root/Corvalin_log"
}

it_cases case_keys_reach_the_trigger_in_order case_without_trigger_reboot_system_call
