#!/usr/bin/env bash
# The SFTP view of the configuration and remote port forwarding of the running daemon's SSH
# server, with OpenSSH's clients in the daemon's namespace: "sftp -b" batches of root and of
# an administrator who may read only part of the tree (listings, fetches of single files and
# of a subtree, refused writes and removals), the fetched files decoded by
# corvalin-backupreader and compared with the stored configuration, the whole-configuration
# dump restored into a fresh daemon; then "ssh -R" (sshforward.py).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
READER=$IT_BUILD_DIR/tools/corvalin-backupreader
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
[[ -x $READER ]] || it_fail "build $READER first"
command -v sftp >/dev/null || it_fail "sftp missing: run scripts/setup"
NS=$(it_netns sshsftp)
ADDRESS=
PASSWORD=sftp-$RANDOM$RANDOM
# The clients run in the sandbox "client", whose state folder is /run/sandbox inside.
CLIENT_DIR=$IT_TMP/client
INSIDE=/run/sandbox
KNOWN=$INSIDE/known_hosts
mkdir -p "$CLIENT_DIR"

# The daemon starts from a configuration of root and "audit", who may read only the users'
# list (of the lists of groups only that one names audit's group), each with a key of its own.
start_daemon() {
  local user state
  state=$(it_state node)
  rm -rf "$state"
  mkdir -p "$state/etc"
  for user in root audit; do
    rm -f "$CLIENT_DIR/id_$user" "$CLIENT_DIR/id_$user.pub"
    ssh-keygen -q -t ed25519 -N '' -C "$user@sftp" -f "$CLIENT_DIR/id_$user"
  done
  cat >"$state/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <ADMINRIGHTS>
    <USERS>
      <ADMINGROUPSREAD>
      <LINE INDEX="0">root</LINE>
      <LINE INDEX="1">audit</LINE>
      </ADMINGROUPSREAD>
      <OBJECT__0>
        <USERNAME>root</USERNAME>
        <PASSWORD>$PASSWORD</PASSWORD>
        <PUBLICKEY>$(cat "$CLIENT_DIR/id_root.pub")</PUBLICKEY>
      </OBJECT__0>
      <OBJECT__1>
        <ADMINGROUPSREAD>
        <LINE INDEX="0">root</LINE>
        <LINE INDEX="1">audit</LINE>
        </ADMINGROUPSREAD>
        <USERNAME>audit</USERNAME>
        <PASSWORD>audit-$PASSWORD</PASSWORD>
        <PUBLICKEY>$(cat "$CLIENT_DIR/id_audit.pub")</PUBLICKEY>
      </OBJECT__1>
    </USERS>
    <GROUPS>
      <OBJECT__0>
        <GROUPNAME>root</GROUPNAME>
        <MEMBERS>
        <LINE INDEX="0">root</LINE>
        </MEMBERS>
      </OBJECT__0>
      <OBJECT__1>
        <GROUPNAME>audit</GROUPNAME>
        <MEMBERS>
        <LINE INDEX="0">audit</LINE>
        </MEMBERS>
      </OBJECT__1>
    </GROUPS>
  </ADMINRIGHTS>
</CONFIGURATION>
XML
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_sshcli_address node
  ADDRESS=$REPLY
  it_ssh_known_host node "$NS" "$ADDRESS"
  echo "$REPLY" >"$CLIENT_DIR/known_hosts"
}

# sftp -b BATCH as USER; the transcript in SFTP_OUT, the status in REPLY.
sftp_batch() {
  local user=$1 batch=$2
  printf '%s\n' "$batch" >"$CLIENT_DIR/batch"
  mkdir -p "$CLIENT_DIR/got-$user"
  it_run client --netns "$NS" -- sh -c "cd $INSIDE/got-$user && sftp -F /dev/null -b $INSIDE/batch \
    -o UserKnownHostsFile=$KNOWN -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes \
    -o PreferredAuthentications=publickey -i $INSIDE/id_$user $user@$ADDRESS"
  SFTP_OUT=$(cat "$(it_out client)" "$(it_err client)")
}

case_sftp_lists_fetches_and_refuses() {
  start_daemon

  # root: the whole tree, both configuration files, a subtree; writes and removals refused
  # (the "-" lets the batch go on past them).
  sftp_batch root "ls -l /
ls ADMINRIGHTS
get /*_config.bin config.bin
cd ADMINRIGHTS/USERS
ls -l
get *_object_*[a-z].bin users.bin
cd /
get -r ADMINRIGHTS
-put /etc/hostname /hostname
-rm /*_config.bin
-mkdir /NEW
-rename /ADMINRIGHTS /OTHER
get /nothing-here.bin"
  assert_eq 1 "$REPLY" "the batch stops at the last, missing, file: $SFTP_OUT"
  assert_match '_config_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}\.bin' "$SFTP_OUT" "stamped configuration file"
  assert_match 'drwxrwxrwx .* ADMINRIGHTS' "$SFTP_OUT" "objects are directories"
  assert_match 'dest open "/hostname": Failure' "$SFTP_OUT" "put refused"
  assert_match 'remote delete /[^ ]*_config.bin: Permission denied' "$SFTP_OUT" "rm refused"
  assert_match 'remote mkdir "/NEW": Permission denied' "$SFTP_OUT" "mkdir refused"
  assert_match 'remote rename "/ADMINRIGHTS" to "/OTHER": Permission denied' "$SFTP_OUT" "rename refused"
  assert_match 'File "/nothing-here.bin" not found' "$SFTP_OUT" "missing file"
  local got=$CLIENT_DIR/got-root state
  state=$(it_state node)

  # The fetched configuration decodes to what the storage holds.
  "$READER" config "$got/config.bin" >"$IT_TMP/dump.xml" || it_fail "the configuration dump does not decode"
  "$READER" storage "$state/etc/config-ng.bin" "$state/etc/config-ng.key" >"$IT_TMP/stored.xml" ||
    it_fail "the stored configuration does not decode"
  cmp -s "$IT_TMP/dump.xml" "$IT_TMP/stored.xml" || it_fail "the dump differs from the stored configuration"
  grep -q '<USERNAME>audit</USERNAME>' "$IT_TMP/dump.xml" || it_fail "the dump lacks the saved user"
  # The users' list and the subtree's files decode as object backups of their kinds.
  "$READER" object ADMINUSERLIST "$got/users.bin" >"$IT_TMP/users.xml" ||
    it_fail "the users' dump does not decode: $(ls "$got")"
  grep -q '<USERNAME>audit</USERNAME>' "$IT_TMP/users.xml" || it_fail "the users' dump lacks audit"
  [[ -d $got/ADMINRIGHTS/USERS && -d $got/ADMINRIGHTS/GROUPS ]] || it_fail "get -r left out directories: $(find "$got")"
  [[ $(find "$got/ADMINRIGHTS" -name '*.bin' | wc -l) -ge 6 ]] || it_fail "get -r left out files: $(find "$got")"
  if grep -rq -- "$PASSWORD" "$got"; then
    it_fail "a dump holds the root password in the clear"
  fi

  local config
  config=$(grep -oE '[^/ ]+_config\.bin$' <<<"$SFTP_OUT" | head -n 1)
  [[ -n $config ]] || it_fail "no configuration file listed: $SFTP_OUT"

  # audit sees the tree down to its own account and fetches only that account's files:
  # neither the whole configuration nor the users' list (which holds root's account).
  sftp_batch audit "ls /
-get /$config
ls ADMINRIGHTS/USERS
-get ADMINRIGHTS/USERS/*_object_*[a-z].bin
cd ADMINRIGHTS/USERS/OBJECT__1
get *_object_*[a-z].bin audit.bin
-ls /ADMINRIGHTS/GROUPS
-ls /TUNNELLIST"
  assert_eq 0 "$REPLY" "audit's batch: $SFTP_OUT"
  assert_match 'sftp> ls /
/ADMINRIGHTS *
sftp>' "$SFTP_OUT" "audit's root lists only ADMINRIGHTS"
  # (the client asks for the attributes first and reports their refusal as "not found").
  assert_match "File \"/$config\" not found" "$SFTP_OUT" "configuration file refused to audit"
  assert_match 'sftp> ls ADMINRIGHTS/USERS
ADMINRIGHTS/USERS/OBJECT__1 *
sftp>' "$SFTP_OUT" "audit sees only its own account"
  assert_match 'Can.t ls: "/ADMINRIGHTS/GROUPS" not found' "$SFTP_OUT" "groups refused"
  assert_match 'Can.t ls: "/TUNNELLIST" not found' "$SFTP_OUT" "tunnels refused"
  [[ ! -e $CLIENT_DIR/got-audit/$config ]] || it_fail "audit got the whole configuration"
  "$READER" object ADMINUSER "$CLIENT_DIR/got-audit/audit.bin" >"$IT_TMP/audit.xml" ||
    it_fail "audit's account does not decode: $SFTP_OUT"
  grep -q '<USERNAME>audit</USERNAME>' "$IT_TMP/audit.xml" || it_fail "audit's dump lacks its account"
  ! grep -q '<USERNAME>root</USERNAME>' "$IT_TMP/audit.xml" || it_fail "audit's dump holds root's account"
  it_stop node

  # The fetched dump restores: a fresh daemon starts from its text.
  rm -rf "$(it_state fresh)"
  mkdir -p "$(it_state fresh)/etc"
  cp "$IT_TMP/dump.xml" "$(it_state fresh)/etc/config-ng.xml"
  it_start fresh -- "$DAEMON" /DEBUG
  it_wait_output fresh '\] Running services$'
  it_stop fresh
  grep -q 'random initial password' "$(it_state fresh)/tmp/Corvalin_log" &&
    it_fail "the restored configuration's users were not loaded"
  "$READER" storage "$(it_state fresh)/etc/config-ng.bin" "$(it_state fresh)/etc/config-ng.key" |
    grep -q '<USERNAME>audit</USERNAME>' || it_fail "the restored configuration lacks audit"
}

case_remote_forwarding() {
  start_daemon
  it_run client --netns "$NS" -- python3 "$IT_SOURCE_DIR/tests/integration/sshforward.py" \
    "$ADDRESS" root "$INSIDE/id_root" "$KNOWN" "$INSIDE"
  assert_eq 0 "$REPLY" "forwarding: $(cat "$(it_out client)" "$(it_err client)")"
  it_wait_output node 'Remote forwarding of 127\.0\.0\.1:7201 listens on 127\.0\.0\.1:7201$'
  it_wait_output node 'Remote forwarding of localhost:7202 listens on 127\.0\.0\.1:7202$'
  it_wait_output node 'Remote forwarding of 127\.0\.0\.1:1023 refused: port 1023 may not be forwarded$'
  it_wait_output node 'Remote forwarding of 0\.0\.0\.0:7301 refused: the address is none of the appliance.s own$'
  it_wait_output node 'Remote forwarding of 127\.0\.0\.1:7201 refused: the address or port cannot be bound$'
  it_wait_output node 'Remote forwarding of 127\.0\.0\.1:7201 cancelled$'
  it_stop node
}

it_cases case_sftp_lists_fetches_and_refuses case_remote_forwarding
