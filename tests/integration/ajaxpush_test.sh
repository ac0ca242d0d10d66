#!/usr/bin/env bash
# The "ajaxmessages" websocket of the running daemon over HTTPS with python3-websockets
# (ajaxpush_client.py): refusals at the upgrade, a logged line pushed within 1 s, clients
# that never read beside one that does, and logout closing the websocket.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxpush_client.py
NS=$(it_netns ajaxpush)

in_ns() {
  ip netns exec "$NS" "$@"
}

case_pushed_messages_and_refusals() {
  it_install_daemon ajaxpush
  it_start ajaxpush --netns "$NS" -- "$REPLY" -DEBUG
  it_wait_output ajaxpush '\] Running services$'
  local end=$((SECONDS + IT_TIMEOUT))
  until in_ns ss -Hltn "sport = :443" | grep -q .; do
    ((SECONDS < end)) || it_fail "nothing listens on port 443"
    it_sleep 0.2
  done
  local addr password out
  addr=$(in_ns ip -4 -o addr show dev tun0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  [[ -n $addr ]] || it_fail "no tun0 address"
  password=$(it_read ajaxpush etc/corvalin-rootpassword)
  it_run client --netns "$NS" -- timeout 90 /usr/bin/python3 "$CLIENT" "$addr" root "$password"
  out=$(cat "$(it_out client)")
  assert_eq 0 "$REPLY" "the client: $out $(cat "$(it_err client)")"
  assert_match 'ok log_pushed' "$out"
  assert_match 'ok logout_closes' "$out"
  echo "$out" | sed 's/^/    /' >&2
  it_stop ajaxpush
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_pushed_messages_and_refusals
