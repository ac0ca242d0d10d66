#!/usr/bin/env bash
# Changes from the browser on the running daemon, through ajaxclient.py: root submits
# a router name with quotes, backslashes and "</script>" and a VLAN description with
# CR/LF while a second session watches each object (it must see "objectchanged" and
# the new values within 2 s); the CLI's SHOW gives the same bytes, and so does the form
# after a daemon restart. A name with a line break is refused with its field named and
# nothing changed. A user is added and deleted (the deletion's progress reaches 100).
# "reader" may read the logging settings only and "outsider" (another group) nothing:
# every change either tries is refused and the stored configuration stays the same
# file, byte for byte; curl sees each refusal's exact text. A deletion of 300 DNS
# records while a second browser adds one and asks for an overlapping deletion: the
# add lands, the second deletion is refused (or finds nothing left), and the list holds
# the added record alone, also after a restart. Root opens every tool of two forms from
# their Tools fieldsets (four submit methods); the reader is refused the restore of the
# whole configuration, the outsider every tool, and no tool starts. Root runs the shell
# widget's fixed program (1000 lines in order, by push and by poll, each run closed,
# nothing left running); the reader is refused it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxclient.py
CLI=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns ajaxchg)
ADDR=
CLIENTS=0
PASSWORD=chg-$RANDOM$RANDOM
READER_PASSWORD=reader-$RANDOM$RANDOM
OUTSIDER_PASSWORD=outsider-$RANDOM$RANDOM
RECORDS=ROUTERSERVICES.DNS.DNSRECORDS
NAME_PATH=ROUTERLOGGINGSETTINGS.ROUTERNAME
HOSTILE_NAME="it's \"quoted\" \\ back </script><b>x"
HOSTILE_TEXT=$'two\r\nlines "q" \\ </script>'

# seed_configuration [DNS_RECORDS]
seed_configuration() {
  local records="" i
  for ((i = 0; i < ${1:-0}; i++)); do
    records+="<OBJECT__$i><HOSTNAME>host$i</HOSTNAME><IPADDRESS>10.9.$((i / 256)).$((i % 256))</IPADDRESS></OBJECT__$i>"
  done
  rm -rf "$(it_state chg)"
  mkdir -p "$(it_state chg)/etc"
  cat >"$(it_state chg)/etc/config-ng.xml" <<XML
<CONFIGURATION>
$(it_logging_readers before-change)
  <ROUTERSERVICES><DNS><DNSRECORDS>$records</DNSRECORDS></DNS></ROUTERSERVICES>
$(it_admin_rights "$PASSWORD" reader "$READER_PASSWORD" readers outsider "$OUTSIDER_PASSWORD" outsiders)
</CONFIGURATION>
XML
}

start_daemon() {
  it_install_daemon chg
  it_start chg --netns "$NS" -- "$REPLY" -DEBUG
  it_wait_output chg '\] Running services$'
  it_wait_output chg 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  it_wait_listening "$NS" 443
  it_tun0_ipv4 "$NS"
  ADDR=$REPLY
}

# Runs ajaxclient.py or the CLI client in the namespace; its output is in OUT, a
# failure ends the test.
run() {
  CLIENTS=$((CLIENTS + 1))
  it_run "client$CLIENTS" --netns "$NS" -- "$@"
  OUT=$(cat "$(it_out "client$CLIENTS")")
  assert_eq 0 "$REPLY" "$2's status: $OUT $(cat "$(it_err "client$CLIENTS")")"
}

ajax() {
  run python3 "$CLIENT" "$ADDR" "$@"
}

# The value of one property as the CLI shows it (every line after "Showing value" up to
# the end marker, so a value with a line break comes whole).
cli_value() {
  run python3 "$CLI" "USER root" "PASSWORD $PASSWORD" "SHOW $1" "EXIT"
  REPLY=$(awk '/Showing value/ { getline; print; exit }' <<<"$OUT")
}

stored_digest() {
  REPLY=$(sha256sum "$(it_state chg)/etc/config-ng.bin" | cut -d' ' -f1)
}

case_changes_from_the_browser_are_stored_watched_and_kept() {
  seed_configuration
  start_daemon

  ajax root "$PASSWORD" submit ROUTERLOGGINGSETTINGS "RouterName=$HOSTILE_NAME"
  assert_match 'watcher saw the change' "$OUT" "the watching session"
  cli_value "$NAME_PATH"
  assert_eq "$HOSTILE_NAME" "$REPLY" "the router name the CLI shows"

  # A VLAN with a two-line description.
  ajax root "$PASSWORD" additem ROUTING.VLANS 12
  assert_match '"newitem": "ROUTING.VLANS.OBJECT__0"' "$OUT" "the added VLAN"
  ajax root "$PASSWORD" submit ROUTING.VLANS.OBJECT__0 "Description=$HOSTILE_TEXT" "VLANId=12"

  # A refused value: the field named, nothing changed.
  stored_digest
  local before=$REPLY
  ajax root "$PASSWORD" refused ROUTERLOGGINGSETTINGS $'RouterName=bad\nname'
  assert_match '"errors": \{"RouterName": ' "$OUT" "the refused field"
  stored_digest
  assert_eq "$before" "$REPLY" "the stored file after a refused submit"

  # A user added, then deleted in the background.
  ajax root "$PASSWORD" additem ADMINRIGHTS.USERS extra
  assert_match '"success": true' "$OUT" "the added user"
  ajax root "$PASSWORD" deleteitem ADMINRIGHTS.USERS.EXTRA
  assert_match 'to 100; Deleted 1 item\(s\)' "$OUT" "the deletion"

  # The reader's and the outsider's every change is refused and the file stays as
  # it was.
  stored_digest
  before=$REPLY
  local who password
  for who in reader outsider; do
    password=$READER_PASSWORD
    [[ $who == outsider ]] && password=$OUTSIDER_PASSWORD
    ajax "$who" "$password" refused ROUTERLOGGINGSETTINGS "RouterName=forged"
    assert_match 'You do not have the required permissions to modify this object' "$OUT" "$who's submit"
    ajax "$who" "$password" additem ADMINRIGHTS.USERS intruder
    assert_match '"success": false' "$OUT" "$who's additem"
    ajax "$who" "$password" insertitem ADMINRIGHTS.USERS.OBJECT__0 intruder
    assert_match '"success": false' "$OUT" "$who's insertitem"
    ajax "$who" "$password" deleteitem ADMINRIGHTS.USERS.OBJECT__1
    assert_match '"success": false' "$OUT" "$who's deletion"
    ajax "$who" "$password" execute ROUTERLOGGINGSETTINGS.APPLYSETTINGS true
    assert_match '"success": false' "$OUT" "$who's execute"
    ajax "$who" "$password" moveitemdown ADMINRIGHTS.USERS root
    assert_match '"success": false' "$OUT" "$who's move"
  done
  stored_digest
  assert_eq "$before" "$REPLY" "the stored file after the reader's and the outsider's changes"
  cli_value "$NAME_PATH"
  assert_eq "$HOSTILE_NAME" "$REPLY" "the router name after the reader's submit"
  refusal_texts
  stored_digest
  assert_eq "$before" "$REPLY" "the stored file after the refused requests"

  it_stop chg
  assert_eq 0 "$REPLY" "the daemon's exit status"
  start_daemon
  cli_value "$NAME_PATH"
  assert_eq "$HOSTILE_NAME" "$REPLY" "the router name after a restart"
  # The form after the restart shows the same bytes: a submit of the same values
  # succeeds and reads them back exactly.
  ajax root "$PASSWORD" submit ROUTING.VLANS.OBJECT__0 "Description=$HOSTILE_TEXT" "VLANId=12"
  ajax root "$PASSWORD" submit ROUTERLOGGINGSETTINGS "RouterName=$HOSTILE_NAME"
  local log
  log=$(it_read chg tmp/Corvalin_log)
  assert_match "\[WEBCONFIG\] \[root@$ADDR\] User added .* item extra" "$log" "the added user's line"
  assert_match "\[WEBCONFIG\] \[root@$ADDR\] User deleted .* item extra" "$log" "the deleted user's line"
  [[ $log != *"$PASSWORD"* && $log != *"$READER_PASSWORD"* ]] || it_fail "a password reached the log"
  it_stop chg
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

in_ns() {
  ip netns exec "$NS" "$@"
}

# The session id of a login through curl (the login page carries it).
curl_login() {
  local page
  page=$(in_ns curl -sS -k --max-time 30 "https://$ADDR/exec?module=ajaxconfig&action=login" \
    --data-urlencode "username=$1" --data-urlencode "password=$2")
  [[ $page =~ var\ CorvalinSessionId\ =\ \'([^\'\\]*)\' ]] || it_fail "no session id for $1: ${page:0:200}"
  REPLY=${BASH_REMATCH[1]}
}

# expect_reply SESSION "PARAMETERS" EXPECTED: the reply to one action, byte for byte.
expect_reply() {
  local got
  got=$(in_ns curl -sS -k --max-time 30 "https://$ADDR/exec?module=ajaxconfig&sessionid=$1&$2")
  assert_eq "$3" "$got" "the reply to $2"
}

# The exact refusal texts of the changing actions, as any HTTP client gets them.
refusal_texts() {
  local root outsider
  curl_login root "$PASSWORD"
  root=$REPLY
  curl_login outsider "$OUTSIDER_PASSWORD"
  outsider=$REPLY
  # The moves end in CR LF; the shell's capture drops the LF.
  local cr=$'\r'
  expect_reply "$outsider" "action=submit&inspect=ROUTERLOGGINGSETTINGS&RouterName=x" \
    '{ "success": false, "errormsg": "You do not have the required permissions to modify this object"}'
  expect_reply "$outsider" "action=additem&inspect=ADMINRIGHTS.USERS&item=x" \
    '{"success": false, "data": [], "errormsg": "You do not have the required permissions to add items"}'
  expect_reply "$outsider" "action=insertitem&inspect=ADMINRIGHTS.USERS&item=x" \
    '{"success": false, "data": [], "errormsg": "You do not have the required permissions to insert items"}'
  expect_reply "$outsider" "action=deleteitem&inspect=ADMINRIGHTS.USERS.OBJECT__0" \
    '{"success": false, "data": [], "errormsg": "You do not have the required permissions to delete items here"}'
  # An object the user may not read does not exist for her.
  expect_reply "$outsider" "action=execute&inspect=ROUTERLOGGINGSETTINGS.APPLYSETTINGS&functionvalue=true" \
    '{ "success": false, "errormsg": "This object does not exist"}'
  expect_reply "$outsider" "action=execute&inspect=ADMINRIGHTS.USERS.OBJECT__0.NOSUCH&functionvalue=true" \
    '{ "success": false, "errormsg": "This object does not exist"}'
  expect_reply "$outsider" "action=moveitemup&inspect=ADMINRIGHTS.USERS&item=reader" "{\"success\": false}$cr"
  expect_reply "$root" "action=deleteitem" '{"success": false, "data": [], "errormsg": "Nothing to delete"}'
  expect_reply "$root" "action=deleteitem&inspect=ROUTERLOGGINGSETTINGS.ROUTERNAME" \
    '{"success": false, "data": [], "errormsg": "Internal error"}'
  expect_reply "$root" "action=additem&inspect=ROUTERLOGGINGSETTINGS&item=x" \
    '{"success": false, "data": [], "errormsg": "This object does not support adding items"}'
  expect_reply "$root" "action=insertitem&inspect=ROUTERLOGGINGSETTINGS&item=x" \
    '{"success": false, "data": [], "errormsg": "This object does not support inserting items"}'
  expect_reply "$root" "action=additem&inspect=ADMINRIGHTS.USERS&item=" \
    '{"success": false, "data": [], "errormsg": "No item name given"}'
  expect_reply "$root" "action=additem&inspect=ADMINRIGHTS.USERS&item=reader" \
    '{"success": false, "data": [], "errormsg": "An item with this name already exists"}'
  expect_reply "$root" "action=execute&inspect=ROUTERLOGGINGSETTINGS.NOSUCH&functionvalue=1" \
    '{ "success": false, "errormsg": "This object does not exist"}'
  expect_reply "$root" "action=execute&inspect=ROUTERLOGGINGSETTINGS.ROUTERNAME&functionvalue=1" \
    '{"success": false, "data": [], "errormsg": "This object is not a function"}'
  expect_reply "$root" "action=moveitemup&inspect=ADMINRIGHTS.USERS&item=root" "{\"success\": false}$cr"
  expect_reply "$root" "action=submit&inspect=ROUTERLOGGINGSETTINGS&NoSuchName=1" \
    '{ "success": false, "errormsg": "Nothing was changed. NoSuchName: no such setting.", "errors": {"NoSuchName": "no such setting"}}'
  expect_reply "not-a-session" "action=additem&inspect=ADMINRIGHTS.USERS&item=x" \
    '{"success": false, "data": [], "errormsg": "Invalid session ID"}'
}

case_a_deletion_while_another_browser_adds_keeps_the_list_whole() {
  local count=300 i
  seed_configuration "$count"
  start_daemon
  local paths=()
  for ((i = 0; i < count; i++)); do
    paths+=("$RECORDS.OBJECT__$i")
  done
  ajax root "$PASSWORD" deletewhileadding "$RECORDS" Hostname late "${paths[@]}"
  assert_match "^deleted $count in [0-9]+ steps; added late; second deletion " "$OUT" "the two browsers"
  it_log "$OUT"
  it_stop chg
  assert_eq 0 "$REPLY" "the daemon's exit status"
  start_daemon
  ajax root "$PASSWORD" grid "$RECORDS" Hostname
  assert_eq '["late"]' "${OUT%%$'\n'*}" "the stored list after a restart"
  local log
  log=$(it_read chg tmp/Corvalin_log)
  assert_match "User added .* item late" "$log" "the added record's line"
  assert_match "User deleted .* item host0" "$log" "a deleted record's line"
  it_stop chg
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

# A run's worker ends a moment after its last line: waits (up to IT_TIMEOUT) until
# no tool worker and no program of one is left in the namespace.
wait_no_workers() {
  local end=$((SECONDS + IT_TIMEOUT)) pid programs
  while :; do
    programs=0
    for pid in $(ip netns pids "$NS"); do
      [[ $(cat "/proc/$pid/comm" 2>/dev/null) == seq ]] && programs=$((programs + 1))
    done
    ((programs == 0)) && [[ $(it_tool_workers "$NS") == 0 ]] && return 0
    ((SECONDS < end)) || it_fail "tool workers or programs left: $(it_tool_workers "$NS") workers, $programs programs"
    it_sleep 0.2
  done
}

case_tools_open_from_their_forms_and_refuse_users_without_the_right() {
  seed_configuration
  start_daemon
  # Root opens every tool of two forms from its button, one submit method each.
  ajax root "$PASSWORD" tools ROUTERLOGGINGSETTINGS LANSETTINGS
  assert_match 'ROUTERLOGGINGSETTINGS connectivitydiagnostics ajax' "$OUT" "the diagnostics tool"
  assert_match 'ROUTERLOGGINGSETTINGS backup standard' "$OUT" "the backup tool"
  assert_match 'ROUTERLOGGINGSETTINGS restore fileupload' "$OUT" "the restore tool"
  assert_match 'LANSETTINGS capture startstop' "$OUT" "the capture tool"
  # The shell widget's program: its lines in order, by push and by poll, each run
  # closed; the runner and its program end with the run.
  ajax root "$PASSWORD" shell
  assert_match $'shell lines by push\nshell lines by poll' "$OUT" "the shell widget's runs"
  wait_no_workers

  stored_digest
  local before=$REPLY
  # The reader may read but change nothing: the restore of the whole configuration
  # (write on the root) is refused.
  ajax reader "$READER_PASSWORD" tools-refused ROUTERLOGGINGSETTINGS:restore
  assert_eq $'ROUTERLOGGINGSETTINGS restore No permission to access this object
OK' "$OUT" "the reader's restore"
  # The outsider may read nothing: every tool is refused before it starts.
  ajax outsider "$OUTSIDER_PASSWORD" tools-refused ROUTERLOGGINGSETTINGS:connectivitydiagnostics \
    LANSETTINGS:capture ROUTERLOGGINGSETTINGS:backup
  assert_eq $'ROUTERLOGGINGSETTINGS connectivitydiagnostics No permission to access this object
LANSETTINGS capture No permission to access this object
ROUTERLOGGINGSETTINGS backup No permission to access this object
OK' "$OUT" "the outsider's tools"
  # Only those who may change the whole configuration run the shell widget.
  ajax reader "$READER_PASSWORD" shell-refused
  assert_eq $'No permission to access this object\nOK' "$OUT" "the reader's shell widget"
  assert_eq 0 "$(it_tool_workers "$NS")" "tool workers after the refusals"
  stored_digest
  assert_eq "$before" "$REPLY" "the stored file after the refused tools"
  it_stop chg
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_changes_from_the_browser_are_stored_watched_and_kept \
  case_a_deletion_while_another_browser_adds_keeps_the_list_whole \
  case_tools_open_from_their_forms_and_refuse_users_without_the_right
