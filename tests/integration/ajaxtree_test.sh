#!/usr/bin/env bash
# The configurator's tree and forms on the running daemon: ajaxclient.py logs in as
# root, walks the whole tree (every node, one form and read view per kind of object,
# every item grid through Python's json), and checks that the forms of the LAN
# settings and of a tunnel show the values the socket CLI's SHOW gives. A user whose
# group may only read the LAN settings gets that form with every field read-only but
# the permission boxes.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxclient.py
CLI=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns tree)
ADDR=""
CLIENTS=0
PASSWORD=tree-$RANDOM$RANDOM

in_ns() {
  ip netns exec "$NS" "$@"
}

# The daemon starts from a configuration of root and "viewer", whose group "viewers" may
# read the LAN settings and nothing else; the rest is the daemon's defaults.
start_daemon() {
  local state
  state=$(it_state tree)
  mkdir -p "$state/etc"
  cat >"$state/etc/config-ng.xml" <<XML
<CONFIGURATION>
$(it_admin_rights "$PASSWORD" viewer "view-$PASSWORD" viewers)
  <LANSETTINGS>
    <ADMINGROUPSREAD>
    <LINE INDEX="0">root</LINE>
    <LINE INDEX="1">viewers</LINE>
    </ADMINGROUPSREAD>
  </LANSETTINGS>
</CONFIGURATION>
XML
  it_install_daemon tree
  it_start tree --netns "$NS" -- "$REPLY" -DEBUG
  it_wait_output tree '\] Running services$'
  it_wait_output tree 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  local end=$((SECONDS + IT_TIMEOUT))
  until in_ns ss -Hltn "sport = :443" | grep -q .; do
    ((SECONDS < end)) || it_fail "nothing listens on port 443"
    it_sleep 0.2
  done
  ADDR=$(in_ns ip -4 -o addr show dev tun0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  [[ -n $ADDR ]] || it_fail "no tun0 address"
}

# Runs a program in the namespace; its output is in OUT, a failure ends the test.
run() {
  CLIENTS=$((CLIENTS + 1))
  it_run "client$CLIENTS" --netns "$NS" -- "$@"
  OUT=$(cat "$(it_out "client$CLIENTS")")
  assert_eq 0 "$REPLY" "$1's status: $OUT $(cat "$(it_err "client$CLIENTS")")"
}

# The value of one property as the CLI shows it (the line after "Showing value").
cli_value() {
  local password=$1 path=$2
  run python3 "$CLI" "USER root" "PASSWORD $password" "SHOW $path" "EXIT"
  REPLY=$(awk '/Showing value/ { getline; print; exit }' <<<"$OUT")
}

case_the_tree_and_forms_show_what_the_cli_shows() {
  start_daemon
  local password=$PASSWORD hostname tunnel
  run python3 "$CLI" "USER root" "PASSWORD $password" \
    "SET LANSETTINGS.HOSTNAME tree-host" "EXECUTE TUNNELLIST.ADDITEM t1" \
    "SET TUNNELLIST.OBJECT__0.MINIMUMCONNECTEDCHANNELS 2" "EXIT"
  [[ $OUT != *ERROR* ]] || it_fail "the CLI refused a change: $OUT"
  cli_value "$password" LANSETTINGS.HOSTNAME
  hostname=$REPLY
  assert_eq tree-host "$hostname" "the host name the CLI shows"
  cli_value "$password" TUNNELLIST.OBJECT__0.MINIMUMCONNECTEDCHANNELS
  tunnel=$REPLY

  run python3 "$CLIENT" "$ADDR" root "$password" tree "LANSETTINGS.HOSTNAME=$hostname" \
    "TUNNELLIST.OBJECT__0.MINIMUMCONNECTEDCHANNELS=$tunnel"
  assert_match 'walked [0-9]+ nodes' "$OUT" "the walk"
  assert_match 'OK$' "$OUT" "the tree"
  run python3 "$CLIENT" "$ADDR" viewer "view-$PASSWORD" readonly LANSETTINGS
  # The viewer's tree holds the LAN settings alone.
  run python3 "$CLIENT" "$ADDR" viewer "view-$PASSWORD" tree
  assert_match 'walked [0-9]+ nodes' "$OUT" "the viewer's walk"
  assert_match 'OK$' "$OUT" "the read-only forms"
  it_stop tree
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_the_tree_and_forms_show_what_the_cli_shows
