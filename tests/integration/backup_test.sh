#!/usr/bin/env bash
# Backup and restore of the whole configuration from the browser, on the running daemon:
# root downloads an encrypted backup through the tool's validation round (file named
# SERIAL_config_YYYY-MM-DD_HHNNSS.bin); uploading it back says "identical" and nothing
# restarts. A read-only user's upload (curl -F) is refused, as are a wrong password and a
# file of 65 MiB (413 before its content is read), and the stored file stays the same byte for byte with no upload
# left in /tmp. After a change, uploading the backup restores it: the daemon restarts
# through the reboot road and comes back with the backed-up router name.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxclient.py
CLI=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns backup)
ADDR=
PASSWORD=bak-$RANDOM$RANDOM
READER_PASSWORD=reader-$RANDOM$RANDOM
FILE_PASSWORD=file-$RANDOM
OBJECT=ROUTERLOGGINGSETTINGS

seed_configuration() {
  rm -rf "$(it_state bak)"
  mkdir -p "$(it_state bak)/etc"
  cat >"$(it_state bak)/etc/config-ng.xml" <<XML
<CONFIGURATION>
$(it_logging_readers backed-up)
$(it_admin_rights "$PASSWORD" reader "$READER_PASSWORD" readers)
</CONFIGURATION>
XML
}

start_daemon() {
  it_start_web_daemon bak "$NS"
  ADDR=$REPLY
  it_wait_output bak 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
}

# Runs a client in the namespace, always in the one sandbox "client", whose folder
# FILES (the host's $(it_state client)/files) holds the backup files; its output is in
# OUT, a failure ends the test.
FILES=/run/sandbox/files
run() {
  it_run client --netns "$NS" -- "$@"
  OUT=$(cat "$(it_out client)")
  assert_eq 0 "$REPLY" "$2's status: $OUT $(cat "$(it_err client)")"
}

ajax() {
  run python3 "$CLIENT" "$ADDR" "$@"
}

cli_value() {
  run python3 "$CLI" "USER root" "PASSWORD $PASSWORD" "SHOW $1" "EXIT"
  REPLY=$(awk '/Showing value/ { getline; print; exit }' <<<"$OUT")
}

stored_digest() {
  REPLY=$(sha256sum "$(it_state bak)/etc/config-ng.bin" | cut -d' ' -f1)
}

# No upload may stay behind in the daemon's /tmp.
no_uploads_left() {
  local left
  left=$(find "$(it_state bak)/tmp" -name 'Helmboard_Uploaded_File_*' 2>/dev/null)
  [[ -z $left ]] || it_fail "uploads left behind: $left"
}

case_backup_round_trip_rights_and_restart() {
  seed_configuration
  start_daemon
  local files=$FILES
  mkdir -p "$(it_state client)/files"

  ajax root "$PASSWORD" backup backup "$OBJECT" "$FILE_PASSWORD" "$files/config.bin"
  assert_match '^[^_/]+_config_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}\.bin$' "${OUT%$'\n'OK}" "the file's name"
  ajax root "$PASSWORD" restore restore "$OBJECT" "$FILE_PASSWORD" "$files/config.bin"
  assert_match 'error: The file you have uploaded is identical' "$OUT" "the unchanged configuration"

  stored_digest
  local before=$REPLY
  # The reader may read the object but not write the configuration's root.
  ajax reader "$READER_PASSWORD" session
  local session=${OUT%%$'\n'*}
  run curl -sk -F "cryptpassword=$FILE_PASSWORD" -F "file=@$files/config.bin" \
    "https://$ADDR/exec?module=ajaxconfigtools&tool=restore&sessionid=$session&sourceobject=$OBJECT"
  assert_match '"errormsg": "No permission to access this object"' "$OUT" "the reader's restore"
  ajax root "$PASSWORD" restore restore "$OBJECT" wrong-password "$files/config.bin"
  assert_match 'error: Decryption error: Bad password given' "$OUT" "a wrong password"
  ajax root "$PASSWORD" oversize restore "$OBJECT" $((65 * 1048576))
  assert_match '^HTTP/1.1 413 ' "$OUT" "a 65 MiB upload"
  stored_digest
  assert_eq "$before" "$REPLY" "the stored file after the refused uploads"
  no_uploads_left
  it_running bak || it_fail "the daemon ended after refused uploads"

  # A change, then the backup brings the old name back through a restart.
  ajax root "$PASSWORD" submit "$OBJECT" "RouterName=changed"
  ajax root "$PASSWORD" restore restore "$OBJECT" "$FILE_PASSWORD" "$files/config.bin"
  assert_match '<h1>Configuration restored</h1>' "$OUT" "the restore's result"
  it_wait_output bak 'A configuration file has been restored to the router\. It will reboot soon\.$'
  no_uploads_left
  if [[ -e /proc/sysrq-trigger ]]; then
    # The sandbox's stand-in takes the keys; the daemon goes on until stopped.
    it_wait_line "$(it_state bak)/proc/sysrq-trigger" 'b' bak
    it_stop bak
  else
    it_wait_exit bak
    assert_eq 200 "$REPLY" "the restore ends in a restart ($(tail -n 5 "$(it_out bak)"))"
  fi
  start_daemon
  cli_value "$OBJECT.ROUTERNAME"
  assert_eq "backed-up" "$REPLY" "the router name after the restart"
  it_stop bak
  assert_eq 0 "$REPLY" "the daemon's exit status"
  local log
  log=$(it_read bak tmp/Corvalin_log)
  [[ $log != *"$PASSWORD"* && $log != *"$FILE_PASSWORD"* ]] || it_fail "a password reached the log"
}

it_cases case_backup_round_trip_rights_and_restart
