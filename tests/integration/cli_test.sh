#!/usr/bin/env bash
# The socket command line of the running daemon: a client in the daemon's network namespace
# logs in with the random initial root password, walks the tree, creates a user and sets
# values; after a restart the encrypted configuration still holds them, and the new user,
# who belongs to no group, is refused reading and changing.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns cli)
CLIENTS=0

start_daemon() {
  it_start_serving node "$NS" "$DAEMON"
}

# Runs the client with the command lines given; its output (every reply) is in CLI_OUT.
cli() {
  CLIENTS=$((CLIENTS + 1))
  it_run "client$CLIENTS" --netns "$NS" -- python3 "$CLIENT" "$@"
  assert_eq 0 "$REPLY" "the client's status; stderr: $(cat "$(it_err "client$CLIENTS")")"
  CLI_OUT=$(cat "$(it_out "client$CLIENTS")")
}

# Every line given appears in CLI_OUT, in this order.
assert_replies() {
  local expected
  expected=$(printf '%s\n' "$@")
  local rest=$CLI_OUT line
  while IFS= read -r line; do
    [[ $rest == *"$line"* ]] || it_fail "reply '$line' missing (in order) in: $CLI_OUT"
    rest=${rest#*"$line"}
  done <<<"$expected"
}

case_root_walks_the_tree_and_changes_are_kept() {
  start_daemon
  local password
  password=$(it_read node etc/corvalin-rootpassword)
  [[ -n $password ]] || it_fail "no initial root password"
  cli "USER root" "PASSWORD $password" "LIST" "CD ADMINRIGHTS.USERS" "PWD" \
    "EXECUTE ADDITEM operator" "SET OPERATOR.PASSWORD op-secret-1" "SET OPERATOR.EMAIL op@example.test" \
    "SHOW OPERATOR.EMAIL" "SHOW OPERATOR.PASSWORD" "EXIT"
  assert_replies "OK 3 lines following; Welcome" \
    "OK 0 lines following; Password accepted" \
    "lines following; Listing" 'ADMINRIGHTS Object "Administration"' \
    "OK 0 lines following; New path is ADMINRIGHTS.USERS" \
    "OK 0 lines following; Current path is ADMINRIGHTS.USERS" \
    "OK 0 lines following; Function executed" \
    "OK 0 lines following; Property value set" "OK 0 lines following; Property value set" \
    "OK 1 line following; Showing value" "op@example.test" \
    "ERROR 110 No read permission" \
    "OK 0 lines following; Good bye"
  # The certificate settings hold the private key: hidden from the listing.
  [[ $CLI_OUT != *MASTERVPNCERT* ]] || it_fail "the root's listing shows MASTERVPNCERT: $CLI_OUT"

  it_stop node
  assert_eq 0 "$REPLY" "the daemon's status after SIGTERM"
  assert_exists "$(it_state node)/etc/config-ng.bin"
  assert_absent "$(it_state node)/etc/config-ng.xml"
  if grep -q "op@example.test" "$(it_state node)/etc/config-ng.bin"; then
    it_fail "the configuration file holds the value in clear"
  fi

  start_daemon
  cli "USER root" "PASSWORD $password" "SHOW ADMINRIGHTS.USERS.OPERATOR.EMAIL" "EXIT"
  assert_replies "OK 0 lines following; Password accepted" "OK 1 line following; Showing value" \
    "op@example.test"
  cli "USER operator" "PASSWORD op-secret-1" "CD ADMINRIGHTS" "SHOW ADMINRIGHTS.USERS.ROOT.EMAIL" \
    "SET ADMINRIGHTS.USERS.ROOT.EMAIL x@example.test" "EXECUTE ADMINRIGHTS.USERS.ADDITEM intruder" "EXIT"
  assert_replies "OK 0 lines following; Password accepted" "ERROR 110 No read permission" \
    "ERROR 110 No read permission" "ERROR 111 No write permission" "ERROR 111 No write permission" \
    "OK 0 lines following; Good bye"
  cli "USER root" "PASSWORD $password" "LIST ADMINRIGHTS.USERS" "EXIT"
  [[ $CLI_OUT != *intruder* ]] || it_fail "the refused user was created: $CLI_OUT"

  local log
  log=$(it_read node tmp/Corvalin_log)
  [[ $log != *"$password"* && $log != *op-secret-1* ]] || it_fail "a password reached the log"
  it_stop node
}

case_wrong_passwords_are_refused_and_end_the_session() {
  start_daemon
  cli "USER root" "PASSWORD wrong-1" "PASSWORD wrong-2" "PASSWORD wrong-3" "PWD"
  assert_replies "OK 0 lines following; User name accepted" "ERROR 103 Wrong password" \
    "ERROR 103 Wrong password" "ERROR 103 Wrong password" "<closed>"
  it_wait_line "$(it_state node)/tmp/Corvalin_log" 'Wrong password for user root' node
  [[ $(it_read node tmp/Corvalin_log) != *wrong-1* ]] || it_fail "a password reached the log"
  it_stop node
}

# Every change is answered with what became of it: values the settings refuse come back
# as errors with their reason, limits the listing shows hold, a string list of references
# takes its lines, and the lines of a refused SETLINES never run as commands.
case_changes_are_answered_with_what_became_of_them() {
  start_daemon
  local password illegal="ERROR 163 The specified value is illegal for this property."
  password=$(it_read node etc/corvalin-rootpassword)
  cli "USER root" "PASSWORD $password" \
    "SET LANSETTINGS.DEFAULTGATEWAY notanip" "SET LANSETTINGS.DEFAULTGATEWAY 192.168.77.254" \
    "EXECUTE TUNNELLIST.ADDITEM t1" \
    "SET TUNNELLIST.OBJECT__0.MINIMUMCONNECTEDCHANNELS 99999" \
    "SET TUNNELLIST.OBJECT__0.MINIMUMCONNECTEDCHANNELS 2" \
    "SET TUNNELLIST.OBJECT__0.TRAFFICCLASSES.OBJECT__0.MAXBANDWIDTH 150%" \
    "SET TUNNELLIST.OBJECT__0.TRAFFICCLASSES.OBJECT__0.MAXBANDWIDTH 80%" \
    "EXECUTE ROUTING.VLANS.ADDITEM 5" "EXECUTE ROUTING.VLANS.ADDITEM 5" \
    "SETLINES TUNNELLIST.OBJECT__0.VLANS 1" "5" "SHOW TUNNELLIST.OBJECT__0.VLANS" \
    "SETLINES TUNNELLIST.OBJECT__0.PASSWORD 2" "SET LANSETTINGS.HOSTNAME hacked" "EXIT" \
    "SHOW LANSETTINGS.HOSTNAME" "SHOW LANSETTINGS.DEFAULTGATEWAY" "EXIT"
  assert_replies "OK 0 lines following; Password accepted" \
    "$illegal The value of LANSETTINGS.DEFAULTGATEWAY is not an IP address: notanip" \
    "OK 0 lines following; Property value set" \
    "OK 0 lines following; Function executed" \
    "$illegal The value must lie between 0 and 6." \
    "OK 0 lines following; Property value set" \
    "$illegal The maximum bandwidth of a traffic class is KBit/s or a percentage from 0% to 100%; \"150%\" was not taken." \
    "OK 0 lines following; Property value set" \
    "OK 0 lines following; Function executed" \
    "ERROR 164 The function could not be carried out. This VLAN can not be created as there already is a VLAN with the ID 5" \
    "OK 0 lines following; Property value set" \
    "OK 1 lines following; Showing multiline value" "5" \
    "ERROR 141 This property does not exist" \
    "OK 0 lines following; Showing value" \
    "OK 1 line following; Showing value" "192.168.77.254" \
    "OK 0 lines following; Good bye"
  it_stop node
}

it_cases case_root_walks_the_tree_and_changes_are_kept case_wrong_passwords_are_refused_and_end_the_session \
  case_changes_are_answered_with_what_became_of_them
