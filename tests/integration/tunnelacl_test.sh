#!/usr/bin/env bash
# Who reaches an appliance's own services through a tunnel, in the two-site topology. The
# node's LAN host has two addresses and speaks to the hub's LAN address (every appliance
# gives tun0 the same address, so the hub's LAN address is the one a node's side can name);
# the hub's routing core takes the tunnel's packets for its services and asks their access
# lists with "from the VPN". For the web administration (HTTPS) and a UDP service (the SNMP
# agent), in turn:
#   - a fresh device's lists answer both tunnel sources;
#   - a deny entry for one source from the LAN only leaves it served through the tunnel;
#     the same entry turned to the VPN side silences it (a warning names it, "coming in from
#     the VPN") while the other source is served;
#   - with the default allow entry no longer for the VPN, the tunnel's sources get nothing
#     while the hub's own LAN host is served; an allow entry for the node's LAN network from
#     the VPN lets the other source in again, and the denied one stays out;
#   - the lists re-applied again and again while the denied source keeps asking: it never
#     gets an answer (the new lists replace the old in one step), and the admitted source is
#     served after.
# Then a quiet host in a VLAN behind the hub (no eth0.N there: the hub asks for it by a tagged
# ARP request) answers a ping from the node's LAN host, whose tunnel knows no VLAN: once through a
# tunnel of segment 0 with "All VLANs may talk to Seg0 tunnels" on, once with the switch off and
# the hub's tunnel in the VLAN's segment. Either way the answer crosses the tunnel untagged.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/twosite.sh"

[[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
[[ -x $IT_BUILD_DIR/tools/corvalin-delayline ]] || it_fail "build corvalin-delayline first"
for tool in curl python3 snmpget ping; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done

TS_BUILD=$IT_BUILD_DIR
ts_init "$IT_TMP/twosite"
HUB_LAN=192.168.20.1
HUB_LAN_HOST=192.168.20.2
ALLOWED=192.168.10.2
REFUSED=192.168.10.3
COMMUNITY=acltest
PROBES_PID=
QUIET_PID=

tunnelacl_test_exit() {
  local status=$?
  ts_kill_wait $PROBES_PID $QUIET_PID
  ts_down
  (exit "$status")
  it_cleanup
}
trap tunnelacl_test_exit EXIT

# web SIDE SOURCE: "served" when SOURCE on SIDE's LAN host (lann: the node's, lanh: the hub's)
# gets any HTTP status from the hub's admin port, else "silent".
web() {
  local code
  code=$(ts_netns "$1" curl -sk -o /dev/null -w '%{http_code}' --connect-timeout 3 --max-time 5 \
    --interface "$2" "https://$HUB_LAN/" 2>/dev/null || true)
  [[ $code != 000 && -n $code ]] && echo served || echo silent
}

# snmp SIDE SOURCE: the same for the hub's SNMP agent (one try of 2 s).
snmp() {
  local out
  out=$(ts_netns "$1" snmpget -On -t 2 -r 0 -v2c -c "$COMMUNITY" --clientaddr="$2" "$HUB_LAN" \
    1.3.6.1.2.1.1.5.0 2>&1 || true)
  [[ $out == *'.1.3.6.1.2.1.1.5.0 = STRING'* ]] && echo served || echo silent
}

# expect PROBE SIDE SOURCE WANT: until PROBE gives WANT ("served" may need a few tries while a
# service re-binds after an apply or the tunnel's first packets find their way); "silent" is
# asked once more after a wait, so a late answer counts.
expect() {
  local probe=$1 side=$2 source=$3 want=$4 end=$((SECONDS + IT_TIMEOUT)) got
  if [[ $want == silent ]]; then
    got=$("$probe" "$side" "$source")
    assert_eq silent "$got" "$probe from $source on $side"
    return
  fi
  until got=$("$probe" "$side" "$source") && [[ $got == served ]]; do
    ((SECONDS < end)) || it_fail "$probe from $source on $side: $got"
    it_sleep 0.5
  done
}

hub_cli() {
  ts_cli hub "$@" || it_fail "the hub's command line failed: $CLI_OUT"
  [[ $CLI_OUT != *ERROR* ]] || it_fail "the hub's command line refused: $CLI_OUT"
}

# The blocked lines for SOURCE on the hub's log so far.
refusals() {
  grep -cF "[ACL] Blocked unauthorized attempt to access $1 by IP $2, coming in from the VPN" \
    "$TS_DIR/hub.out" || true
}

wait_refusal() {
  local end=$((SECONDS + IT_TIMEOUT))
  until (($(refusals "$1" "$2") > 0)); do
    ((SECONDS < end)) || it_fail "no warning for $2 coming in from the VPN to $1"
    it_sleep 0.2
  done
}

case_topology_is_up() {
  ts_up || it_fail "topology set-up failed"
  ts_netns lann ip addr add "$REFUSED/24" dev eth0
  ts_start_daemons || it_fail "daemons did not start"
  ts_wait_connected || it_fail "channels not connected"
  hub_cli "SET ROUTERSERVICES.SNMP.COMMUNITY $COMMUNITY" "SET ROUTERSERVICES.SNMP.ENABLED True" \
    "SET ROUTERSERVICES.SNMP.APPLYSETTINGS True"
}

# tunnel_side_lists PROBE NAME LISTS APPLY: the steps of the head comment for the service
# whose lists are at LISTS (its warnings name it NAME), applied by setting APPLY.
tunnel_side_lists() {
  local probe=$1 name=$2 lists=$3 apply=$4
  # A fresh device answers both sources from the tunnel.
  expect "$probe" lann "$ALLOWED" served
  expect "$probe" lann "$REFUSED" served

  # A deny entry for the LAN side does not reach the tunnel's side.
  hub_cli "EXECUTE $lists.DENYACL.ADDITEM refused" "SET $lists.DENYACL.REFUSED.NETWORK $REFUSED/32" \
    "SET $lists.DENYACL.REFUSED.FROMLAN True" "SET $lists.DENYACL.REFUSED.FROMVPN False" \
    "SET $lists.WARNONUNAUTHORIZEDACCESS True" "SET $apply True"
  expect "$probe" lann "$REFUSED" served

  # Turned to the VPN side, it silences that source alone.
  hub_cli "SET $lists.DENYACL.REFUSED.FROMLAN False" "SET $lists.DENYACL.REFUSED.FROMVPN True" "SET $apply True"
  expect "$probe" lann "$ALLOWED" served
  expect "$probe" lann "$REFUSED" silent
  wait_refusal "$name" "$REFUSED"
  (($(refusals "$name" "$ALLOWED") == 0)) || it_fail "the admitted $ALLOWED was warned about"

  # The default allow entry for the LAN only: nobody from the tunnel, the hub's LAN served.
  hub_cli "SET $lists.ALLOWACL.ITEMS[0].FROMVPN False" "SET $apply True"
  expect "$probe" lanh "$HUB_LAN_HOST" served
  expect "$probe" lann "$ALLOWED" silent
  wait_refusal "$name" "$ALLOWED"

  # The node's LAN network allowed from the VPN: the denied source stays out.
  hub_cli "EXECUTE $lists.ALLOWACL.ADDITEM nodelan" "SET $lists.ALLOWACL.NODELAN.NETWORK 192.168.10.0/24" \
    "SET $lists.ALLOWACL.NODELAN.FROMLAN False" "SET $lists.ALLOWACL.NODELAN.FROMVPN True" "SET $apply True"
  expect "$probe" lann "$ALLOWED" served
  expect "$probe" lann "$REFUSED" silent

  # Re-applied 100 times while the denied source asks over and over, three probes at a time:
  # it is never answered.
  local mark i probers=() applies=()
  mark=$(refusals "$name" "$REFUSED")
  : >"$IT_TMP/$probe-probes"
  for i in 1 2 3; do
    (
      while :; do "$probe" lann "$REFUSED"; done >>"$IT_TMP/$probe-probes"
    ) &
    probers+=($!)
  done
  PROBES_PID=${probers[*]}
  for ((i = 0; i < 20; i++)); do applies+=("SET $apply True"); done
  for i in 1 2 3 4 5; do hub_cli "${applies[@]}"; done
  # The last apply is followed by at least one whole probe.
  local count end=$((SECONDS + IT_TIMEOUT))
  count=$(wc -l <"$IT_TMP/$probe-probes")
  until (($(wc -l <"$IT_TMP/$probe-probes") >= count + 1)); do
    ((SECONDS < end)) || it_fail "the denied source's probes stopped"
    it_sleep 0.2
  done
  ts_kill_wait "${probers[@]}"
  PROBES_PID=
  ! grep -q served "$IT_TMP/$probe-probes" ||
    it_fail "$REFUSED was answered while the lists were re-applied: $(sort "$IT_TMP/$probe-probes" | uniq -c)"
  it_log "$probe: $(wc -l <"$IT_TMP/$probe-probes") probes of the denied source during 100 applies, none answered"
  (($(refusals "$name" "$REFUSED") >= mark)) || it_fail "refusals went missing"
  expect "$probe" lann "$ALLOWED" served
}

case_the_admin_port_from_the_tunnel() {
  tunnel_side_lists web "Helmboard HTTPS" ROUTERSERVICES.HELMBOARD.HTTPSACLS ROUTERSERVICES.HELMBOARD.APPLYSETTINGS
}

case_a_udp_service_from_the_tunnel() {
  tunnel_side_lists snmp SNMP ROUTERSERVICES.SNMP.ACLS ROUTERSERVICES.SNMP.APPLYSETTINGS
}

QUIET=10.69.0.2

# The hub's alias in VLAN 5, which has no eth0.5 on this kernel.
hub_alias_in_vlan5() {
  hub_cli "EXECUTE ROUTING.VLANS.ADDITEM 5" "EXECUTE LANSETTINGS.LANALIASES.ADDITEM v5" \
    "SET LANSETTINGS.LANALIASES.V5.IPADDRESS 10.69.0.1/24" "SET LANSETTINGS.LANALIASES.V5.VLANID 5" \
    "SET LANSETTINGS.APPLYSETTINGS True"
  ts_wait_line "$TS_DIR/hub.out" 'Sending gratuitous ARP announcing 10\.69\.0\.1 alias in VLAN 5$' hub \
    "$IT_TIMEOUT" || it_fail "the hub's alias in VLAN 5 was not announced"
}

# ping_quiet_host: a host in VLAN 5 on the hub's LAN that only answers ARP and pings is reached
# by the node's LAN host; the node never drops the answer for its VLAN.
ping_quiet_host() {
  local dropped
  dropped=$(grep -c "which is not configured for this tunnel" "$TS_DIR/node.out" || true)
  ts_netns lanh python3 "$IT_SOURCE_DIR/tests/integration/vlanhost.py" eth0 5 "$QUIET/24" 10.69.0.1 \
    serve $((IT_TIMEOUT + 30)) >"$IT_TMP/quiet.out" 2>&1 &
  QUIET_PID=$!
  local end=$((SECONDS + IT_TIMEOUT))
  until ts_netns lann ping -n -c 1 -W 2 -I "$ALLOWED" "$QUIET" >"$IT_TMP/ping.out" 2>&1; do
    ((SECONDS < end)) || it_fail "the quiet host in VLAN 5 behind the hub was never reached: $(cat "$IT_TMP/ping.out")"
    kill -0 "$QUIET_PID" 2>/dev/null || it_fail "the quiet host ended: $(cat "$IT_TMP/quiet.out")"
  done
  ts_kill_wait "$QUIET_PID"
  QUIET_PID=
  assert_eq "$dropped" "$(grep -c "which is not configured for this tunnel" "$TS_DIR/node.out" || true)" \
    "the node's drops of packets on a VLAN its tunnel does not carry"
}

# The hub's tunnel to the node has segment 0: by default no VLAN may use it, and with "All
# VLANs may talk to Seg0 tunnels" the echo request enters VLAN 5 and the answer goes back.
case_a_quiet_vlan_host_through_a_segment_0_tunnel() {
  hub_alias_in_vlan5
  hub_cli "SET LANSETTINGS.ALLVLANSMAYTALKTOSEG0TUNNELS True" "SET LANSETTINGS.APPLYSETTINGS True"
  ping_quiet_host
}

# The switch off, the hub's tunnel in VLAN 5's segment (its segmentation ID, taken when the
# tunnel starts again): the node's tunnel still knows no segment and gets the answers untagged.
case_a_quiet_vlan_host_through_the_vlans_segment() {
  local dropped
  dropped=$(grep -c "\\[$TS_TUNNEL\\] Dropping tunnel channel, tunnel now has no channels left" "$TS_DIR/hub.out" || true)
  hub_cli "SET LANSETTINGS.ALLVLANSMAYTALKTOSEG0TUNNELS False" "SET LANSETTINGS.APPLYSETTINGS True" \
    "SET TUNNELLIST.$TS_TUNNEL.TUNNELSEGMENTATIONID 5" "SET TUNNELLIST.$TS_TUNNEL.ENABLED False"
  # The switch takes effect a little later, on the hub's own threads: enabled again before that, the
  # tunnel would never have gone down (a busy machine ran both commands within milliseconds).
  local end=$((SECONDS + IT_TIMEOUT))
  until (($(grep -c "\\[$TS_TUNNEL\\] Dropping tunnel channel, tunnel now has no channels left" \
    "$TS_DIR/hub.out" || true) > dropped)); do
    ((SECONDS < end)) || it_fail "the disabled tunnel was never taken down"
    sleep 0.2
  done
  hub_cli "SET TUNNELLIST.$TS_TUNNEL.ENABLED True"
  ts_wait_line "$TS_DIR/hub.out" "\\[$TS_TUNNEL\\] Segmentation ID 5$" hub "$IT_TIMEOUT" ||
    it_fail "the tunnel did not take its segmentation ID"
  ping_quiet_host
}

it_cases case_topology_is_up case_the_admin_port_from_the_tunnel case_a_udp_service_from_the_tunnel \
  case_a_quiet_vlan_host_through_a_segment_0_tunnel case_a_quiet_vlan_host_through_the_vlans_segment
