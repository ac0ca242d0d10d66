#!/usr/bin/env bash
# The SNMP agent of a node in the two-site topology, read by Debian's snmp
# tools (numeric OIDs only) on the node's tunnel address: off until its
# settings switch it on through the command line, the system group with the
# contact and location set there,
# the interface rows (LAN 1, WAN port 2, the tunnel SNMPID + 999) with a
# 64-bit counter that grows while iperf3 runs through the tunnel, the private
# tunnel and channel rows, v1 and v2c, wrong community and Set refused, the
# traffic counters of the configuration tree against iperf3, the agent and
# `ip -s link` (with a reset), and the channel rows renumbered when a channel
# is deleted.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/twosite.sh"

[[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
[[ -x $IT_BUILD_DIR/tools/corvalin-delayline ]] || it_fail "build corvalin-delayline first"
command -v snmpbulkwalk >/dev/null || it_fail "snmp tools missing (scripts/setup installs them)"

TS_BUILD=$IT_BUILD_DIR
ts_init "$IT_TMP/twosite"
COMMUNITY=it-community-$$
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py

snmp_test_exit() {
  local status=$?
  [[ -z ${IPERF_PID:-} ]] || kill "$IPERF_PID" 2>/dev/null || true
  ts_down
  (exit "$status")
  it_cleanup
}
trap snmp_test_exit EXIT

# The tools' output: "OID = TYPE: value" lines, numeric OIDs.
snmp() {
  local tool=$1
  shift
  ts_netns node "$tool" -On -t 2 -r 2 "$@" 2>&1
}

# The value part of OID in a walk's output.
value_of() {
  awk -v oid=".$1" '$1 == oid { sub(/^[^=]*= [^:]*: ?/, ""); print; exit }' <<<"$2"
}

AGENT=""

# The node's command line on 127.0.0.1:5111 as root; output in CLI_OUT.
node_cli() {
  local password
  password=$(cat "$TS_DIR/node/etc/corvalin-rootpassword")
  CLI_OUT=$(ts_netns node python3 "$CLIENT" "USER root" "PASSWORD $password" "$@" "EXIT" 2>&1)
}

case_agent_is_switched_on_by_its_settings() {
  ts_up || it_fail "topology set-up failed"
  ts_start_daemons || it_fail "daemons did not start"
  AGENT=$(ts_netns node ip -4 -o addr show dev tun0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  [[ -n $AGENT ]] || it_fail "the node has no tun0 address"
  # Off by default: nobody answers, not even to the default community.
  assert_file_match 'Stopping SNMP service' "$TS_DIR/node.out"
  local out
  out=$(ts_netns node snmpget -On -t 1 -r 0 -v2c -c public "$AGENT" 1.3.6.1.2.1.1.1.0 2>&1 || true)
  assert_match 'Timeout' "$out"
  # Texts with control characters or beyond 255 bytes are refused.
  node_cli "SET ROUTERSERVICES.SNMP.CONTACT $(printf 'x%.0s' {1..256})"
  assert_file_match 'SNMP contact refused' "$TS_DIR/node.out"
  node_cli "SET ROUTERSERVICES.SNMP.COMMUNITY $COMMUNITY" "SET ROUTERSERVICES.SNMP.CONTACT ops@example.net" \
    "SET ROUTERSERVICES.SNMP.LOCATION Rack-4" "SET ROUTERSERVICES.SNMP.ENABLED True" \
    "SET ROUTERSERVICES.SNMP.APPLYSETTINGS True"
  assert_match 'Property value set' "$CLI_OUT"
  assert_file_match '\(Re\)starting SNMP service' "$TS_DIR/node.out"
  local end=$((SECONDS + IT_TIMEOUT))
  until out=$(snmp snmpget -v2c -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.2.0 1.3.6.1.2.1.1.4.0 \
    1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.6.0) && [[ $out == *"Corvalin VPN Router"* ]]; do
    ((SECONDS < end)) || it_fail "no answer from $AGENT: $out"
    it_sleep 0.5
  done
  assert_match '\.1\.3\.6\.1\.2\.1\.1\.2\.0 = OID: \.1\.3\.6\.1\.4\.1\.32473'$'\n' "$out"
  assert_match '\.1\.3\.6\.1\.2\.1\.1\.4\.0 = STRING: "ops@example\.net"'$'\n' "$out"
  # sysName: the model name while no router name is set.
  assert_match '\.1\.3\.6\.1\.2\.1\.1\.5\.0 = STRING: "Corvalin [^"]+"'$'\n' "$out"
  assert_match '\.1\.3\.6\.1\.2\.1\.1\.6\.0 = STRING: "Rack-4"$' "$out"
  out=$(snmp snmpget -v1 -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.1.3.0)
  assert_match 'Timeticks: \([0-9]+\)' "$out"
  # The old community is no longer taken.
  out=$(ts_netns node snmpget -On -t 1 -r 0 -v2c -c public "$AGENT" 1.3.6.1.2.1.1.1.0 2>&1 || true)
  [[ $out != *"Corvalin VPN Router"* ]] || it_fail "the default community still answers: $out"
}

case_interface_rows_and_a_growing_tunnel_counter() {
  local end walk before after
  ts_wait_connected || it_fail "channels not connected"
  # The agent refreshes its rows at most once a second, and the tunnel counts
  # as up a little after its channels: wait for the row to say so.
  end=$((SECONDS + IT_TIMEOUT))
  until walk=$(snmp snmpbulkwalk -v2c -c "$COMMUNITY" -Cr25 "$AGENT" 1.3.6.1.2.1.2) &&
    [[ $(value_of 1.3.6.1.2.1.2.2.1.8.1000 "$walk") == 1 ]]; do
    ((SECONDS < end)) || it_fail "ifOperStatus.1000 is not up: $(value_of 1.3.6.1.2.1.2.2.1.8.1000 "$walk")"
    it_sleep 0.5
  done
  assert_eq 3 "$(value_of 1.3.6.1.2.1.2.1.0 "$walk")" "ifNumber"
  assert_eq '"LAN Interface"' "$(value_of 1.3.6.1.2.1.2.2.1.2.1 "$walk")" "ifDescr.1"
  assert_eq '"WAN/VPN Interface"' "$(value_of 1.3.6.1.2.1.2.2.1.2.2 "$walk")" "ifDescr.2"
  assert_eq "\"Tunnel - $TS_TUNNEL\"" "$(value_of 1.3.6.1.2.1.2.2.1.2.1000 "$walk")" "ifDescr.1000"
  walk=$(snmp snmpbulkwalk -v2c -c "$COMMUNITY" -Cr25 "$AGENT" 1.3.6.1.2.1.31.1.1.1.1)
  assert_eq '"eth0"' "$(value_of 1.3.6.1.2.1.31.1.1.1.1.1 "$walk")" "ifName.1"
  assert_eq '"tun0"' "$(value_of 1.3.6.1.2.1.31.1.1.1.1.1000 "$walk")" "ifName.1000"

  ts_netns lanh iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  IPERF_PID=$!
  ts_wait_listening lanh "$IT_TIMEOUT" 5201 || it_fail "iperf3 server did not start"
  before=$(value_of 1.3.6.1.2.1.31.1.1.1.6.1000 "$(snmp snmpget -v2c -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.31.1.1.1.6.1000)")
  ts_netns lann iperf3 -c 192.168.20.2 -p 5201 -R -t 3 >"$IT_TMP/iperf.out" 2>&1 ||
    it_fail "iperf3 through the tunnel failed: $(tail -n 3 "$IT_TMP/iperf.out")"
  wait "$IPERF_PID" 2>/dev/null || true
  IPERF_PID=
  it_sleep 1.1 # the agent refreshes at most once a second
  after=$(value_of 1.3.6.1.2.1.31.1.1.1.6.1000 "$(snmp snmpget -v2c -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.31.1.1.1.6.1000)")
  [[ $before =~ ^[0-9]+$ && $after =~ ^[0-9]+$ ]] || it_fail "ifHCInOctets.1000 unreadable: '$before' '$after'"
  # Three seconds at several Mbit/s: far more than a megabyte.
  ((after - before > 1000000)) || it_fail "ifHCInOctets.1000 grew from $before to $after only"
}

# One value of the node's configuration tree through its command line.
node_show() {
  node_cli "SHOW $1"
  awk 'found { print; exit } /Showing value/ { found = 1 }' <<<"$CLI_OUT"
}

# The node's LAN port as the kernel counts it: "rx_bytes tx_bytes".
node_lan_bytes() {
  ts_netns node ip -j -s link show dev eth0 | jq -r '.[0].stats64 | "\(.rx.bytes) \(.tx.bytes)"'
}

# The tunnel's and the LAN port's traffic counters in the configuration tree
# agree with what iperf3 moved, with the agent and with the kernel, and a
# reset starts the port's counter (and its SNMP octets) at zero again.
case_traffic_counters_agree_with_iperf_the_agent_and_the_kernel() {
  local counter=TUNNELLIST.$TS_TUNNEL.TRAFFICCOUNTER lan=LANSETTINGS.TRAFFICCOUNTER
  local before after moved sent counted agent kernel_rx kernel_tx shown
  before=$(node_show "$counter.INCOMINGBYTES")
  [[ $before =~ ^[0-9]+$ ]] || it_fail "the tunnel's counter is unreadable: $CLI_OUT"
  ts_netns lanh iperf3 -s -1 -p 5202 >/dev/null 2>&1 &
  IPERF_PID=$!
  ts_wait_listening lanh "$IT_TIMEOUT" 5202 || it_fail "iperf3 server did not start"
  ts_netns lann iperf3 -c 192.168.20.2 -p 5202 -R -t 3 -J >"$IT_TMP/counted.json" 2>&1 ||
    it_fail "iperf3 through the tunnel failed: $(head -c 600 "$IT_TMP/counted.json")"
  wait "$IPERF_PID" 2>/dev/null || true
  IPERF_PID=
  moved=$(jq -r '.end.sum_received.bytes | floor' "$IT_TMP/counted.json")
  sent=$(jq -r '(.end.sum_sent.bytes | floor) + (.end.sum_sent.retransmits // 0) * 1500' "$IT_TMP/counted.json")
  [[ $moved =~ ^[0-9]+$ ]] && ((moved > 1000000)) || it_fail "iperf3 moved only '$moved' bytes"
  [[ $sent =~ ^[0-9]+$ ]] || it_fail "iperf3 gave no sent bytes: $(head -c 600 "$IT_TMP/counted.json")"
  after=$(node_show "$counter.INCOMINGBYTES")
  counted=$((after - before))
  # The counter sees whole IP packets: at least what the client received,
  # at most what the server wrote (its last writes may still have been
  # under way when the test ended) with TCP/IP headers (under 4 % at this
  # MSS) and iperf3's control connection.
  ((counted >= moved && counted <= sent + sent / 20 + 100000)) ||
    it_fail "the tunnel counted $counted bytes in; iperf3 received $moved and sent $sent"
  [[ $(node_show "$counter.INCOMINGPACKETS") =~ ^[1-9][0-9]*$ ]] || it_fail "no incoming packets: $CLI_OUT"
  it_sleep 1.1 # the agent refreshes at most once a second
  agent=$(value_of 1.3.6.1.2.1.31.1.1.1.6.1000 "$(snmp snmpget -v2c -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.31.1.1.1.6.1000)")
  [[ $agent =~ ^[0-9]+$ ]] || it_fail "ifHCInOctets.1000 unreadable: '$agent'"
  ((agent >= after && agent - after < 20000)) || it_fail "ifHCInOctets.1000 $agent, the tunnel's counter $after"

  # The LAN port's counter is the kernel's until it is reset: the transfer
  # left the node through eth0.
  shown=$(node_show "$lan.OUTGOINGBYTES")
  read -r kernel_rx kernel_tx <<<"$(node_lan_bytes)"
  [[ $shown =~ ^[0-9]+$ && $kernel_tx =~ ^[0-9]+$ ]] || it_fail "LAN counters unreadable: '$shown' '$kernel_tx'"
  ((shown >= moved)) || it_fail "eth0 sent $shown bytes, iperf3 moved $moved through it"
  ((kernel_tx >= shown && kernel_tx - shown < 20000)) || it_fail "eth0: the counter shows $shown, ip -s link $kernel_tx"
  node_cli "SET $lan.RESETCOUNTERS True"
  assert_match 'Property value set' "$CLI_OUT"
  shown=$(node_show "$lan.OUTGOINGBYTES")
  [[ $shown =~ ^[0-9]+$ ]] && ((shown < 20000)) || it_fail "eth0's counter after the reset: '$shown'"
  it_sleep 1.1
  agent=$(value_of 1.3.6.1.2.1.31.1.1.1.10.1 "$(snmp snmpget -v2c -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.31.1.1.1.10.1)")
  [[ $agent =~ ^[0-9]+$ ]] && ((agent < 20000)) || it_fail "ifHCOutOctets.1 after the reset: '$agent'"
  # The tunnel's totals are its own: the port's reset leaves them.
  shown=$(node_show "$counter.INCOMINGBYTES")
  [[ $shown =~ ^[0-9]+$ ]] && ((shown >= after)) || it_fail "the tunnel's counter went from $after to '$shown'"
}

case_private_rows_of_the_tunnel_and_its_channels() {
  local walk
  walk=$(snmp snmpbulkwalk -v2c -c "$COMMUNITY" -Cr25 "$AGENT" 1.3.6.1.4.1.32473.1)
  assert_eq "\"$TS_TUNNEL\"" "$(value_of 1.3.6.1.4.1.32473.1.5.2.1.2.1 "$walk")" "tunnel name"
  assert_eq 1 "$(value_of 1.3.6.1.4.1.32473.1.5.2.1.4.1 "$walk")" "tunnel connected"
  assert_eq 1 "$(value_of 1.3.6.1.4.1.32473.1.5.1.0 "$walk")" "tunnel count"
  assert_eq 3 "$(value_of 1.3.6.1.4.1.32473.1.6.1.0 "$walk")" "channel count"
  local i
  for i in 0 1 2; do
    assert_eq "\"link$((i + 1))\"" "$(value_of "1.3.6.1.4.1.32473.1.6.2.1.2.10$i" "$walk")" "channel 10$i name"
    assert_eq "10$i" "$(value_of "1.3.6.1.4.1.32473.1.6.2.1.1.10$i" "$walk")" "channel 10$i index"
    assert_eq 1 "$(value_of "1.3.6.1.4.1.32473.1.6.2.1.11.10$i" "$walk")" "channel 10$i tunnel"
    assert_eq 1 "$(value_of "1.3.6.1.4.1.32473.1.6.2.1.4.10$i" "$walk")" "channel 10$i connected"
  done
  [[ -n $(value_of 1.3.6.1.4.1.32473.1.1.2.0 "$walk") ]] || it_fail "no router serial: $walk"
  # The same walk in v1 and with GetNext only reaches the same rows.
  local v1
  v1=$(snmp snmpwalk -v1 -c "$COMMUNITY" "$AGENT" 1.3.6.1.4.1.32473.1.6.2.1.2)
  assert_eq 3 "$(grep -c '^\.1\.3\.6\.1\.4\.1\.32473\.1\.6\.2\.1\.2\.' <<<"$v1")" "v1 channel names"
}

case_wrong_community_and_set_are_refused() {
  local out before after
  before=$(value_of 1.3.6.1.2.1.11.4.0 "$(snmp snmpget -v2c -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.11.4.0)")
  # A wrong community is met with silence, as from a host without an agent.
  out=$(ts_netns node snmpget -On -t 1 -r 0 -v2c -c wrong "$AGENT" 1.3.6.1.2.1.1.5.0 2>&1 || true)
  assert_match 'Timeout' "$out"
  out=$(ts_netns node snmpget -On -t 1 -r 0 -v1 -c wrong "$AGENT" 1.3.6.1.2.1.1.5.0 2>&1 || true)
  assert_match 'Timeout' "$out"
  after=$(value_of 1.3.6.1.2.1.11.4.0 "$(snmp snmpget -v2c -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.11.4.0)")
  assert_eq "$((before + 2))" "$after" "snmpInBadCommunityNames counts both"
  assert_file_match "SNMP request with a wrong community from" "$TS_DIR/node.out"
  out=$(snmp snmpset -v2c -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.1.5.0 s changed || true)
  assert_match 'noAccess' "$out"
  out=$(snmp snmpset -v1 -c "$COMMUNITY" "$AGENT" 1.3.6.1.2.1.1.5.0 s changed || true)
  assert_match 'noSuchName' "$out"
}

case_a_deleted_channel_renumbers_the_rows_behind_it() {
  local password out walk end
  password=$(cat "$TS_DIR/node/etc/corvalin-rootpassword")
  out=$(ts_netns node python3 "$CLIENT" "USER root" "PASSWORD $password" \
    "SET TUNNELLIST.$TS_TUNNEL.TUNNELCHANNELLIST.LINK1.ENABLED False" "EXIT" 2>&1)
  assert_match 'Property value set' "$out"
  end=$((SECONDS + IT_TIMEOUT))
  # The deletion is refused while the channel is still connected, and the
  # client ends its session at a refusal: the list is asked on its own.
  until ts_netns node python3 "$CLIENT" "USER root" "PASSWORD $password" \
    "EXECUTE TUNNELLIST.$TS_TUNNEL.TUNNELCHANNELLIST.DELETEITEM link1" "EXIT" >/dev/null 2>&1 || true
    out=$(ts_netns node python3 "$CLIENT" "USER root" "PASSWORD $password" \
      "LIST TUNNELLIST.$TS_TUNNEL.TUNNELCHANNELLIST" "EXIT" 2>&1) && [[ ${out,,} == *link2* && ${out,,} != *link1* ]]; do
    ((SECONDS < end)) || it_fail "link1 was not deleted: $out"
    it_sleep 1
  done
  it_sleep 1.1
  walk=$(snmp snmpbulkwalk -v2c -c "$COMMUNITY" -Cr25 "$AGENT" 1.3.6.1.4.1.32473.1.6)
  assert_eq 2 "$(value_of 1.3.6.1.4.1.32473.1.6.1.0 "$walk")" "channel count after the deletion"
  assert_eq '"link2"' "$(value_of 1.3.6.1.4.1.32473.1.6.2.1.2.100 "$walk")" "row 100"
  assert_eq '"link3"' "$(value_of 1.3.6.1.4.1.32473.1.6.2.1.2.101 "$walk")" "row 101"
  assert_eq 101 "$(value_of 1.3.6.1.4.1.32473.1.6.2.1.1.101 "$walk")" "row 101's index"
  ! grep -q '\.1\.6\.2\.1\.[0-9]*\.102 ' <<<"$walk" || it_fail "row 102 remains: $walk"
}

it_cases case_agent_is_switched_on_by_its_settings case_interface_rows_and_a_growing_tunnel_counter \
  case_traffic_counters_agree_with_iperf_the_agent_and_the_kernel case_private_rows_of_the_tunnel_and_its_channels case_wrong_community_and_set_are_refused \
  case_a_deleted_channel_renumbers_the_rows_behind_it
