#!/usr/bin/env bash
# Who reaches the appliance's own services, from a host on the LAN port of a single daemon
# with two addresses (its traffic to tun0's address goes through the routing core, which
# checks each service's lists at the first packet):
#   - the HTTPS listener presents the certificate the web administration settings made
#     for the LAN address (openssl s_client; the same certificate the command line shows);
#   - a fresh device lets both LAN sources reach HTTP and HTTPS; once a deny entry for one
#     of them is applied over the command line, that source gets no reply on either port
#     (and a warning naming it is logged) while the other is served as before;
#   - the SSH command line on port 22 (fresh device: VPN side only): nobody on the LAN gets
#     an answer; after an allow entry for one source, that source logs in with OpenSSH's
#     client and the other still gets no answer, with a warning naming it;
#   - a UDP service (the SNMP agent on port 161): both sources get answers under the default
#     list, a deny entry silences one of them (warning named) while the other is answered;
#   - VLANs (tagged frames from vlanhost.py, this kernel has no 802.1Q devices): one LAN source
#     address on VLAN 5 and on VLAN 6, each with the router's alias in that VLAN as its gateway
#     (found by ARP, which the routing core answers in VLANs without their device), reaches the
#     admin port from both; after a deny entry for VLAN 6 only, the VLAN 6 source gets no answer
#     and a warning names it, while the VLAN 5 source is still served;
#   - a quiet host in VLAN 5 (no eth0.5) is reached by a ping the router forwards from VLAN 8:
#     the router's own ARP request goes out tagged on eth0 and its answer is kept.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in curl openssl python3 ssh snmpget; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)
ALLOWED=10.68.0.2
REFUSED=10.68.0.3

# The daemon's LAN port eth0 and the LAN host's eth0, one veth pair; the LAN script (a
# recording stand-in in the sandbox) puts the address of /etc/network.conf on the port.
it_lan_port "$NS" "$LAN" "$STATE"
ip -n "$LAN" addr add "$ALLOWED/24" dev eth0
ip -n "$LAN" addr add "$REFUSED/24" dev eth0
ip -n "$LAN" route add default via 10.68.0.1
echo '<CONFIGURATION><LANSETTINGS><IPADDRESS>10.68.0.1/24</IPADDRESS></LANSETTINGS></CONFIGURATION>' \
  >"$STATE/etc/config-ng.xml"

in_lan() {
  ip netns exec "$LAN" "$@"
}

# status SOURCE URL: the HTTP status the LAN host gets from SOURCE, 000 for no reply.
status() {
  in_lan curl -sk -o /dev/null -w '%{http_code}' --connect-timeout 3 --max-time 5 \
    --interface "$1" "$2" 2>/dev/null || true
}

# wait_status SOURCE URL: until SOURCE gets any reply (the LAN port comes up after the start).
wait_status() {
  local end=$((SECONDS + IT_TIMEOUT))
  until [[ $(status "$1" "$2") != 000 ]]; do
    ((SECONDS < end)) || it_fail "$1 gets no reply from $2"
    it_sleep 0.5
  done
}

# Applies one allow or deny entry (LIST: ALLOWACL or DENYACL) for SOURCE/32 from the LAN to the
# lists at PATH, with warnings on, and the service's apply line.
add_entry() {
  local path=$1 list=$2 source=$3 apply=$4
  it_cli node "$NS" "EXECUTE $path.$list.ADDITEM test${list,,}" \
    "SET $path.$list.TEST${list}.NETWORK $source/32" "SET $path.$list.TEST${list}.FROMVPN False" \
    "SET $path.WARNONUNAUTHORIZEDACCESS True" "SET $apply True"
}

# ssh_from SOURCE COMMAND: ssh from SOURCE on the LAN host to port 22 of tun0 as root
# (it_ssh_root_from).
ssh_from() {
  it_ssh_root_from node "$LAN" "$1" "$TUN0" "$2"
}

# snmp_from SOURCE: sysName as the LAN host gets it from SOURCE (one try of 1 s), else the
# client's error text.
snmp_from() {
  in_lan snmpget -On -t 1 -r 0 -v2c -c acltest --clientaddr="$1" "$TUN0" 1.3.6.1.2.1.1.5.0 2>&1 || true
}

start_daemon() {
  it_start_serving node "$NS" "$DAEMON"
  TUN0=$REPLY
}

case_the_admin_port_serves_its_certificate_and_applies_its_lists() {
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_wait_output node 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  it_wait_output node 'Done generating HTTPS SSL certificate$'
  it_wait_listening "$NS" 443
  it_tun0_ipv4 "$NS"
  local tun0=$REPLY out
  assert_match '\[ACL\] Helmboard HTTP/HTTPS Allow ACLs are empty - adding default policy' \
    "$(cat "$(it_out node)")"

  # Both sources reach both ports of a fresh device.
  wait_status "$ALLOWED" "https://$tun0/"
  local source url
  for source in "$ALLOWED" "$REFUSED"; do
    for url in "https://$tun0/" "http://$tun0/"; do
      [[ $(status "$source" "$url") != 000 ]] || it_fail "$source gets no reply from $url"
    done
  done

  # The certificate presented is the one the settings hold, made for the LAN address.
  it_settings_certificate node "$NS" "$IT_TMP/settings.pem"
  in_lan openssl s_client -connect "$tun0:443" -servername admin.test </dev/null 2>/dev/null |
    openssl x509 >"$IT_TMP/presented.pem" || true
  [[ -s $IT_TMP/presented.pem ]] || it_fail "s_client got no certificate"
  assert_eq "$(openssl x509 -in "$IT_TMP/settings.pem" -noout -fingerprint -sha256)" \
    "$(openssl x509 -in "$IT_TMP/presented.pem" -noout -fingerprint -sha256)" "the presented certificate"
  assert_match 'DNS:10\.68\.0\.1' "$(openssl x509 -in "$IT_TMP/presented.pem" -noout -ext subjectAltName)"
  out=$(in_lan openssl s_client -connect "$tun0:443" -servername admin.test -CAfile "$IT_TMP/settings.pem" \
    -verify_return_error </dev/null 2>&1 || true)
  assert_match 'Verify return code: 0 \(ok\)' "$out" "the chain verifies against the settings' certificate"

  # One source denied on both ports, with warnings.
  local list
  for list in HTTPACLS HTTPSACLS; do
    it_cli node "$NS" "EXECUTE ROUTERSERVICES.HELMBOARD.$list.DENYACL.ADDITEM refused" \
      "SET ROUTERSERVICES.HELMBOARD.$list.DENYACL.REFUSED.NETWORK $REFUSED/32" \
      "SET ROUTERSERVICES.HELMBOARD.$list.WARNONUNAUTHORIZEDACCESS True"
  done
  it_cli node "$NS" "SET ROUTERSERVICES.HELMBOARD.APPLYSETTINGS True"
  for url in "https://$tun0/" "http://$tun0/"; do
    assert_eq 000 "$(status "$REFUSED" "$url")" "the denied source at $url"
    [[ $(status "$ALLOWED" "$url") != 000 ]] || it_fail "the allowed source gets no reply from $url"
  done
  it_wait_output node "\\[ACL\\] Blocked unauthorized .*${REFUSED//./\\.}"

  # Kept across a restart.
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_wait_listening "$NS" 443
  wait_status "$ALLOWED" "https://$tun0/"
  assert_eq 000 "$(status "$REFUSED" "https://$tun0/")" "the denied source after a restart"
  ! grep -q 'Helmboard HTTP/HTTPS Allow ACLs are empty' "$(it_out node)" || it_fail "defaults added again"
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

case_ssh_on_port_22_answers_only_admitted_lan_sources() {
  start_daemon
  it_sshcli_address node
  assert_eq "$TUN0" "$REPLY" "the SSH command line's address"
  it_ssh_known_host node "$NS" "$TUN0"
  echo "$REPLY" >"$IT_TMP/client/known_hosts"
  # The LAN path is up once the admitted source reaches the admin port.
  wait_status "$ALLOWED" "https://$TUN0/"

  # A fresh device's list admits the VPN side only: no answer on the LAN, not even a reset.
  ssh_from "$ALLOWED" PWD
  assert_match 'timed out' "$SSH_ERR" "ssh from $ALLOWED before any LAN entry (status $REPLY)"

  add_entry ROUTERSERVICES.SSHCLI.ACLS ALLOWACL "$ALLOWED" ROUTERSERVICES.SSHCLI.APPLYSETTINGS
  # The apply re-binds the listener: the first tries may come before it listens again.
  local end=$((SECONDS + IT_TIMEOUT))
  until ssh_from "$ALLOWED" PWD && ((REPLY == 0)); do
    ((SECONDS < end)) || it_fail "ssh from $ALLOWED after its allow entry: $SSH_ERR"
    it_sleep 0.5
  done
  assert_match 'Current path is' "$SSH_OUT" "the command's answer over ssh"
  ssh_from "$REFUSED" PWD
  assert_match 'timed out' "$SSH_ERR" "ssh from $REFUSED, not on the list (status $REPLY)"
  it_wait_output node "\\[ACL\\] Blocked unauthorized attempt to access SSHCLI by IP ${REFUSED//./\\.}, coming in from the LAN"
  ! grep -q "Blocked unauthorized attempt to access SSHCLI by IP ${ALLOWED//./\\.}," "$(it_out node)" ||
    it_fail "the admitted source was warned about"
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

case_a_udp_service_answers_only_admitted_lan_sources() {
  start_daemon
  it_cli node "$NS" "SET ROUTERSERVICES.SNMP.COMMUNITY acltest" "SET ROUTERSERVICES.SNMP.ENABLED True" \
    "SET ROUTERSERVICES.SNMP.APPLYSETTINGS True"
  # The default list ("Anyone from everywhere") answers both LAN sources.
  local end=$((SECONDS + IT_TIMEOUT)) out
  until [[ $(snmp_from "$ALLOWED") == *'.1.3.6.1.2.1.1.5.0 = STRING'* ]]; do
    ((SECONDS < end)) || it_fail "no SNMP answer for $ALLOWED: $(snmp_from "$ALLOWED")"
    it_sleep 0.5
  done
  assert_match '\.1\.3\.6\.1\.2\.1\.1\.5\.0 = STRING' "$(snmp_from "$REFUSED")" "SNMP for $REFUSED by default"

  add_entry ROUTERSERVICES.SNMP.ACLS DENYACL "$REFUSED" ROUTERSERVICES.SNMP.APPLYSETTINGS
  out=$(snmp_from "$REFUSED")
  assert_match 'Timeout' "$out" "SNMP for the denied $REFUSED"
  assert_match '\.1\.3\.6\.1\.2\.1\.1\.5\.0 = STRING' "$(snmp_from "$ALLOWED")" "SNMP for $ALLOWED"
  it_wait_output node "\\[ACL\\] Blocked unauthorized attempt to access SNMP by IP ${REFUSED//./\\.}, coming in from the LAN"
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

# vlan_host VLAN GATEWAY STEP...: vlanhost.py on the LAN host's eth0 as VLAN_SOURCE/24 in VLAN,
# routed through GATEWAY, whose MAC it asks by ARP; VLAN_OUT: its lines.
VLAN_SOURCE=10.69.0.2
vlan_host() {
  local vlan=$1 gateway=$2
  shift 2
  VLAN_OUT=$(in_lan python3 "$IT_SOURCE_DIR/tests/integration/vlanhost.py" --wait 5 eth0 "$vlan" \
    "$VLAN_SOURCE/24" "$gateway" "$@") || it_fail "vlanhost.py failed: $VLAN_OUT"
}

# vlan_reaches_admin_port VLAN GATEWAY: until the source in VLAN connects to port 443 of tun0 (an
# apply re-binds the listener, so the first tries may find nothing listening).
vlan_reaches_admin_port() {
  local end=$((SECONDS + IT_TIMEOUT))
  until vlan_host "$1" "$2" tcp "$TUN0" 443 && [[ $VLAN_OUT == *open ]]; do
    ((SECONDS < end)) || it_fail "VLAN $1 never reaches the admin port: $VLAN_OUT"
    it_sleep 0.5
  done
}

case_the_admin_port_tells_vlans_apart() {
  PORT_MAC=$(ip -n "$NS" -o link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  start_daemon
  # The same network on two VLANs, the router's alias in each.
  it_cli node "$NS" "EXECUTE ROUTING.VLANS.ADDITEM 5" "EXECUTE ROUTING.VLANS.ADDITEM 6" \
    "EXECUTE LANSETTINGS.LANALIASES.ADDITEM v5" "SET LANSETTINGS.LANALIASES.V5.IPADDRESS 10.69.0.1/24" \
    "SET LANSETTINGS.LANALIASES.V5.VLANID 5" \
    "EXECUTE LANSETTINGS.LANALIASES.ADDITEM v6" "SET LANSETTINGS.LANALIASES.V6.IPADDRESS 10.69.0.254/24" \
    "SET LANSETTINGS.LANALIASES.V6.VLANID 6" "SET LANSETTINGS.APPLYSETTINGS True"
  # No eth0.6 on this kernel: the announcement leaves tagged on eth0.
  it_wait_output node 'No device eth0\.6: ARP requests into VLAN 6 go out tagged on eth0$'
  it_wait_output node '\[LAN\] Sending gratuitous ARP announcing 10\.69\.0\.254 alias in VLAN 6$'
  vlan_reaches_admin_port 5 10.69.0.1
  vlan_reaches_admin_port 6 10.69.0.254
  # ARP is answered for the router's address of each VLAN in that VLAN only (this kernel has no
  # eth0.N to do it), and the alias answers pings as tun0 does.
  it_wait_output node 'No device eth0\.5 \(this kernel has no 802\.1Q VLAN devices\)'
  vlan_host 5 10.69.0.1 arp 10.69.0.1 arp 10.69.0.254 ping 10.69.0.1 ping "$TUN0"
  assert_eq "$(printf '%s\n' "arp 10.69.0.1 is-at $PORT_MAC" "arp 10.69.0.254 silent" "ping 10.69.0.1 reply" \
    "ping $TUN0 reply")" "$VLAN_OUT" "VLAN 5"
  vlan_host 7 10.69.0.1 arp 10.69.0.1
  assert_eq "arp 10.69.0.1 silent" "$VLAN_OUT" "VLAN 7, which the router has no address in"

  it_cli node "$NS" "EXECUTE ROUTERSERVICES.HELMBOARD.HTTPSACLS.DENYACL.ADDITEM vlan6" \
    "SET ROUTERSERVICES.HELMBOARD.HTTPSACLS.DENYACL.VLAN6.NETWORK $VLAN_SOURCE/32" \
    "SET ROUTERSERVICES.HELMBOARD.HTTPSACLS.DENYACL.VLAN6.VLANID 6" \
    "SET ROUTERSERVICES.HELMBOARD.HTTPSACLS.DENYACL.VLAN6.FROMVPN False" \
    "SET ROUTERSERVICES.HELMBOARD.HTTPSACLS.WARNONUNAUTHORIZEDACCESS True" \
    "SET ROUTERSERVICES.HELMBOARD.APPLYSETTINGS True"
  vlan_host 6 10.69.0.254 tcp "$TUN0" 443
  assert_match 'silent$' "$VLAN_OUT" "VLAN 6 after its deny entry"
  vlan_reaches_admin_port 5 10.69.0.1
  it_wait_output node "\\[ACL\\] Blocked unauthorized attempt to access .* by IP ${VLAN_SOURCE//./\\.}, coming in from the LAN"
  the_router_finds_a_quiet_host_in_a_vlan_without_its_device
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

# A quiet host in VLAN 5 (it only answers ARP and pings) is reached by traffic the router starts
# toward it: a ping from a host in VLAN 8 that the routing core forwards. With no eth0.5 the
# router asks for the quiet host's MAC tagged on eth0 and keeps the answer.
# (The router's alias 10.69.0.1 in VLAN 5 is in place.)
the_router_finds_a_quiet_host_in_a_vlan_without_its_device() {
  it_cli node "$NS" "EXECUTE ROUTING.VLANS.ADDITEM 8" \
    "EXECUTE LANSETTINGS.LANALIASES.ADDITEM v8" "SET LANSETTINGS.LANALIASES.V8.IPADDRESS 10.80.0.1/24" \
    "SET LANSETTINGS.LANALIASES.V8.VLANID 8" "SET LANSETTINGS.APPLYSETTINGS True"
  it_wait_output node '\[LAN\] Sending gratuitous ARP announcing 10\.80\.0\.1 alias in VLAN 8$'
  local vlanhost=$IT_SOURCE_DIR/tests/integration/vlanhost.py
  # ip netns exec becomes python3: $! is the quiet host itself.
  ip netns exec "$LAN" python3 "$vlanhost" eth0 5 "$VLAN_SOURCE/24" 10.69.0.1 serve $((IT_TIMEOUT + 30)) \
    >"$IT_TMP/quiet.out" 2>&1 &
  local quiet=$! out="" end=$((SECONDS + IT_TIMEOUT))
  until [[ $out == *"ping $VLAN_SOURCE reply"* ]]; do
    ((SECONDS < end)) || it_fail "the quiet host in VLAN 5 was never reached: $out"
    out=$(in_lan python3 "$vlanhost" --wait 5 eth0 8 10.80.0.2/24 10.80.0.1 ping "$VLAN_SOURCE") ||
      it_fail "vlanhost.py failed: $out"
  done
  kill "$quiet" 2>/dev/null || true
  wait "$quiet" 2>/dev/null || true
}

it_cases case_the_admin_port_serves_its_certificate_and_applies_its_lists \
  case_ssh_on_port_22_answers_only_admitted_lan_sources case_a_udp_service_answers_only_admitted_lan_sources \
  case_the_admin_port_tells_vlans_apart
