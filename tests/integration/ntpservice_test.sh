#!/usr/bin/env bash
# The NTP service of a running daemon that serves time on tun0's address:
#   - while tun0 has no address the file leaves "listen on" out (never every address), and
#     once tun0 gets one the daemon applies the service again by itself: the file listens on
#     it and the NTP daemon is restarted;
#   - OpenNTPD on the generated file, unable to set any clock (CAP_SYS_TIME dropped), takes
#     its time from an upstream server in a peer namespace (a stratum 1 stand-in, sntp.py)
#     and answers a LAN host that asks tun0's address through the routing core (as an
#     unsynchronised server: without the capability it never disciplines a clock).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in ntpd python3 setpriv; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)

it_lan_host "$NS" "$LAN" "$STATE" 10.68.0

# seed_config UPSTREAM: time served on tun0, taken from UPSTREAM (the stored configuration of
# an earlier case left out).
seed_config() {
  rm -f "$STATE/etc/config-ng.bin"
  cat >"$STATE/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <LANSETTINGS><IPADDRESS>10.68.0.1/24</IPADDRESS></LANSETTINGS>
  <ROUTERSERVICES><NTP><RUNASSERVER>True</RUNASSERVER><SERVERS><LINE INDEX="0">$1</LINE></SERVERS></NTP></ROUTERSERVICES>
</CONFIGURATION>
XML
}

start_daemon() {
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_tun0_ipv4 "$NS"
}

restarts() {
  grep -c '^INTERFACE=tun0 restart$' "$STATE/ntpd-calls" 2>/dev/null || true
}

case_ntp_is_applied_again_when_tun0_gets_its_address() {
  mkdir -p "$STATE/hooks"
  printf '#!/bin/sh\necho "INTERFACE=$INTERFACE $*" >>/run/sandbox/ntpd-calls\n' >"$STATE/hooks/rc.ntpd"
  chmod 755 "$STATE/hooks/rc.ntpd"
  seed_config 192.0.2.123
  start_daemon
  local tun0=$REPLY
  it_wait_line "$STATE/etc/ntpd.conf" "^listen on ${tun0//./\\.}\$" node
  ntpd -n -f "$STATE/etc/ntpd.conf" >/dev/null 2>&1 || it_fail "ntpd refused $(cat "$STATE/etc/ntpd.conf")"

  # tun0 loses its address; applied now, the file must not listen anywhere.
  local address
  address=$(ip -n "$NS" -4 -o addr show dev tun0 | awk '{ print $4, $5, $6; exit }')
  ip -n "$NS" -4 addr flush dev tun0
  it_cli node "$NS" "SET ROUTERSERVICES.NTP.APPLYSETTINGS True"
  assert_file_eq 'server 192.0.2.123' "$STATE/etc/ntpd.conf"
  local before
  before=$(restarts)
  # The address comes back: the daemon applies the service again of its own.
  # shellcheck disable=SC2086 # "ADDRESS peer PEER"
  ip -n "$NS" addr add $address dev tun0
  it_wait_line "$STATE/etc/ntpd.conf" "^listen on ${tun0//./\\.}\$" node
  assert_file_eq "listen on $tun0
server 192.0.2.123" "$STATE/etc/ntpd.conf"
  it_wait_line "$STATE/ntpd-calls" '^INTERFACE=tun0 restart$' node
  local end=$((SECONDS + IT_TIMEOUT))
  until (($(restarts) > before)); do
    ((SECONDS < end)) || it_fail "the NTP daemon was not restarted for the new address"
    it_sleep 0.1
  done
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

case_openntpd_serves_the_lan_on_tun0_from_an_upstream_in_a_peer_namespace() {
  local up sntp=$IT_SOURCE_DIR/tests/integration/sntp.py
  up=$(it_netns up)
  ip netns add "$up"
  it_veth "$NS" 10.71.0.1 "$up" 10.71.0.2 up0
  it_start upstream --netns "$up" -- python3 "$sntp" serve 10.71.0.2
  rm -f "$STATE/ntpd-calls" "$STATE/hooks/rc.ntpd"
  seed_config 10.71.0.2
  start_daemon
  local tun0=$REPLY
  it_wait_line "$STATE/etc/ntpd.conf" "^listen on ${tun0//./\\.}\$" node
  # The daemon's file as the appliance's init script would start it, but with no right to
  # set a clock (the host's must never move), its privilege separation folder in the
  # sandbox's /run and its drift file in a folder of the test's own mounted privately over
  # /var/lib/openntpd, where the test can read it.
  mkdir -p "$IT_TMP/openntpd/db"
  it_start openntpd --netns "$NS" --bind "$IT_TMP" -- unshare -m --propagation private sh -c '
    mkdir -p /run/openntpd && mount --bind "$1" /var/lib/openntpd &&
      exec setpriv --bounding-set -sys_time --inh-caps -sys_time ntpd -d -f "$2"' \
    sh "$IT_TMP/openntpd" "$STATE/etc/ntpd.conf"
  # It takes its time from the upstream: the peer becomes valid after a few replies.
  it_wait_line "$(it_err openntpd)" '^peer 10\.71\.0\.2 now valid$' openntpd
  # A LAN host asks tun0's address through the routing core and gets a server's answer from
  # that address. Unable to discipline a clock, OpenNTPD never counts itself synchronised,
  # so its answer carries the "unsynchronised" leap indicator (3).
  local end=$((SECONDS + IT_TIMEOUT)) out=""
  until out=$(ip netns exec "$LAN" python3 "$sntp" query "$tun0"); do
    ((SECONDS < end)) || it_fail "no answer from $tun0: $out; openntpd: $(tail -n 20 "$(it_err openntpd)")"
    it_sleep 0.5
  done
  assert_match "^from=${tun0//./\\.} mode=4 " "$out" "the answer to the LAN host"
  it_log "the LAN host's answer: $out"
  it_stop openntpd
  it_stop upstream
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_ntp_is_applied_again_when_tun0_gets_its_address \
  case_openntpd_serves_the_lan_on_tun0_from_an_upstream_in_a_peer_namespace
