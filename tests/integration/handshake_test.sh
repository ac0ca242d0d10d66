#!/usr/bin/env bash
# Channel handshakes between two daemons: a hub and a node, each in a network namespace
# of its own, joined by a veth pair as their WAN port eth1 and configured through their
# XML configuration. The node's channel connects, both sides log the completed
# handshake and switch it to data mode. Then openssl s_client sessions speak the line
# protocol to the hub themselves and check its replies. The host's links stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"

HUB_NS=$(it_netns hub)
NODE_NS=$(it_netns node)
HUB_IP=10.77.0.1
NODE_IP=10.77.0.2
HUB_SERIAL=01-10020-11-00001
NODE_SERIAL=01-10020-22-00002
PASSWORD=tunnel-handshake-secret

# A device: its identity files and its configuration, the daemon installed in its folder.
# The WAN settings hold the address eth1 already has: the daemon brings its WAN port up
# with them and would clear an address they do not name.
prepare_device() {
  local name=$1 serial=$2 tunnel_xml=$3 s wan_ip=$HUB_IP
  [[ $name == hub ]] || wan_ip=$NODE_IP
  s=$(it_state "$name")
  mkdir -p "$s/etc"
  echo "$serial" >"$s/etc/corvalin-serial"
  echo "key-of-$name" >"$s/etc/corvalin-authkey"
  cat >"$s/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <WANSETTINGS><IPADDRESS>$wan_ip</IPADDRESS><NETMASK>255.255.255.0</NETMASK></WANSETTINGS>
  <TUNNELLIST>
    <OBJECT__0>
$tunnel_xml
    </OBJECT__0>
  </TUNNELLIST>
</CONFIGURATION>
XML
  it_install_daemon "$name"
}

HUB_TUNNEL="      <TUNNELNAME>site</TUNNELNAME>
      <PASSWORD>$PASSWORD</PASSWORD>
      <ENABLED>True</ENABLED>
      <MASTER>True</MASTER>
      <TUNNELCHANNELLIST>
        <OBJECT__0>
          <CHANNELNAME>wan1</CHANNELNAME>
          <ENABLED>True</ENABLED>
        </OBJECT__0>
      </TUNNELCHANNELLIST>"

NODE_TUNNEL="      <TUNNELNAME>site</TUNNELNAME>
      <HOSTNAME>$HUB_IP</HOSTNAME>
      <PASSWORD>$PASSWORD</PASSWORD>
      <ENABLED>True</ENABLED>
      <MASTER>False</MASTER>
      <TUNNELCHANNELLIST>
        <OBJECT__0>
          <CHANNELNAME>wan1</CHANNELNAME>
          <ENABLED>True</ENABLED>
        </OBJECT__0>
      </TUNNELCHANNELLIST>"

# An s_client session from the node's namespace to the hub's tunnel port, driven line by
# line: say LINE sends, expect TEXT reads the next line and compares it.
open_session() {
  # Each session gets its own sandbox state: a sandbox still ending holds its folder's lock,
  # and a second one on the same folder would refuse to start.
  SESSIONS=$((${SESSIONS:-0} + 1))
  coproc SESSION { "$IT_SANDBOX" --state "$IT_TMP/sclient-state-$SESSIONS" --netns "$NODE_NS" -- openssl s_client -quiet -crlf -connect "$HUB_IP:443" 2>/dev/null || true; }
}
say() {
  printf '%s\n' "$1" >&"${SESSION[1]}"
}
next_line() {
  IFS= read -r -t 20 REPLY <&"${SESSION[0]}" || it_fail "no reply from the hub"
  REPLY=${REPLY%$'\r'}
}
expect() {
  next_line
  assert_eq "$1" "$REPLY" "the hub's reply"
}
# The client may still hold a connection the hub keeps (data mode): it is stopped.
close_session() {
  local pid=$SESSION_PID
  # The sandbox first (it hands the signal on to s_client), then its subshell: killing the
  # subshell alone leaves the session open behind it.
  pkill -TERM -P "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

case_channel_completes_the_handshake_on_both_sides() {
  local host
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_link_pair "$HUB_NS" "$HUB_IP" "$NODE_NS" "$NODE_IP"
  prepare_device hub "$HUB_SERIAL" "$HUB_TUNNEL"
  it_start hub --netns "$HUB_NS" -- "$REPLY" /DEBUG
  prepare_device node "$NODE_SERIAL" "$NODE_TUNNEL"
  it_start node --netns "$NODE_NS" -- "$REPLY" /DEBUG
  it_wait_output hub 'Init done, System ready for requests\.$'

  it_wait_output node '\[VPN\] \[site\] \[wan1\] Handshake completed, switching to data mode$' 90
  it_wait_output hub '\[VPN\] \[site\] \[wan1\] Handshake completed, switching to data mode$' 30
  local side
  for side in hub node; do
    it_wait_output "$side" '\[VPN\] \[site\] \[wan1\] Channel security level: Encrypted using TLS' 10
    it_wait_output "$side" '\[VPN\] \[site\] \[wan1\] TCP Congestion control chosen for this channel: [a-z0-9_]+$' 10
    ! grep -q "$PASSWORD" "$(it_out "$side")" || it_fail "the tunnel password was logged by the $side"
  done
  assert_file_match "Remote router has reported serial $NODE_SERIAL" "$(it_out hub)"
  assert_file_match "\[VPN\] \[site\] \[wan1\] We have reported our serial $NODE_SERIAL, remote has reported its serial $HUB_SERIAL" "$(it_out node)"
  assert_file_match 'We are storing the current remote fingerprint [0-9a-f]{40} ' "$(it_out node)"
  assert_file_match '\[VPN\] \[site\] \[wan1\] Negotiated a TLS record size of 64KB' "$(it_out node)"

  hub_sessions

  it_stop node
  assert_eq 0 "$REPLY"
  it_stop hub
  assert_eq 0 "$REPLY"
  it_assert_host_unchanged "$host"
}

# A session that presents the node's serial and selects the tunnel.
open_node_session() {
  open_session
  say "VERSION 6"
  expect "+OK Protocol version 6 chosen"
  say "SERIAL $NODE_SERIAL"
  expect "+OK 1 line following"
  expect "$HUB_SERIAL"
  say "TUNNEL site"
  expect "+OK Tunnel chosen"
}

# The hub's replies to a client of another device while the node's channel is in use, to
# one that does not know the password, then to one that does.
hub_sessions() {
  local challenge
  # The channel in use: the tunnel counts it as connected at the supervision's next run.
  it_wait_output hub '\[VPN\] \[site\] \[wan1\] Status changed to Connected$' 30
  sleep 1.5
  open_session
  say "VERSION 6"
  expect "+OK Protocol version 6 chosen"
  say "version 9"
  expect "-ERROR Unsupported protocol version requested"
  say "SERIAL 01-10020-33-00003"
  expect "+OK 1 line following"
  expect "$HUB_SERIAL"
  say "TUNNEL nosuch"
  expect "-ERROR Tunnel does not exist"
  say "CHANNEL wan1"
  expect "-ERROR You are not authenticated"
  say "TUNNEL site"
  expect "-ERROR A channel of this tunnel is already connected to a different VPN Node"
  close_session

  open_node_session
  say "AUTHENTICATE 00"
  expect "-ERROR Unsupported authentication type"
  say "CHALLENGE HMAC-SHA1"
  expect "+OK 1 line following"
  next_line
  assert_match "^[A-Za-z0-9_-]{24}\.[0-9]{14}@$HUB_SERIAL\$" "$REPLY" "the challenge"
  say "AUTHENTICATE 0000000000000000000000000000000000000000"
  expect "-ERROR Wrong password"
  say "MAXCRYPTOMODE 64"
  expect "-ERROR You are not authenticated"
  say "RESUME"
  expect "-ERROR No authenticated session available, please re-authenticate"
  say "NONSENSE"
  expect "-ERROR Unknown command"
  say "GET / HTTP/1.1"
  expect "HTTP/1.0 403 Forbidden"
  close_session
  assert_file_match '127\.0\.0\.1|10\.77\.0\.2: Wrong password; Authentication not passed' "$(it_out hub)"

  # The node's own serial: the tunnel's known peer.
  open_node_session
  say "CHALLENGE HMAC-SHA1"
  expect "+OK 1 line following"
  next_line
  challenge=$REPLY
  say "AUTHENTICATE $(printf '%s' "$challenge" | openssl dgst -sha1 -hmac "$PASSWORD" | sed 's/^.*= //')"
  expect "+OK You are now authenticated"
  say "CHANNEL wan1"
  expect "-ERROR Channel already is connected"
  say "CHANNEL lte2"
  expect "+OK New Channel created and selected"
  say "MAXCRYPTOMODE 16"
  expect "+OK 1 line following"
  expect "Unsupported"
  say "MAXCRYPTOMODE 0"
  expect "+OK 1 line following"
  expect "0"
  say "HUBIP"
  next_line
  assert_match '^\+OK [01] line' "$REPLY" "the hub's LAN address reply"
  [[ $REPLY == "+OK 1 line following" ]] && next_line
  say "FIRMWARE 1.0/2026-01-01"
  expect "+OK 1 line following"
  next_line
  say "MTU 1400"
  expect "+OK 1 line following"
  expect "1500"
  say "MTU 70000"
  expect "-ERROR Invalid MTU requested"
  say "DATA"
  expect "+OK Switching to data mode"
  close_session
  it_wait_output hub '\[VPN\] \[site\] \[lte2\] Handshake completed, switching to data mode$' 10
  it_wait_output hub '\[VPN\] \[site\] \[lte2\] Channel security level: Unencrypted$' 10
}

it_cases case_channel_completes_the_handshake_on_both_sides
