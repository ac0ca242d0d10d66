#!/usr/bin/env bash
# The "ajaxmessages" websocket of the running daemon over HTTPS with python3-websockets
# (ajaxpush_client.py): refusals at the upgrade, a logged line pushed, clients
# that never read beside one that does, and logout closing the websocket. Then the browser
# test client with polling off (ajaxclient.py push): a tool's lines pushed in order, none
# lost while another tab holds the session's websocket, and the same lines by poll when the
# websocket is refused. Last, many websockets from several addresses at once (more than one
# address may open), all served, and a logged line reaches every one (each needs a login,
# which costs the daemon a password hash: bench/wspush.sh opens 2,000).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxpush_client.py
AJAXCLIENT=$IT_SOURCE_DIR/tests/integration/ajaxclient.py
NS=$(it_netns ajaxpush)
ADDR=""
PASSWORD=""

in_ns() {
  ip netns exec "$NS" "$@"
}

start_daemon() {
  [[ -z $ADDR ]] || return 0
  it_start_web_daemon ajaxpush "$NS"
  ADDR=$REPLY
  PASSWORD=$(it_read ajaxpush etc/corvalin-rootpassword)
}

case_pushed_messages_and_refusals() {
  start_daemon
  local out
  it_run client --netns "$NS" -- timeout 90 /usr/bin/python3 "$CLIENT" "$ADDR" root "$PASSWORD"
  out=$(cat "$(it_out client)")
  assert_eq 0 "$REPLY" "the client: $out $(cat "$(it_err client)")"
  assert_match 'ok log_pushed' "$out"
  assert_match 'ok logout_closes' "$out"
  echo "$out" | sed 's/^/    /' >&2
}

case_browser_client_reads_by_push_and_falls_back_to_poll() {
  start_daemon
  local out
  it_run pushclient --netns "$NS" -- timeout 120 /usr/bin/python3 "$AJAXCLIENT" "$ADDR" root "$PASSWORD" push
  out=$(cat "$(it_out pushclient)")
  assert_eq 0 "$REPLY" "the client: $out $(cat "$(it_err pushclient)")"
  assert_match 'pushed in order' "$out"
  assert_match 'no line lost across the take-over' "$out"
  assert_match 'polled in order when the websocket is refused' "$out"
  echo "$out" | sed 's/^/    /' >&2
}

case_many_websockets_from_several_addresses() {
  start_daemon
  local sources=() i out
  # Addresses of the namespace's own: 200 websockets are more than one
  # address may open (64).
  for i in $(seq 1 4); do
    in_ns ip addr add "10.201.$i.1/32" dev lo
    sources+=("10.201.$i.1")
  done
  it_run many --netns "$NS" -- timeout 400 /usr/bin/python3 "$CLIENT" "$ADDR" root "$PASSWORD" many 200 "${sources[@]}"
  out=$(cat "$(it_out many)")
  assert_eq 0 "$REPLY" "the client: $out $(tail -5 "$(it_err many)")"
  assert_match 'ok opened 200 websockets' "$out"
  assert_match 'ok all_200_pushed' "$out"
  echo "$out" | sed 's/^/    /' >&2
  it_stop ajaxpush
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_pushed_messages_and_refusals case_browser_client_reads_by_push_and_falls_back_to_poll \
  case_many_websockets_from_several_addresses
