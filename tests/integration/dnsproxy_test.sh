#!/usr/bin/env bash
# The DNS proxy's and the NTP service's generated files and packet filter
# rules, from a daemon in its sandbox, checked against real programs:
#   - a device without any such settings: the resolver file, no host file, the
#     default pool in ntpd.conf, both ANY-query rules in the daemon's own
#     namespace, both daemons restarted through their init scripts;
#   - a device with records, name servers, servers and pools (and lines that
#     must never reach a file): dnsmasq serves the generated host file on a
#     "tun0" of its own namespace and dig resolves every record forward and
#     backward from a client namespace; the rules the daemon installed, copied
#     into that namespace, let a source send two ANY queries within 60 s and
#     drop its third while its A queries go on and a second source is served;
#   - OpenNTPD accepts every generated ntpd.conf (ntpd -n);
#   - disabling the DNS service through the command line removes both rules.
# The NTP daemon is not run serving time: it would need the host's clock.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in dnsmasq dig ntpd iptables; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns dnsnode)
FW=$(it_netns dnsfw)
CL=$(it_netns dnsclient)
STATE=$IT_TMP/node
RULES=

start_daemon() {
  mkdir -p "$STATE/hooks"
  # The stand-in records the interface the NTP daemon is started for.
  printf '#!/bin/sh\necho "INTERFACE=$INTERFACE $*" >>/run/sandbox/ntpd-calls\n' >"$STATE/hooks/rc.ntpd"
  chmod 755 "$STATE/hooks/rc.ntpd"
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_wait_output node '\(Re\)starting DNS service$'
  it_wait_output node '\(Re\)starting NTP service$'
}

stop_daemon() {
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

# The ANY-query rules of the daemon's namespace, as iptables -S lists them.
any_rules() {
  ip netns exec "$NS" iptables -S INPUT | grep -F -- '--name dnsanyquery' || true
}

ntpd_accepts() {
  local out
  out=$(ntpd -n -f "$1" 2>&1) || it_fail "ntpd refused $1: $out; it holds: $(cat "$1")"
  assert_match 'configuration OK' "$out"
}

case_a_fresh_device_resolves_from_the_root_servers() {
  start_daemon
  local conf=$STATE/run/conf/pdnsd.conf
  assert_exists "$conf"
  assert_eq 600 "$(stat -c %a "$conf")" "pdnsd.conf's mode"
  assert_file_match '^        neg_rrs_pol=auth;$' "$conf"
  assert_file_match '^                170\.247\.170\.2,$' "$conf"
  ! grep -q '192\.228\.79\.201' "$conf" || it_fail "the retired root server address is listed"
  ! grep -q '^source {' "$conf" || it_fail "a source section without a host file"
  assert_absent "$STATE/run/conf/pdnsd.hosts"
  assert_file_eq 'servers pool.ntp.org' "$STATE/etc/ntpd.conf"
  ntpd_accepts "$STATE/etc/ntpd.conf"
  assert_file_match '^/etc/init\.d/rc\.pdnsd restart$' "$STATE/commands.log"
  assert_file_match '^INTERFACE=tun0 restart$' "$STATE/ntpd-calls"
  RULES=$(any_rules)
  assert_eq 2 "$(grep -c . <<<"$RULES")" "ANY-query rules in the daemon's namespace: $RULES"
  assert_match '--set --name dnsanyquery' "$(sed -n 1p <<<"$RULES")"
  assert_match '--rcheck --seconds 60 --hitcount 3 .*-j DROP' "$(sed -n 2p <<<"$RULES")"
  stop_daemon
}

write_configuration() {
  # Lines with a blank, a quote, a brace or a semicolon must never reach a
  # file a root daemon reads.
  cat >"$STATE/etc/config-ng.xml" <<'XML'
<CONFIGURATION>
  <ROUTERSERVICES>
    <DNS>
      <CONFIGURATIONTYPE>dtCachingProxy</CONFIGURATIONTYPE>
      <NAMESERVERS><LINE INDEX="0">192.0.2.53</LINE><LINE INDEX="1">192.0.2.54; evil</LINE><LINE INDEX="2">2001:db8::53</LINE></NAMESERVERS>
      <DNSRECORDS>
        <OBJECT__0><HOSTNAME>printer</HOSTNAME><IPADDRESS>192.168.1.20</IPADDRESS></OBJECT__0>
        <OBJECT__1><HOSTNAME>nas.office</HOSTNAME><IPADDRESS>192.168.1.30</IPADDRESS></OBJECT__1>
        <OBJECT__2><HOSTNAME>bad name</HOSTNAME><IPADDRESS>192.168.1.40</IPADDRESS></OBJECT__2>
        <OBJECT__3><HOSTNAME>nothere</HOSTNAME><IPADDRESS>192.168.1.50 }</IPADDRESS></OBJECT__3>
      </DNSRECORDS>
    </DNS>
    <NTP>
      <SERVERS><LINE INDEX="0">192.0.2.123</LINE><LINE INDEX="1">ntp1.example.net</LINE><LINE INDEX="2">"quoted"</LINE></SERVERS>
      <SERVERPOOLS><LINE INDEX="0">de.pool.ntp.org</LINE><LINE INDEX="1">{ listen on * }</LINE></SERVERPOOLS>
    </NTP>
  </ROUTERSERVICES>
</CONFIGURATION>
XML
  rm -f "$STATE/etc/config-ng.bin"
}

case_records_and_servers_reach_their_files_and_nothing_else() {
  write_configuration
  start_daemon
  local conf=$STATE/run/conf/pdnsd.conf hosts=$STATE/run/conf/pdnsd.hosts
  assert_file_match '^        neg_rrs_pol=on;$' "$conf"
  assert_file_match '^        ip = 192\.0\.2\.53;$' "$conf"
  assert_file_match '^        ip = 2001:db8::53;$' "$conf"
  ! grep -q 'evil\|root-servers' "$conf" || it_fail "pdnsd.conf holds what it must not: $(cat "$conf")"
  assert_file_match '^        file = "/var/run/conf/pdnsd\.hosts";$' "$conf"
  assert_file_eq $'192.168.1.20\t\tprinter\n192.168.1.30\t\tnas.office' "$hosts"
  assert_eq 600 "$(stat -c %a "$hosts")" "pdnsd.hosts's mode"
  assert_file_match 'not a valid Hostname: bad name' "$(it_out node)"
  assert_file_eq $'server 192.0.2.123\nserver ntp1.example.net\nservers de.pool.ntp.org' "$STATE/etc/ntpd.conf"
  ntpd_accepts "$STATE/etc/ntpd.conf"
  RULES=$(any_rules)
  assert_eq 2 "$(grep -c . <<<"$RULES")" "ANY-query rules after a restart: $RULES"
}

# The client namespace reaches dnsmasq through the firewall namespace's
# "tun0" (a veth here) from two addresses.
make_resolver() {
  ip netns add "$FW"
  ip netns add "$CL"
  ip -n "$FW" link add tun0 type veth peer name eth0 netns "$CL"
  ip -n "$FW" addr add 10.99.0.1/24 dev tun0
  ip -n "$CL" addr add 10.99.0.2/24 dev eth0
  ip -n "$CL" addr add 10.99.0.3/24 dev eth0
  local ns
  for ns in "$FW" "$CL"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$FW" link set tun0 up
  ip -n "$CL" link set eth0 up
  local rule
  while read -r rule; do
    [[ -n $rule ]] && eval "ip netns exec \"\$FW\" iptables $rule"
  done <<<"$RULES"
  mkdir -p "$IT_TMP/dns/tmp"
  cp "$STATE/run/conf/pdnsd.hosts" "$IT_TMP/dns/tmp/pdnsd.hosts"
  it_start dns --netns "$FW" -- dnsmasq -k --user=root --pid-file= --no-resolv --no-hosts \
    --addn-hosts=/tmp/pdnsd.hosts --listen-address=10.99.0.1 --bind-interfaces --log-facility=-
  local end=$((SECONDS + IT_TIMEOUT))
  until ask 10.99.0.2 A printer | grep -q '^192\.168\.1\.20$'; do
    ((SECONDS < end)) || it_fail "dnsmasq does not answer: $(cat "$(it_err dns)")"
    it_sleep 0.2
  done
}

# ask SOURCE TYPE NAME: the answers, empty on a time-out.
ask() {
  ip netns exec "$CL" dig +short +tries=1 +time=1 -b "$1" @10.99.0.1 "$2" "$3" 2>/dev/null || true
}

case_every_record_resolves_forward_and_backward() {
  make_resolver
  assert_eq 192.168.1.20 "$(ask 10.99.0.2 A printer)" "printer"
  assert_eq 192.168.1.30 "$(ask 10.99.0.2 A nas.office)" "nas.office"
  assert_eq printer. "$(ip netns exec "$CL" dig +short +tries=1 +time=1 -b 10.99.0.2 @10.99.0.1 -x 192.168.1.20)"
  assert_eq nas.office. "$(ip netns exec "$CL" dig +short +tries=1 +time=1 -b 10.99.0.2 @10.99.0.1 -x 192.168.1.30)"
  assert_eq "" "$(ask 10.99.0.2 A nothere)" "a record with a refused address"
}

case_the_third_any_query_of_a_source_is_dropped() {
  # The resolver case above asked A queries only.
  local i out
  for i in 1 2; do
    out=$(ip netns exec "$CL" dig +notcp +tries=1 +time=2 -b 10.99.0.2 @10.99.0.1 ANY printer 2>&1 || true)
    assert_match 'status: NOERROR' "$out" "ANY query $i"
  done
  out=$(ip netns exec "$CL" dig +notcp +tries=1 +time=2 -b 10.99.0.2 @10.99.0.1 ANY printer 2>&1 || true)
  assert_match 'timed out|no servers could be reached' "$out" "the third ANY query"
  assert_eq 192.168.1.20 "$(ask 10.99.0.2 A printer)" "an A query after the dropped ANY query"
  out=$(ip netns exec "$CL" dig +notcp +tries=1 +time=2 -b 10.99.0.3 @10.99.0.1 ANY printer 2>&1 || true)
  assert_match 'status: NOERROR' "$out" "the second source's ANY query"
  local dropped
  dropped=$(ip netns exec "$FW" iptables -v -n -x -L INPUT | awk '/DROP/ { print $1 }')
  assert_eq 1 "$dropped" "packets the drop rule took"
}

case_disabling_the_service_removes_both_rules() {
  local password out
  password=$(it_read node etc/corvalin-rootpassword)
  it_run cli --netns "$NS" -- python3 "$CLIENT" "USER root" "PASSWORD $password" \
    "SET ROUTERSERVICES.DNS.ENABLED False" "SET ROUTERSERVICES.DNS.APPLYSETTINGS True" "EXIT"
  out=$(cat "$(it_out cli)")
  assert_match 'Property value set' "$out"
  it_wait_output node 'Stopping DNS service$'
  assert_eq "" "$(any_rules)" "ANY-query rules after disabling"
  assert_file_match '^/etc/init\.d/rc\.pdnsd stop$' "$STATE/commands.log"
  stop_daemon
}

it_cases case_a_fresh_device_resolves_from_the_root_servers \
  case_records_and_servers_reach_their_files_and_nothing_else case_every_record_resolves_forward_and_backward \
  case_the_third_any_query_of_a_source_is_dropped case_disabling_the_service_removes_both_rules
