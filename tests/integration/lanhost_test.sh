#!/usr/bin/env bash
# What a host on the LAN port of a single daemon meets, end to end in the sandbox:
#   - it reaches the appliance at its LAN address and at tun0's address (ping), and the
#     name server the appliance runs on tun0's address answers it through either (dig;
#     dnsmasq stands in for the appliance's resolver) from the address it asked;
#   - a LAN address changed over the command line is applied (the command is answered as
#     done), eth0 and network.conf follow, the LAN host reaches the new address, and the
#     routing daemons' files are written anew and the daemons restarted through their
#     recording init script;
#   - a fresh appliance answers the setup program's broadcast scan, takes the LAN address
#     the program gives it, switches its SSH command line on and serves it there; once
#     configured it answers "locked" and refuses another; malformed, long, foreign and
#     wrong-serial datagrams get no reply and a scan flood only the rate-limited replies,
#     configured or not.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in dnsmasq dig ssh-keyscan python3; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
SETUP=$IT_SOURCE_DIR/tests/integration/lansetup.py
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)

# The daemon's LAN port eth0 and the LAN host's eth0, one veth pair; the LAN script (a
# recording stand-in in the sandbox) puts the address of /etc/network.conf on the port, as
# the appliance's does (a link-local one in the zero configuration).
it_lan_port "$NS" "$LAN" "$STATE"

# "Running services" comes before the routing core opens the LAN port: a scan's one
# broadcast sent before that meets only the port's drop rule, as it would on an appliance
# still starting. The port opens at the routing core's first tick after this line.
# REPLY keeps tun0's address.
start_daemon() {
  it_start_serving node "$NS" "$DAEMON"
  local tun0=$REPLY
  it_wait_output node '\] Routing core thread running$'
  REPLY=$tun0
}

stop_daemon() {
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

cli() {
  it_cli node "$NS" "$@"
}

# The LAN host's address on the LAN port's network, its routes through the appliance.
lan_host() {
  ip -n "$LAN" -4 addr flush dev eth0
  ip -n "$LAN" addr add "$1/24" dev eth0
  ip -n "$LAN" route replace default via "$2"
}

# ping ADDRESS from the LAN host; up to a few tries while the port comes up.
lan_pings() {
  it_wait_lan_answer "$LAN" "$1"
}

# The setup program on the LAN host (it changes nothing there: no sandbox needed).
setup() {
  ip netns exec "$LAN" python3 "$SETUP" "$@" 2>&1
}

# allow_lan SERVICE NETWORK: an allow entry for the LAN's NETWORK on the access list of
# ROUTERSERVICES.SERVICE, applied.
allow_lan() {
  cli "EXECUTE ROUTERSERVICES.$1.ACLS.ALLOWACL.ADDITEM lanhosts" \
    "SET ROUTERSERVICES.$1.ACLS.ALLOWACL.LANHOSTS.NETWORK $2" "SET ROUTERSERVICES.$1.APPLYSETTINGS True"
}

# ask SERVER NAME: dig's answer lines, with the address that answered.
ask() {
  ip netns exec "$LAN" dig +tries=2 +time=2 @"$1" "$2" A 2>&1 || true
}

case_a_lan_host_reaches_both_router_addresses_and_the_resolver_on_tun0() {
  echo '<CONFIGURATION><LANSETTINGS><IPADDRESS>10.68.0.1/24</IPADDRESS></LANSETTINGS></CONFIGURATION>' \
    >"$STATE/etc/config-ng.xml"
  start_daemon
  local tun0=$REPLY out
  lan_host 10.68.0.2 10.68.0.1
  lan_pings 10.68.0.1
  lan_pings "$tun0"
  # The resolver's access list admits only the VPN at first: open it to the LAN's network.
  allow_lan DNS 10.68.0.0/24
  mkdir -p "$(it_state dns)/tmp"
  printf '10.68.0.40\tprinter.lan\n' >"$(it_state dns)/tmp/hosts"
  it_start dns --netns "$NS" -- dnsmasq -k --user=root --pid-file= --no-resolv --no-hosts \
    --addn-hosts=/tmp/hosts --listen-address="$tun0" --bind-interfaces --log-facility=-
  local end=$((SECONDS + IT_TIMEOUT))
  until ip netns exec "$NS" dig +short +tries=1 +time=1 @"$tun0" printer.lan A | grep -q '^10\.68\.0\.40$'; do
    ((SECONDS < end)) || it_fail "dnsmasq does not answer on $tun0: $(cat "$(it_err dns)")"
    it_sleep 0.2
  done
  local server
  for server in "$tun0" 10.68.0.1; do
    out=$(ask "$server" printer.lan)
    assert_match $'printer\\.lan\\.[[:space:]]+0[[:space:]]+IN[[:space:]]+A[[:space:]]+10\\.68\\.0\\.40' "$out" \
      "the answer through $server"
    assert_match "SERVER: ${server//./\\.}#53" "$out" "the address that answered"
  done
  it_stop dns
  stop_daemon
}

case_a_changed_lan_address_is_applied_and_the_routing_daemons_follow() {
  cat >"$STATE/etc/config-ng.xml" <<'XML'
<CONFIGURATION>
  <LANSETTINGS><IPADDRESS>10.68.0.1/24</IPADDRESS><DYNAMICROUTING>True</DYNAMICROUTING></LANSETTINGS>
  <ROUTERSERVICES><DYNAMICROUTING><ENABLED>True</ENABLED><OSPF><ENABLED>True</ENABLED></OSPF></DYNAMICROUTING></ROUTERSERVICES>
</CONFIGURATION>
XML
  rm -f "$STATE/etc/config-ng.bin"
  start_daemon
  it_wait_line "$STATE/commands.log" '^/etc/init\.d/rc\.quagga watchrestart$' node
  assert_file_match '^ network 10\.68\.0\.0/24 area ' "$STATE/etc/quagga/ospfd.conf"
  local from
  from=$(wc -l <"$STATE/commands.log")
  cli "SET LANSETTINGS.IPADDRESS 10.69.0.1/24" "SET LANSETTINGS.APPLYSETTINGS True"
  assert_match 'Property value set' "$CLI_OUT"
  it_wait_output node '\[LAN\] LAN interface restarted$'
  it_wait_output node 'Restarted OSPF service$'
  assert_file_match '^OPT_IP="10\.69\.0\.1"$' "$STATE/etc/network.conf"
  assert_match 'inet 10\.69\.0\.1/24' "$(ip -n "$NS" -4 addr show dev eth0)" "eth0's address"
  assert_file_match '^ network 10\.69\.0\.0/24 area ' "$STATE/etc/quagga/ospfd.conf"
  ! grep -q '10\.68\.0\.0' "$STATE/etc/quagga/ospfd.conf" || it_fail "the old network stayed in ospfd.conf"
  assert_eq 600 "$(stat -c %a "$STATE/etc/quagga/ospfd.conf")" "ospfd.conf's mode"
  # Stopped before the LAN restarted, restarted after it.
  local calls
  calls=$(tail -n "+$((from + 1))" "$STATE/commands.log")
  assert_match $'/etc/init.d/rc.quagga stop ospfd\n(.*\n)*/etc/init.d/rc.lan restart\n(.*\n)*/etc/init.d/rc.quagga restart ospfd' \
    "$calls" "the init scripts' order"
  lan_host 10.69.0.2 10.69.0.1
  lan_pings 10.69.0.1
  stop_daemon
}

# hostile_changes_nothing: what no appliance may answer gets no reply, and a flood of
# scans from one source at most the rate-limited replies (4 a second per source).
hostile_changes_nothing() {
  local serial=$1 out sent heard seconds bound scans_before scans
  out=$(setup hostile "$serial" 2) || true
  assert_eq "replies 0" "$out" "replies to hostile datagrams"
  scans_before=$(grep -c 'Got scan request from ' "$(it_out node)" || true)
  out=$(setup flood 10000 10000 2) || true
  read -r _ sent _ heard _ seconds <<<"$out"
  assert_eq 10000 "$sent" "scans sent by the flood"
  # 4 per window of one second; the flood's own time decides how many windows it met
  # (and one more for scans the daemon read after it).
  bound=$((4 * (${seconds%.*} + 3)))
  scans=$(($(grep -c 'Got scan request from ' "$(it_out node)" || true) - scans_before))
  ((scans >= 1 && scans <= bound)) || it_fail "$scans of the flood's scans answered in ${seconds} s (1..$bound allowed)"
  ((heard >= 1 && heard <= scans)) || it_fail "$heard replies heard, $scans scans answered"
}

case_a_fresh_appliance_is_found_and_configured_by_the_setup_program() {
  rm -rf "${STATE:?}/etc" "$STATE/run" "$STATE/commands.log"
  mkdir -p "$STATE/etc"
  # No LAN address (the zero configuration) and the SSH command line switched off: the
  # setup program's configuration switches it on. The LAN's access to it is on the list
  # from the start, so nothing but the setup can start the service.
  cat >"$STATE/etc/config-ng.xml" <<'XML'
<CONFIGURATION><ROUTERSERVICES><SSHCLI><ENABLED>False</ENABLED><ACLS><INITIALISED>True</INITIALISED><ALLOWACL>
  <OBJECT__0><NAME>lanhosts</NAME><NETWORK>10.70.0.0/24</NETWORK><VLANID>-1</VLANID><FROMLAN>True</FROMLAN></OBJECT__0>
</ALLOWACL></ACLS></SSHCLI></ROUTERSERVICES></CONFIGURATION>
XML
  start_daemon
  ip -n "$LAN" -4 addr flush dev eth0
  ip -n "$LAN" addr add 169.254.77.2/16 dev eth0
  # A PC's broadcasts leave by its default route.
  ip -n "$LAN" route replace default dev eth0
  local out serial
  out=$(setup scan 2) || it_fail "the scan got no answer: $out"
  assert_match '^status [0-9X-]{17} 169\.254\.77\.1 0 ' "$out" "the unconfigured appliance's status"
  assert_eq 1 "$(grep -c '^status' <<<"$out")" "answers to one scan"
  serial=$(awk '/^status/ { print $2; exit }' <<<"$out")
  ! grep -q 'starting SSH CLI service' "$(it_out node)" ||
    it_fail "the switched-off SSH command line was started"

  # Malformed, foreign and wrong-serial datagrams and a scan flood leave it unconfigured.
  hostile_changes_nothing "$serial"
  ! grep -q 'Got configuration request' "$(it_out node)" || it_fail "a hostile datagram was read as a request"
  out=$(setup scan 2) || it_fail "no answer to a scan after the flood: $out"
  assert_match '^status [0-9X-]{17} 169\.254\.77\.1 0 ' "$out" "the status after the hostile datagrams"

  out=$(setup configure "$serial" 10.70.0.1 255.255.255.0 2) || true
  assert_eq "accepted $serial" "$out" "the configuration reply"
  it_wait_output node '\[LAN\] LAN interface restarted$'
  # Accepted first, applied after the reply had gone.
  assert_match $'Router is unconfigured, accepting settings\n(.*\n)*.*\[LAN\] LAN interface restarted' \
    "$(cat "$(it_out node)")" "the order of acceptance and the LAN's restart"
  assert_file_match '^OPT_IP="10\.70\.0\.1"$' "$STATE/etc/network.conf"
  lan_host 10.70.0.2 10.70.0.1
  lan_pings 10.70.0.1
  # SSH answers at the new address with the host key the daemon logged: the setup
  # switched the service on and started it.
  it_ssh_known_host node "$LAN" 10.70.0.1

  # Started again with its saved settings, it is configured ("locked"), serves SSH and
  # takes nothing.
  stop_daemon
  start_daemon
  out=$(setup scan 2) || true
  assert_match '^status [0-9X-]{17} 10\.70\.0\.1 1 ' "$out" "the configured appliance's status"
  it_wait_output node 'Got scan request from 10\.70\.0\.2, reporting router status: Configured and Locked$'
  it_ssh_known_host node "$LAN" 10.70.0.1
  out=$(setup configure "$serial" 10.71.0.1 255.255.255.0 2) || true
  assert_eq "refused $serial" "$out" "a configured appliance's reply"
  it_wait_output node 'Router is locked, not accepting settings$'
  hostile_changes_nothing "$serial"
  stop_daemon
  assert_file_match '^OPT_IP="10\.70\.0\.1"$' "$STATE/etc/network.conf"
  ! grep -q '10\.71\.0\.1\|10\.99\.0\.1' "$STATE/etc/network.conf" || it_fail "a refused address reached network.conf"
}

it_cases case_a_lan_host_reaches_both_router_addresses_and_the_resolver_on_tun0 \
  case_a_changed_lan_address_is_applied_and_the_routing_daemons_follow \
  case_a_fresh_appliance_is_found_and_configured_by_the_setup_program
