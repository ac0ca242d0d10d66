#!/usr/bin/env bash
# The AJAX configurator of the running daemon over HTTPS: ajaxclient.py logs in with
# the random initial root password as the browser's script does, reads the welcome text
# and a header naming the user, polls a line logged during the test, checks that every
# reply is well-formed, logs out and is refused after; guessed ids, ids used from
# another address and wrong passwords are refused after the delay. curl checks the
# module's reply fields, and the download test module answers without a session.
# The tool road: names in other case and unknown names are refused, the
# demonstration tool's form is read with the strict literal reader, its first line
# is polled within a second, another session cannot take over the run, and closing
# the instance ends the worker on the appliance (its thread leaves the daemon).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxclient.py
NS=$(it_netns ajax)
ADDR=""
# A second address of the namespace, for a client that is not the one that logged in.
OTHER=10.250.0.9

in_ns() {
  ip netns exec "$NS" "$@"
}

start_daemon() {
  it_start_web_daemon ajax "$NS"
  ADDR=$REPLY
  # Once per namespace: a later case finds it there.
  in_ns ip addr replace "$OTHER/32" dev lo
}

case_the_login_road_and_its_refusals() {
  start_daemon
  local password out
  password=$(it_read ajax etc/corvalin-rootpassword)
  [[ -n $password ]] || it_fail "no initial root password"
  it_run client --netns "$NS" -- python3 "$CLIENT" "$ADDR" root "$password" road "$OTHER"
  out=$(cat "$(it_out client)")
  assert_eq 0 "$REPLY" "the client's status: $out $(cat "$(it_err client)")"
  assert_match 'OK$' "$out" "the road"
  # What the module sends: JSON as text/html in UTF-8, never cached.
  out=$(in_ns curl -sS -k -D - --max-time 5 "https://$ADDR/exec?module=ajaxconfig&action=ignore")
  assert_match 'Content-Type: text/html; charset=UTF-8' "$out" "the reply's type"
  assert_match 'Cache-Control: no-cache, no-store, must-revalidate' "$out" "the reply's caching"
  assert_match '\{ "success": true, "errormsg": ""\}$' "$out" "ignore without a session"
  # The download test module answers without a session.
  out=$(in_ns curl -sS -k --max-time 10 "https://$ADDR/exec?module=download&size=1000" | wc -c)
  assert_eq 1000 "$out" "the download test's bytes"
  local log
  log=$(it_read ajax tmp/Corvalin_log)
  assert_match "\[WEBCONFIG\] \[root@$ADDR\] Wrong password entered" "$log" "the refused login's line"
  assert_match "\[WEBCONFIG\] \[root@$ADDR\] User logged out" "$log" "the logout's line"
  [[ $log != *"$password"* ]] || it_fail "the password reached the log"
  it_stop ajax
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

case_a_tool_runs_reports_and_ends_with_its_instance() {
  start_daemon
  local password out session instance end
  password=$(it_read ajax etc/corvalin-rootpassword)
  [[ -n $password ]] || it_fail "no initial root password"
  it_run client --netns "$NS" -- python3 "$CLIENT" "$ADDR" root "$password" tool-start
  out=$(cat "$(it_out client)")
  assert_eq 0 "$REPLY" "the client's status: $out $(cat "$(it_err client)")"
  assert_match 'OK$' "$out" "the tool road"
  read -r session instance <<<"$out"
  assert_eq 1 "$(it_tool_workers "$NS")" "workers while the tool runs"
  it_run client --netns "$NS" -- python3 "$CLIENT" "$ADDR" "$session" "$instance" tool-stop
  assert_eq 0 "$REPLY" "the stop's status: $(cat "$(it_err client)")"
  # The worker notices within one pause (100 ms steps) and its next push.
  end=$((SECONDS + 5))
  while (($(it_tool_workers "$NS") > 0)); do
    ((SECONDS < end)) || it_fail "the tool's worker still runs after its instance was closed"
    it_sleep 0.2
  done
  it_stop ajax
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_the_login_road_and_its_refusals case_a_tool_runs_reports_and_ends_with_its_instance
