#!/usr/bin/env bash
# The browser's network tools of the running daemon, with real programs against a host in
# a namespace of its own on the LAN port: ajaxclient.py logs in over HTTPS, runs "ping"
# and "traceroute" on the LAN settings and reads the output lines as they arrive by poll
# until the run ends; the programs get exactly the arguments the form asked for (a
# recording wrapper in front of each program logs them); "interfaceinfo" shows the port
# as ifconfig and ethtool see it and "arptable" the kernel's entries of eth0; a table of
# hostile hosts gets the form again without output area and no program runs.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in ping traceroute python3; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns web)
LAN=$(it_netns webhost)
STATE=$(it_state web)
PROGRAMS=$STATE/programs.log

it_lan_host "$NS" "$LAN" "$STATE" 10.68.0

it_program_wrappers "$STATE" ping traceroute

ADDR=""
start_daemon() {
  it_start_wrapped_daemon web "$NS" "$LAN"
  ADDR=$REPLY
}

client() {
  it_ajax_client web "$NS" "$ADDR" "$@"
}

# What the client prints for the ARP table of eth0 as /proc/net/arp has it now.
arp_reply() {
  echo "<h1>ARP table for LAN Interface</h1>"
  ip netns exec "$NS" awk 'NF == 6 && $6 == "eth0" { printf "%-16s%s\n", $1, $4 }' /proc/net/arp
  echo OK
}

case_ping_and_traceroute_reach_the_lan_host_line_by_line() {
  start_daemon
  client ping LANSETTINGS 10.68.0.2
  assert_match 'PING 10\.68\.0\.2 ' "$CLIENT_OUT" "ping's first line"
  assert_match '3 packets transmitted, 3 received' "$CLIENT_OUT" "ping's summary"
  assert_eq "ping -I $ADDR -c 3 -s 56 -- 10.68.0.2" "$(tail -n 1 "$PROGRAMS")" "ping's arguments"
  client traceroute LANSETTINGS 10.68.0.2
  assert_eq "traceroute -s $ADDR -I -n -- 10.68.0.2" "$(tail -n 1 "$PROGRAMS")" "traceroute's arguments"
  it_no_programs_left "$NS" ping traceroute
  # The port's state as ifconfig and ethtool give it, without name column and tabs.
  client show interfaceinfo LANSETTINGS
  assert_match $'<h1>Ethernet Info for LAN Interface</h1>\nflags=[0-9]+<UP' "$CLIENT_OUT" "ifconfig's first line"
  assert_match $'\ninet 10\\.68\\.0\\.1  netmask 255\\.255\\.255\\.0' "$CLIENT_OUT" "the LAN address"
  assert_match $'\nLink detected: yes' "$CLIENT_OUT" "ethtool's link line"
  [[ $CLIENT_OUT != *Settings\ for* && $CLIENT_OUT != *$'\t'* ]] || it_fail "ethtool's noise: $CLIENT_OUT"
  # The kernel's ARP entries of eth0 as the test reads them itself, before and after (an
  # entry may come or go in between).
  local before after
  before=$(arp_reply)
  client show arptable LANSETTINGS
  after=$(arp_reply)
  [[ $CLIENT_OUT == "$before" || $CLIENT_OUT == "$after" ]] ||
    it_fail "the ARP table: $CLIENT_OUT, the kernel's: $before / $after"
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

case_hostile_hosts_run_no_program() {
  start_daemon
  local before
  before=$(wc -l <"$PROGRAMS")
  client hostile LANSETTINGS
  assert_match 'refused 28' "$CLIENT_OUT" "the hostile table"
  assert_eq "$before" "$(wc -l <"$PROGRAMS")" "programs run for hostile hosts: $(tail -n 3 "$PROGRAMS")"
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

# The download test from the LAN settings against python3's web server on the LAN host:
# lines of marks and the summary while it measures, then the same file relayed to the
# browser byte for byte.
case_download_test_measures_and_relays_from_the_lan_host() {
  mkdir -p "$IT_TMP/files"
  head -c 65536 /dev/urandom >"$IT_TMP/files/test.bin"
  it_start files --netns "$LAN" --bind "$IT_TMP" -- \
    python3 -m http.server 8000 --bind 10.68.0.2 --directory "$IT_TMP/files"
  it_wait_listening "$LAN" 8000 files
  start_daemon
  client download LANSETTINGS http://10.68.0.2:8000/test.bin "$(sha256sum <"$IT_TMP/files/test.bin" | cut -d' ' -f1)"
  assert_match 'Status: HTTP/1\.[01] 200 OK' "$CLIENT_OUT" "the response's status line"
  assert_match 'relayed 65536 bytes' "$CLIENT_OUT" "the relay"
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
  it_stop files
}

it_cases case_ping_and_traceroute_reach_the_lan_host_line_by_line case_hostile_hosts_run_no_program \
  case_download_test_measures_and_relays_from_the_lan_host
