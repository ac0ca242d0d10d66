#!/usr/bin/env bash
# The SSH command line of the running daemon on tun0's address, with OpenSSH's client in the
# daemon's namespace: the served host key checked against the fingerprint the daemon logged, one-shot
# commands after a password (through SSH_ASKPASS), keyboard-interactive and public-key
# logins (ed25519, ecdsa and 4096-bit rsa keys made by ssh-keygen), refusals with their
# Notice lines, and an interactive session driven on a pseudo-terminal (completion, cursor
# keys, history, Ctrl-C, the default colour scheme byte for byte), and a new host key: served
# to new connections while a session opened before it goes on.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v ssh >/dev/null || it_fail "ssh missing: run scripts/setup"
SHELLDRIVER=$IT_SOURCE_DIR/tests/integration/sshshell.py
NS=$(it_netns sshcli)
CLIENTS=0
ADDRESS=
PASSWORD=
# The clients run in the sandbox "client", whose state folder is /run/sandbox inside: their
# known hosts, keys and askpass scripts lie there.
CLIENT_DIR=$IT_TMP/client
INSIDE=/run/sandbox
KNOWN=$INSIDE/known_hosts
mkdir -p "$CLIENT_DIR"

start_daemon() {
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_sshcli_address node
  ADDRESS=$REPLY
  PASSWORD=$(it_read node etc/corvalin-rootpassword)
  [[ -n $PASSWORD ]] || it_fail "no initial root password"
  it_ssh_known_host node "$NS" "$ADDRESS"
  echo "$REPLY" >"$CLIENT_DIR/known_hosts"
}

# ssh USER COMMAND with the password given through SSH_ASKPASS; output in SSH_OUT.
ssh_password() {
  local user=$1 password=$2 command=$3
  CLIENTS=$((CLIENTS + 1))
  printf '#!/bin/sh\necho %q\n' "$password" >"$CLIENT_DIR/askpass$CLIENTS"
  chmod 700 "$CLIENT_DIR/askpass$CLIENTS"
  it_run client --netns "$NS" -- env SSH_ASKPASS="$INSIDE/askpass$CLIENTS" SSH_ASKPASS_REQUIRE=force DISPLAY=none \
    ssh -F /dev/null -o UserKnownHostsFile="$KNOWN" -o StrictHostKeyChecking=yes \
    -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 \
    "$user@$ADDRESS" "$command"
  SSH_OUT=$(cat "$(it_out client)")
}

ssh_key() {
  local user=$1 key=$2 command=$3
  it_run client --netns "$NS" -- ssh -F /dev/null -o UserKnownHostsFile="$KNOWN" \
    -o StrictHostKeyChecking=yes -o PreferredAuthentications=publickey -o IdentitiesOnly=yes \
    -o BatchMode=yes -i "$INSIDE/$key" "$user@$ADDRESS" "$command"
  SSH_OUT=$(cat "$(it_out client)")
}

case_logins_by_every_method_and_refusals() {
  start_daemon
  ssh_password root "$PASSWORD" PWD
  assert_eq 0 "$REPLY" "ssh status; stderr: $(cat "$(it_err client)")"
  assert_eq $'OK 0 lines following; \e[1m\e[32mCurrent path is \e[0m\r' "$SSH_OUT" "one-shot PWD"

  # Keys made by ssh-keygen, stored for a new user through the command line itself.
  local type keys=()
  for type in ed25519 ecdsa rsa; do
    ssh-keygen -q -t "$type" -N '' -C "admin@$type" -f "$CLIENT_DIR/id_$type" $([[ $type == rsa ]] && echo -b 4096)
    keys+=("$(cat "$CLIENT_DIR/id_$type.pub")")
  done
  ssh_password root "$PASSWORD" "EXECUTE ADMINRIGHTS.USERS.ADDITEM keyed
SET ADMINRIGHTS.USERS.KEYED.PUBLICKEY ${keys[0]}
EXECUTE ADMINRIGHTS.USERS.ADDITEM keyed2
SET ADMINRIGHTS.USERS.KEYED2.PUBLICKEY ${keys[1]}
EXECUTE ADMINRIGHTS.USERS.ADDITEM keyed3
SET ADMINRIGHTS.USERS.KEYED3.PUBLICKEY ${keys[2]}"
  assert_eq 0 "$REPLY" "adding the keyed users"
  ssh_key keyed id_ed25519 PWD
  assert_eq 0 "$REPLY" "ed25519 login; stderr: $(cat "$(it_err client)")"
  ssh_key keyed2 id_ecdsa PWD
  assert_eq 0 "$REPLY" "ecdsa login; stderr: $(cat "$(it_err client)")"
  ssh_key keyed3 id_rsa PWD
  assert_eq 0 "$REPLY" "rsa-4096 login; stderr: $(cat "$(it_err client)")"
  # The other user's key does not open this account.
  ssh_key keyed id_ecdsa PWD
  assert_eq 255 "$REPLY" "login with a key that is not the user's"
  it_wait_output node 'Rejected wrong public key \(Number of failed login attempts: 1\)$'

  it_run client --netns "$NS" -- python3 "$SHELLDRIVER" "$ADDRESS" root "$PASSWORD" "$KNOWN" keyboard
  assert_eq 0 "$REPLY" "keyboard-interactive: $(cat "$(it_out client)" "$(it_err client)")"

  ssh_password root wrong-password PWD
  assert_eq 255 "$REPLY" "wrong password"
  ssh_password nobody wrong-password PWD
  assert_eq 255 "$REPLY" "unknown user"
  it_wait_output node "\[SSHCLI\] \[root@[0-9.]+\] Rejected wrong password \(Number of failed login attempts: 1\)$"
  it_wait_output node "\[SSHCLI\] \[nobody@[0-9.]+\] Rejected non-existing user \(Number of failed login attempts: 1\)$"
  if grep -q -- "$PASSWORD" "$(it_out node)"; then
    it_fail "the root password appears in the log"
  fi
  it_stop node
}

case_interactive_session() {
  start_daemon
  it_run client --netns "$NS" -- python3 "$SHELLDRIVER" "$ADDRESS" root "$PASSWORD" "$KNOWN" editing
  assert_eq 0 "$REPLY" "interactive session: $(cat "$(it_out client)" "$(it_err client)")"
  it_stop node
}

case_a_new_host_key_reaches_new_connections() {
  start_daemon
  local keys end held=$IT_TMP/held
  # A session opened before the new key: it must go on afterwards.
  mkdir -p "$held"
  cp "$CLIENT_DIR/known_hosts" "$held/known_hosts"
  it_start held --netns "$NS" -- python3 "$SHELLDRIVER" "$ADDRESS" root "$PASSWORD" "$KNOWN" held "$INSIDE/go"
  it_wait_output held '^logged in$'
  keys=$(grep -c 'SSH CLI host key fingerprint' "$(it_out node)")
  ssh_password root "$PASSWORD" "SET ROUTERSERVICES.SSHCLI.GENERATENEWHOSTKEY True"
  assert_match 'Property value set' "$SSH_OUT"
  end=$((SECONDS + IT_TIMEOUT))
  until (($(grep -c 'SSH CLI host key fingerprint' "$(it_out node)") > keys)); do
    ((SECONDS < end)) || it_fail "no new host key was logged"
    it_sleep 0.2
  done
  # The old key is gone for new connections: a strict client refuses the server.
  ssh_password root "$PASSWORD" PWD
  [[ $REPLY != 0 ]] || it_fail "the old host key was still accepted: $SSH_OUT"
  it_ssh_known_host node "$NS" "$ADDRESS"
  echo "$REPLY" >"$CLIENT_DIR/known_hosts"
  ssh_password root "$PASSWORD" PWD
  [[ $REPLY == 0 ]] || it_fail "the new host key was refused: $SSH_OUT"
  # The session from before the new key still answers, and ends normally.
  touch "$held/go"
  it_wait_exit held
  assert_eq 0 "$REPLY" "the older session: $(cat "$(it_out held)" "$(it_err held)")"
  assert_match 'passed' "$(cat "$(it_out held)")" "the older session's last command"
  ! grep -q 'PRIVATE KEY' "$(it_out node)" || it_fail "a private key reached the log"
  # Nor is the key listed: it is write-only.
  ssh_password root "$PASSWORD" "SHOW ROUTERSERVICES.SSHCLI.HOSTKEY"
  [[ $SSH_OUT != *"PRIVATE KEY"* ]] || it_fail "the host key was shown: $SSH_OUT"
}

it_cases case_logins_by_every_method_and_refusals case_interactive_session case_a_new_host_key_reaches_new_connections
