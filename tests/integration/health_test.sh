#!/usr/bin/env bash
# The health monitor in the sandbox, on corvalind_faults (the test build of the daemon
# with the fault-injection and time-scale switches): a healthy daemon feeds the
# watchdog stand-in once per cycle and warns about nothing; a stalled routing core
# thread, a stalled main thread, memory running out and a supervision cycle that keeps
# failing each end with their lines and a reboot(2) restart of the sandbox.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind_faults
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
# Ten nominal seconds per real second: the 60 s time-out passes in 6 s, the 90 s grace
# in 9 s, the start-up's 180 s in 18 s.
SCALE=10

# Installs the test build under the daemon's own name; REPLY: its path inside.
install_fault_daemon() {
  local dir=$IT_TMP/$1/opt/corvalin/bin
  mkdir -p "$dir"
  cp -f "$DAEMON" "$dir/corvalind"
  REPLY=/run/sandbox/opt/corvalin/bin/corvalind
}

# start_fault NAME FAULT [REBOOT_DELAY [sandbox options]]: the daemon with FAULT armed
# once its services run, the scheduled reboot REBOOT_DELAY real seconds (3 by default)
# after the request.
start_fault() {
  local name=$1 fault=$2 delay=${3:-3}
  shift $(($# < 3 ? $# : 3))
  install_fault_daemon "$name"
  it_start "$name" "$@" -- env CORVALIN_HEALTH_FAULT="$fault" CORVALIN_HEALTH_TIMESCALE=$SCALE \
    CORVALIN_HEALTH_REBOOTDELAY="$delay" "$REPLY" -DEBUG
  it_wait_output "$name" '\] Running services$'
}

# ends_by_reboot NAME: the sandbox must end by a reboot(2) restart.
ends_by_reboot() {
  local name=$1
  # Start-up, the grace (9 s), the scheduled reboot's delay and the reboot road's pause
  # (5 s) or the fall-back, with room for a loaded machine.
  it_wait_exit "$name" $((IT_TIMEOUT + 40))
  assert_eq 200 "$REPLY" "the sandbox ends by reboot(2) ($(tail -n 20 "$(it_err "$name")"))"
  assert_file_eq "reboot restart" "$(it_state "$name")/ended"
}

# run_fault NAME FAULT: start_fault with the default delay, then ends_by_reboot.
run_fault() {
  start_fault "$1" "$2"
  ends_by_reboot "$1"
}

# in_order FILE REGEX...: lines matching each extended REGEX appear in this order.
in_order() {
  local file=$1 next=0 regex n
  shift
  for regex in "$@"; do
    n=$(awk -v from="$next" -v r="$regex" 'NR > from && $0 ~ r { print NR; exit }' "$file")
    [[ -n $n ]] || it_fail "no line matching '$regex' after line $next of $file; it holds: $(tail -n 40 "$file")"
    next=$n
  done
}

watchdog_writes() {
  local content
  content=$(cat "$(it_state "$1")/dev/watchdog")
  [[ $content =~ ^A*$ ]] || it_fail "the watchdog got more than A's: '${content:0:80}'"
  REPLY=${#content}
}

case_healthy_daemon_feeds_the_watchdog_and_warns_of_nothing() {
  local out
  install_fault_daemon healthy
  it_start healthy -- "$REPLY" -DEBUG
  out=$(it_out healthy)
  it_wait_output healthy '\] Running services$'
  watchdog_writes healthy
  local before=$REPLY
  ((before >= 1)) || it_fail "the watchdog was not fed at the start"
  it_sleep 4
  watchdog_writes healthy
  # One write per cycle of about a second (a loaded machine may lose one or two).
  ((REPLY - before >= 2 && REPLY - before <= 6)) || it_fail "$((REPLY - before)) watchdog writes in 4 s"
  it_stop healthy
  assert_eq 0 "$REPLY" "a healthy daemon stops cleanly"
  ! grep -Eq 'did not show a heartbeat|Software Watchdog|Remaining available memory' "$out" ||
    it_fail "a healthy daemon warned: $(grep -E 'heartbeat|Watchdog|memory' "$out" | head -n 5)"
}

# Between the stuck road's Emergency line and the reboot (10 s here) a change through
# the command line is refused its save, with the storage's line, and the stored file
# stays as it was.
case_stalled_routing_core_reboots_and_saves_nothing_before() {
  local ns out bin before password
  ns=$(it_netns core)
  start_fault core stall-routingcore 10 --netns "$ns"
  out=$(it_out core)
  bin=$(it_state core)/etc/config-ng.bin
  it_wait_output core 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  password=$(it_read core etc/corvalin-rootpassword)
  [[ -n $password ]] || it_fail "no initial root password"
  it_wait_output core "Router's RoutingCore thread did not show a heartbeat for over 90 seconds\. Router is stuck" \
    $((IT_TIMEOUT + 30))
  assert_exists "$bin"
  before=$(sha256sum <"$bin")
  it_run client --netns "$ns" -- python3 "$IT_SOURCE_DIR/tests/integration/cliclient.py" "USER root" \
    "PASSWORD $password" "SET ADMINRIGHTS.USERS.ROOT.EMAIL stuck@example.test" "EXIT"
  assert_eq 0 "$REPLY" "the client's status; stderr: $(cat "$(it_err client)")"
  it_wait_output core '\] Unable to save config file [^ ]*config-ng\.bin: the configuration storage is read-only$'
  ends_by_reboot core
  assert_eq "$before" "$(sha256sum <"$bin")" "the stored configuration after the refused save"
  in_order "$out" '\] Fault injection: the RoutingCore thread stalls$' \
    "\] Router's RoutingCore thread did not show a heartbeat for over 60 seconds\. Router might be stuck\.$" \
    "\] Router's RoutingCore thread did not show a heartbeat for over 90 seconds\. Router is stuck and will be rebooted now\.$"
  # The scheduler ran the scheduled reboot; no fall-back was needed.
  ! grep -q 'rebooting directly' "$out" || it_fail "the scheduled reboot did not come"
  # The main thread kept beating all along.
  ! grep -q "Router's corvalinglobals thread" "$out" || it_fail "the main thread was taken for stuck"
  # The watchdog was fed until the end.
  watchdog_writes core
  ((REPLY >= 90)) || it_fail "only $REPLY watchdog writes"
  assert_file_match 'Router is stuck and will be rebooted now' "$(it_state core)/root/Corvalin_log"
}

# The heartbeat job hangs in one of the scheduler's workers; the scheduled reboot comes
# from another or, failing that, from the monitor's own fall-back.
case_stalled_main_thread_reboots() {
  run_fault main stall-main
  in_order "$(it_out main)" '\] Fault injection: the corvalinglobals thread stalls$' \
    "\] Router's corvalinglobals thread did not show a heartbeat for over 60 seconds\. Router might be stuck\.$" \
    "\] Router's corvalinglobals thread did not show a heartbeat for over 90 seconds\. Router is stuck and will be rebooted now\.$"
}

case_low_memory_drops_caches_then_reboots() {
  run_fault memory low-memory
  in_order "$(it_out memory)" '\] Remaining available memory dropped to [0-9]+ MiB$' \
    '\] Remaining available memory dropped to [0-9]+ MiB, expect system reboot\.$' \
    '\] Remaining available memory dropped to [0-9]+ MiB, which is below the safety low watermark of [0-9]+ MiB, rebooting system\.$'
  assert_file_match '^3$' "$(it_state memory)/proc/sys/vm/drop_caches" "the caches were dropped"
}

case_failing_cycles_take_the_stuck_road() {
  run_fault cycle throw-cycle
  local out
  out=$(it_out cycle)
  in_order "$out" 'A6F8C2B3A5FEEEC' 'A6F8C2B3A5FEEEC' 'A6F8C2B3A5FEEEC' \
    "\] Router's health monitor failed 3 supervision cycles in a row\. Router is stuck and will be rebooted now\.$"
}

it_cases case_healthy_daemon_feeds_the_watchdog_and_warns_of_nothing case_stalled_routing_core_reboots_and_saves_nothing_before \
  case_stalled_main_thread_reboots case_low_memory_drops_caches_then_reboots case_failing_cycles_take_the_stuck_road
