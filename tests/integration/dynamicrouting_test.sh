#!/usr/bin/env bash
# The dynamic routing settings of a running daemon, set through its command line: applying
# BGP, OSPF and OSPF for IPv6 writes their files under /etc/quagga (mode 0600, each one
# accepted by FRR's dry run), opens the protocols on eth0, its VLAN interfaces and tun0 only
# (iptables -S), and runs the init script (the sandbox's recording rc.quagga, whose hook
# starts FRR's bgpd on the generated bgpd.conf). A second FRR bgpd in a neighbour namespace
# reaches Established with the AS numbers and MD5 password of the settings, and drops when
# the neighbour item is deleted and applied; switching dynamic routing off stops them and closes the rules. No secret reaches the log.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
[[ -x /usr/lib/frr/bgpd ]] || it_fail "FRR missing (scripts/setup installs it)"
NS=$(it_netns dr)
NB=$(it_netns nb)
MD5=Md5-$$-secret
LOCAL_IP=10.67.0.1
PEER_IP=10.67.0.2

# The daemon's LAN port eth0 and the neighbour's eth0, one veth pair.
ip netns add "$NS"
ip netns add "$NB"
ip -n "$NS" link add eth0 type veth peer name eth0 netns "$NB"
ip -n "$NS" addr add "$LOCAL_IP/24" dev eth0
ip -n "$NB" addr add "$PEER_IP/24" dev eth0
ip -n "$NS" link set eth0 up
ip -n "$NB" link set eth0 up
ip -n "$NB" link set lo up

STATE=$(it_state node)
mkdir -p "$STATE/hooks"
# FRR's bgpd instead of the suite's init script, without zebra: a bgpd with no zebra learns
# no router id, so the hook runs a copy of the generated file with one added after the router
# line (nothing else differs).
cat >"$STATE/hooks/rc.quagga" <<HOOK
#!/bin/sh
run=/run/sandbox/frr
start() {
  mkdir -p \$run
  sed '/^router bgp /a\\ bgp router-id $LOCAL_IP' /etc/quagga/bgpd.conf >\$run/bgpd.conf
  /usr/lib/frr/bgpd -d -Z -S -P 0 -f \$run/bgpd.conf -i \$run/bgpd.pid --vty_socket \$run \\
    --log file:/run/sandbox/bgpd.log
}
stop() {
  [ -r \$run/bgpd.pid ] || return 0
  kill "\$(cat \$run/bgpd.pid)" 2>/dev/null
  while kill -0 "\$(cat \$run/bgpd.pid)" 2>/dev/null; do sleep 0.1; done
  rm -f \$run/bgpd.pid
}
[ "\$2" = bgpd ] || exit 0
case "\$1" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
esac
HOOK
chmod 755 "$STATE/hooks/rc.quagga"

# The neighbour: AS 65002, MD5 password, adjacency changes logged.
NBSTATE=$(it_state nb)
mkdir -p "$NBSTATE"
cat >"$NBSTATE/bgpd.conf" <<CONF
router bgp 65002
 bgp router-id $PEER_IP
 bgp log-neighbor-changes
 no bgp ebgp-requires-policy
 neighbor $LOCAL_IP remote-as 65001
 neighbor $LOCAL_IP password $MD5
 neighbor $LOCAL_IP timers 1 3
 neighbor $LOCAL_IP timers connect 1
CONF

cli() {
  it_cli node "$NS" "$@"
}

# The init script calls recorded after line FROM of commands.log hold LINES in this order.
assert_calls_in_order() {
  local from=$1 line n
  shift
  for line in "$@"; do
    n=$(awk -v from="$from" -v m="$line" 'NR > from && $0 == m { print NR; exit }' "$STATE/commands.log")
    [[ -n $n ]] || it_fail "'$line' missing in commands.log after line $from: $(tail -n 20 "$STATE/commands.log")"
    from=$n
  done
}

filter_rules() {
  ip netns exec "$NS" "$1" -S INPUT | grep -E -- '--dport 179|-p (ospf|89)|icmpv6-type (135|136)' || true
}

# Lines of FRR's dry run that say a line was not taken, less the ones this dialect keeps on
# purpose: ospf6d's "message-digest-key" (its authentication became "ipv6 ospf6
# authentication" in FRR) and bgpd's IPv6 neighbours written inside "address-family ipv6"
# (FRR takes "neighbor ... remote-as" only at the router level, so the family's closing line
# is refused after them).
dry_run() {
  local daemon=$1 file=$2 out
  mkdir -p "$(it_state "dry$daemon")"
  cp "$file" "$(it_state "dry$daemon")/$daemon.conf"
  it_run "dry$daemon" -- "/usr/lib/frr/$daemon" -C -f "/run/sandbox/$daemon.conf"
  out=$(grep -E 'No such command|Unknown command|Ambiguous|Error|error' "$(it_out "dry$daemon")" \
    "$(it_err "dry$daemon")" | grep -v -E 'message-digest-key|exit-address-family' || true)
  [[ -z $out ]] || it_fail "FRR's $daemon refuses lines of $file: $out"
}

case_apply_writes_accepted_files_opens_lan_side_and_peers() {
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  it_start nb --netns "$NB" -- /usr/lib/frr/bgpd -Z -S -P 0 -f /run/sandbox/bgpd.conf \
    -i /run/sandbox/bgpd.pid --vty_socket /run/sandbox --log stdout
  cli "SET ROUTERSERVICES.DYNAMICROUTING.ENABLED True" \
    "SET ROUTERSERVICES.DYNAMICROUTING.BGP.ASNUMBER 65001" \
    "SET ROUTERSERVICES.DYNAMICROUTING.BGP.ENABLED True" \
    "SET ROUTERSERVICES.DYNAMICROUTING.OSPF.ENABLED True" \
    "SET ROUTERSERVICES.DYNAMICROUTING.OSPF.HELLOINTERVAL 5" \
    "SET ROUTERSERVICES.DYNAMICROUTING.OSPF6.ENABLED True"
  cli "CD ROUTERSERVICES.DYNAMICROUTING.BGP.BGPNEIGHBORS" "EXECUTE ADDITEM peer1" \
    "SET PEER1.IP $PEER_IP" "SET PEER1.REMOTEAS 65002" "SET PEER1.PASSWORD $MD5"
  cli "SET ROUTERSERVICES.DYNAMICROUTING.APPLYSETTINGS True"
  it_wait_output node 'Started BGP service$'
  it_wait_output node 'Started OSPF service$'
  it_wait_output node 'Started OSPF for IPv6 service$'

  local f
  for f in bgpd ospfd ospf6d; do
    assert_eq 600 "$(stat -c %a "$STATE/etc/quagga/$f.conf")" "mode of $f.conf"
    dry_run "$f" "$STATE/etc/quagga/$f.conf"
  done
  assert_file_match '^router bgp 65001$' "$STATE/etc/quagga/bgpd.conf"
  assert_file_match "^ neighbor $PEER_IP password $MD5\$" "$STATE/etc/quagga/bgpd.conf"
  assert_file_match '^interface tun0$' "$STATE/etc/quagga/ospfd.conf"
  assert_file_match '^DAEMONS="ospfd ospf6d bgpd"$' "$STATE/etc/quagga/watchquagga.conf"
  assert_calls_in_order 0 "/etc/init.d/rc.quagga start bgpd" \
    "/etc/init.d/rc.quagga start ospfd" "/etc/init.d/rc.quagga start ospf6d"

  local rules
  rules=$(filter_rules iptables)
  assert_eq "-A INPUT -i tun0 -p ospf -j ACCEPT
-A INPUT -i eth0.+ -p ospf -j ACCEPT
-A INPUT -i eth0 -p ospf -j ACCEPT
-A INPUT -i tun0 -p tcp -m tcp --dport 179 -j ACCEPT
-A INPUT -i eth0.+ -p tcp -m tcp --dport 179 -j ACCEPT
-A INPUT -i eth0 -p tcp -m tcp --dport 179 -j ACCEPT" "$(sed 's/-p 89 /-p ospf /' <<<"$rules")" "iptables -S"
  assert_eq 9 "$(filter_rules ip6tables | wc -l)" "ip6tables rules"

  it_wait_output nb "ADJCHANGE: neighbor $LOCAL_IP.*Up"
}

case_deleting_the_neighbour_drops_the_session() {
  local downs
  downs=$(grep -c -E "ADJCHANGE: neighbor $LOCAL_IP.*Down" "$(it_out nb)" || true)
  cli "CD ROUTERSERVICES.DYNAMICROUTING.BGP.BGPNEIGHBORS" "EXECUTE DELETEITEM peer1"
  cli "SET ROUTERSERVICES.DYNAMICROUTING.BGP.APPLYSETTINGS True"
  local end=$((SECONDS + IT_TIMEOUT))
  until (($(grep -c -E "ADJCHANGE: neighbor $LOCAL_IP.*Down" "$(it_out nb)") > downs)); do
    ((SECONDS < end)) || it_fail "the session did not drop after the neighbour was deleted"
    it_sleep 0.2
  done
  if grep -q "neighbor $PEER_IP" "$STATE/etc/quagga/bgpd.conf"; then
    it_fail "bgpd.conf still names the deleted neighbour"
  fi
}

case_switching_off_stops_everything_and_closes_the_rules() {
  local before
  before=$(wc -l <"$STATE/commands.log")
  cli "SET ROUTERSERVICES.DYNAMICROUTING.ENABLED False" "SET ROUTERSERVICES.DYNAMICROUTING.APPLYSETTINGS True"
  it_wait_output node 'Stopped OSPF for IPv6 service$'
  assert_eq "" "$(filter_rules iptables)" "iptables rules after switching off"
  assert_eq "" "$(filter_rules ip6tables)" "ip6tables rules after switching off"
  assert_file_match '^DAEMONS=""$' "$STATE/etc/quagga/watchquagga.conf"
  assert_calls_in_order "$before" "/etc/init.d/rc.quagga stop bgpd" "/etc/init.d/rc.quagga stop ospfd" \
    "/etc/init.d/rc.quagga stop ospf6d"
  [[ ! -e $STATE/frr/bgpd.pid ]] || it_fail "bgpd still runs"
}

case_secrets_never_reach_the_log() {
  local vty
  vty=$(awk '$1 == "password" { print $2; exit }' "$STATE/etc/quagga/ospfd.conf")
  [[ -n $vty && $vty != quenbark ]] || it_fail "no device vty password in ospfd.conf: '$vty'"
  it_stop node
  local file
  for file in "$(it_out node)" "$(it_err node)" "$STATE/tmp/Corvalin_log"; do
    [[ -e $file ]] || continue
    if grep -q -F -e "$MD5" -e "$vty" "$file"; then
      it_fail "a secret is in $file"
    fi
  done
  if grep -q -F -e "$MD5" -e "$vty" "$STATE/etc/config-ng.bin"; then
    it_fail "a secret is in clear in the stored configuration"
  fi
}

it_cases case_apply_writes_accepted_files_opens_lan_side_and_peers \
  case_deleting_the_neighbour_drops_the_session \
  case_switching_off_stops_everything_and_closes_the_rules case_secrets_never_reach_the_log
