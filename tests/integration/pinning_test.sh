#!/usr/bin/env bash
# A node that pinned its hub's certificate by hand (the fingerprint the hub shows as the
# tunnel list's OWNFINGERPRINT and in its start line) meets a man in the middle on its
# first contact: a TLS server whose certificate names the maker, relaying to the real
# hub. The node stops before the dialogue, so the man in the middle never gets the proof
# of the tunnel password; pointed at the hub itself, the node connects as before, and
# the hub answers HUBIP with its LAN settings' address.
#
#   node 10.77.0.2 --+-- br0 (namespace mid, relay 10.77.0.3:443) --+-- hub 10.77.0.1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
RELAY=$IT_SOURCE_DIR/tests/integration/tlsrelay.py

HUB_NS=$(it_netns hub)
NODE_NS=$(it_netns node)
MID_NS=$(it_netns mid)
PASSWORD=tunnel-pinning-secret

make_links() {
  local ns
  for ns in "$HUB_NS" "$NODE_NS" "$MID_NS"; do ip netns add "$ns"; done
  ip -n "$MID_NS" link add br0 type bridge
  ip -n "$MID_NS" addr add 10.77.0.3/24 dev br0
  for ns in "$HUB_NS" "$NODE_NS"; do
    ip -n "$ns" link add eth1 type veth peer name "p-${ns: -3}" netns "$MID_NS"
    ip -n "$MID_NS" link set "p-${ns: -3}" master br0 up
    ip -n "$ns" link set lo up
  done
  ip -n "$HUB_NS" addr add 10.77.0.1/24 dev eth1
  ip -n "$NODE_NS" addr add 10.77.0.2/24 dev eth1
  ip -n "$HUB_NS" link set eth1 up
  ip -n "$NODE_NS" link set eth1 up
  ip -n "$MID_NS" link set lo up
  ip -n "$MID_NS" link set br0 up
}

# NAME SERIAL WAN-ADDRESS TUNNEL-XML [LAN-XML]: identity, configuration, the daemon.
prepare_device() {
  local name=$1 serial=$2 wan=$3 tunnel=$4 lan=${5:-} s
  s=$(it_state "$name")
  mkdir -p "$s/etc"
  echo "$serial" >"$s/etc/corvalin-serial"
  echo "key-of-$name" >"$s/etc/corvalin-authkey"
  cat >"$s/etc/config-ng.xml" <<XML
<CONFIGURATION>
  $lan
  <WANSETTINGS><IPADDRESS>$wan</IPADDRESS><NETMASK>255.255.255.0</NETMASK></WANSETTINGS>
  <TUNNELLIST><OBJECT__0>
$tunnel
  </OBJECT__0></TUNNELLIST>
</CONFIGURATION>
XML
  it_install_daemon "$name"
}

# Runs the command-line client as root in NAME's namespace; its replies in CLI_OUT.
cli() {
  local name=$1 ns=$2 password
  shift 2
  password=$(it_read "$name" etc/corvalin-rootpassword)
  it_run "cli-$name" --netns "$ns" -- python3 "$CLIENT" "USER root" "PASSWORD $password" "$@" EXIT
  assert_eq 0 "$REPLY" "the client's status; stderr: $(cat "$(it_err "cli-$name")")"
  CLI_OUT=$(cat "$(it_out "cli-$name")")
}

case_pinned_node_gives_a_man_in_the_middle_nothing() {
  local host=$IT_TMP/host-before fingerprint started
  it_host_snapshot "$host"
  make_links
  prepare_device hub 01-10020-11-00001 10.77.0.1 "    <TUNNELNAME>site</TUNNELNAME><PASSWORD>$PASSWORD</PASSWORD>
    <ENABLED>True</ENABLED><MASTER>True</MASTER>
    <TUNNELCHANNELLIST><OBJECT__0><CHANNELNAME>wan1</CHANNELNAME><ENABLED>True</ENABLED></OBJECT__0></TUNNELCHANNELLIST>" \
    "<LANSETTINGS><IPADDRESS>192.168.77.1</IPADDRESS><NETMASK>255.255.255.0</NETMASK></LANSETTINGS>"
  it_start hub --netns "$HUB_NS" -- "$REPLY" /DEBUG
  it_wait_output hub 'Bound CLI listener socket to 127\.0\.0\.1:5111$'

  # What the hub presents, as an administrator reads it there.
  cli hub "$HUB_NS" "LIST TUNNELLIST"
  fingerprint=$(sed -nE 's/^OWNFINGERPRINT .* ([0-9a-f]{40})$/\1/p' <<<"$CLI_OUT")
  [[ -n $fingerprint ]] || it_fail "no OWNFINGERPRINT in the tunnel list: $CLI_OUT"
  started=$(sed -nE 's/.*Current VPN SSL certificate has fingerprint ([0-9a-f]*)$/\1/p' "$(it_out hub)" | tail -n 1)
  assert_eq "$fingerprint" "$started" "the start line's fingerprint"

  # The man in the middle shows a certificate that names the maker.
  local mid
  mid=$(it_state relay)
  mkdir -p "$mid"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=Corvalin/OU=Support/CN=vpn.corvalin.example" \
    -keyout "$mid/key.pem" -out "$mid/cert.pem" 2>/dev/null
  openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe2048 -out "$mid/dh.pem" 2>/dev/null
  it_start relay --netns "$MID_NS" -- python3 "$RELAY" --listen 10.77.0.3:443 --target 10.77.0.1:443 \
    --cert /run/sandbox/cert.pem --key /run/sandbox/key.pem --dh /run/sandbox/dh.pem --log /run/sandbox/lines
  it_wait_output relay '^listening$'

  # First contact of a node that pinned the hub by hand, through the relay.
  prepare_device node 01-10020-22-00002 10.77.0.2 "    <TUNNELNAME>site</TUNNELNAME><HOSTNAME>10.77.0.3</HOSTNAME>
    <PASSWORD>$PASSWORD</PASSWORD><ENABLED>True</ENABLED><MASTER>False</MASTER>
    <REMOTEFINGERPRINT>$fingerprint</REMOTEFINGERPRINT>
    <TUNNELCHANNELLIST><OBJECT__0><CHANNELNAME>wan1</CHANNELNAME><ENABLED>True</ENABLED></OBJECT__0></TUNNELCHANNELLIST>"
  it_start node --netns "$NODE_NS" -- "$REPLY" /DEBUG
  it_wait_output node "\[VPN\] \[site\] \[wan1\] We are expecting the remote fingerprint to be $fingerprint but it actually is [0-9a-f]{40}$" 90
  it_wait_output node '\[VPN\] \[site\] \[wan1\] Aborting connection due to potential security breach!$' 10
  it_wait_output node 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  # Not a line of the dialogue reached the relay, let alone AUTHENTICATE.
  assert_eq "" "$(cat "$(it_state relay)/lines" 2>/dev/null)" "what the node told the man in the middle"
  ! grep -q "Handshake completed" "$(it_out node)" || it_fail "the node completed a handshake through the relay"

  # Pointed at the hub itself, the node connects with the pin it has.
  cli node "$NODE_NS" "SET TUNNELLIST.SITE.HOSTNAME 10.77.0.1"
  assert_match "OK 0 lines following; Property value set" "$CLI_OUT" "the node's change of its hub"
  it_wait_output node "\[VPN\] \[site\] \[wan1\] Remote fingerprint $fingerprint is matching our stored fingerprint\. Everything is fine\.$" 90
  it_wait_output node '\[VPN\] \[site\] \[wan1\] Handshake completed, switching to data mode$' 30
  it_wait_output node '\[VPN\] \[site\] \[wan1\] Hub has reported its LAN IP to be 192\.168\.77\.1$' 10
  assert_eq "" "$(cat "$(it_state relay)/lines" 2>/dev/null)" "what reached the relay afterwards"

  it_stop node
  assert_eq 0 "$REPLY"
  it_stop hub
  assert_eq 0 "$REPLY"
  it_stop relay 5 || true
  it_assert_host_unchanged "$host"
}

it_cases case_pinned_node_gives_a_man_in_the_middle_nothing
