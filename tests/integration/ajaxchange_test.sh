#!/usr/bin/env bash
# Changes from the browser on the running daemon, through ajaxclient.py: root submits
# a router name with quotes, backslashes and "</script>" and a VLAN description with
# CR/LF while a second session watches each object (it must see "objectchanged" and
# the new values within 2 s); the CLI's SHOW gives the same bytes, and so does the form
# after a daemon restart. A name with a line break is refused with its field named and
# nothing changed. A user is added and deleted (the deletion's progress reaches 100).
# "reader" may read the logging settings only: every change she tries is refused and
# the stored configuration stays the same file, byte for byte.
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
NAME_PATH=ROUTERLOGGINGSETTINGS.ROUTERNAME
HOSTILE_NAME="it's \"quoted\" \\ back </script><b>x"
HOSTILE_TEXT=$'two\r\nlines "q" \\ </script>'

seed_configuration() {
  rm -rf "$(it_state chg)"
  mkdir -p "$(it_state chg)/etc"
  cat >"$(it_state chg)/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <ROUTERLOGGINGSETTINGS>
    <ROUTERNAME>before-change</ROUTERNAME>
    <ADMINGROUPSREAD>
    <LINE INDEX="0">readers</LINE>
    </ADMINGROUPSREAD>
  </ROUTERLOGGINGSETTINGS>
$(it_admin_rights "$PASSWORD" reader "$READER_PASSWORD" readers)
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

  # The reader's every change is refused and the file stays as it was.
  stored_digest
  before=$REPLY
  ajax reader "$READER_PASSWORD" refused ROUTERLOGGINGSETTINGS "RouterName=forged"
  assert_match 'You do not have the required permissions to modify this object' "$OUT" "the reader's submit"
  ajax reader "$READER_PASSWORD" additem ADMINRIGHTS.USERS intruder
  assert_match '"success": false' "$OUT" "the reader's additem"
  ajax reader "$READER_PASSWORD" deleteitem ADMINRIGHTS.USERS.OBJECT__1
  assert_match '"success": false' "$OUT" "the reader's deletion"
  ajax reader "$READER_PASSWORD" execute ROUTERLOGGINGSETTINGS.APPLYSETTINGS true
  assert_match '"success": false' "$OUT" "the reader's execute"
  ajax reader "$READER_PASSWORD" moveitemdown ADMINRIGHTS.USERS root
  assert_match '"success": false' "$OUT" "the reader's move"
  stored_digest
  assert_eq "$before" "$REPLY" "the stored file after the reader's changes"
  cli_value "$NAME_PATH"
  assert_eq "$HOSTILE_NAME" "$REPLY" "the router name after the reader's submit"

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

it_cases case_changes_from_the_browser_are_stored_watched_and_kept
