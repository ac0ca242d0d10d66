#!/usr/bin/env bash
# The browser's capture tool of the running daemon against real traffic: a host in a
# namespace of its own on the LAN port is pinged from the appliance's tunnel address
# (through the routing core, as the browser's ping tool does; on the LAN the requests
# leave from the LAN address) while ajaxclient.py captures the LAN's traffic live and as a
# pcap download at once, the appliance's own traffic included; the grid rows arrive by
# poll with twelve well-formed cells (and, in a second capture, by the websocket's push), and tcpdump reads the downloaded file back with
# the test's echo requests and replies, their addresses, lengths and today's date.
# Hostile filters and modes get the form again and start no capture.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in ping tcpdump python3; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns cap)
LAN=$(it_netns caphost)
it_lan_host "$NS" "$LAN" "$(it_state cap)" 10.69.0

ADDR=""
start_daemon() {
  it_start_web_daemon cap "$NS"
  ADDR=$REPLY
  it_wait_lan_answer "$LAN" 10.69.0.1
}

client() {
  it_ajax_client cap "$NS" "$ADDR" "$@"
}

case_live_rows_and_pcap_of_real_pings() {
  start_daemon
  # Pings from the tunnel address, which the routing core carries to the LAN, until the
  # capture has run its 5 s (a client that starts slowly on a busy machine still finds
  # them going).
  ip netns exec "$NS" ping -w 120 -i 0.2 -s 100 -I "$ADDR" 10.69.0.2 >"$IT_TMP/ping.out" 2>&1 &
  local pinger=$!
  client capture LANSETTINGS 2 5 /run/sandbox/capture.pcap 10.69.0.0/24 0
  kill "$pinger" 2>/dev/null || true
  wait "$pinger" || true
  assert_match "(^|"$'\n'")row 0 128 ICMP " "$CLIENT_OUT" "the first row: an echo of 100 data bytes"
  assert_match "row [0-9]+ 128 ICMP 10\\.69\\.0\\.1 10\\.69\\.0\\.2"$'\n' "$CLIENT_OUT" "a request's row"
  assert_match "row [0-9]+ 128 ICMP 10\\.69\\.0\\.2 10\\.69\\.0\\.1"$'\n' "$CLIENT_OUT" "a reply's row"
  local file listing today
  file=$(it_state client)/capture.pcap
  [[ -s $file ]] || it_fail "no pcap file"
  listing=$(tcpdump -tttt -n -r "$file" 2>&1) || it_fail "tcpdump -r: $listing"
  echo "$listing" | head -n 6
  today=$(date -u +%Y-%m-%d)
  assert_match "(^|"$'\n'")$today [0-9:.]+ IP 10\\.69\\.0\\.1 > 10\\.69\\.0\\.2: ICMP echo request, id [0-9]+, seq [0-9]+, length 108" \
    "$listing" "an echo request in the file"
  assert_match $'\n'"$today [0-9:.]+ IP 10\\.69\\.0\\.2 > 10\\.69\\.0\\.1: ICMP echo reply" "$listing" "an echo reply"
  # The file holds what the grid showed, and the times run forwards.
  local records rows
  records=$(echo "$listing" | grep -c ' ICMP echo ')
  rows=$(grep -c '^row ' <<<"$CLIENT_OUT")
  ((records >= 4 && records >= rows)) || it_fail "$records records for $rows rows"
  local times
  times=$(grep "^$today " <<<"$listing" | cut -d' ' -f1,2)
  [[ $times == "$(sort <<<"$times")" ]] || it_fail "times out of order: $listing"
  it_wait_output cap "Capture of LAN Interface ended: the browser closed the tool"
  # A page reads the same rows from its websocket: pushed, none polled.
  ip netns exec "$NS" ping -w 120 -i 0.2 -s 100 -I "$ADDR" 10.69.0.2 >/dev/null 2>&1 &
  pinger=$!
  client capture-push LANSETTINGS 0 -10 "" 10.69.0.0/24 0
  kill "$pinger" 2>/dev/null || true
  wait "$pinger" || true
  assert_match "(^|"$'\n'")rows by push"$'\n' "$CLIENT_OUT" "the rows by push"
  assert_match "row [0-9]+ 128 ICMP 10\\.69\\.0\\.[12] 10\\.69\\.0\\.[12]"$'\n' "$CLIENT_OUT" "a pushed row"
  it_stop cap
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

case_hostile_filters_start_no_capture() {
  start_daemon
  client capture-hostile LANSETTINGS
  assert_match 'refused 11' "$CLIENT_OUT" "the hostile table"
  if grep -q "Capture of LAN Interface started" "$(it_out cap)"; then
    it_fail "a capture started: $(grep 'Capture of' "$(it_out cap)")"
  fi
  it_stop cap
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_live_rows_and_pcap_of_real_pings case_hostile_filters_start_no_capture
