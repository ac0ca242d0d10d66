#!/usr/bin/env bash
# The LAN and the hub WAN port of the running daemon on veth pairs named eth0 and eth1 in a
# network namespace of the test's own: the LAN address, an alias and a route set through the
# command line reach eth0 (the LAN script's stand-in applies the LAN file as the image's
# script would), the packet filter holds the LAN rules, a second start with the same
# settings writes nothing, and the link lines follow a peer that goes down and up, also
# when no netlink message tells. The host's links stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns lan)
RUNS=0

# The image's LAN script reads /etc/network.conf; this stand-in applies its main address.
install_lan_hook() {
  local hooks
  hooks=$(it_state node)/hooks
  mkdir -p "$hooks"
  cat >"$hooks/rc.lan" <<'HOOK'
#!/bin/sh
. /etc/network.conf
ip addr flush dev eth0
[ "$OPT_IP" = zeroconf ] || ip addr add "$OPT_IP/$OPT_NETMASK" dev eth0
i=1
while eval "a=\${OPT_IP_$i:-}; p=\${OPT_PREFIX_$i:-}; v=\${OPT_VLAN_ID_$i:-}"; [ -n "$a" ]; do
  [ -n "$v" ] || ip addr add "$a/$p" dev eth0
  i=$((i + 1))
done
HOOK
  chmod +x "$hooks/rc.lan"
}

in_ns() {
  RUNS=$((RUNS + 1))
  it_run "ns$RUNS" --netns "$NS" -- bash -c "$1"
  assert_eq 0 "$REPLY" "$1: $(cat "$(it_err "ns$RUNS")")"
  NS_OUT=$(cat "$(it_out "ns$RUNS")")
}

cli() {
  RUNS=$((RUNS + 1))
  it_run "client$RUNS" --netns "$NS" -- python3 "$CLIENT" "$@"
  assert_eq 0 "$REPLY" "the client's status; stderr: $(cat "$(it_err "client$RUNS")")"
  CLI_OUT=$(cat "$(it_out "client$RUNS")")
}

# Waits until FILE holds COUNT lines matching REGEX.
wait_count() {
  local file=$1 regex=$2 count=$3 tries=0
  until [[ $(grep -cE -- "$regex" "$file") -ge $count ]]; do
    tries=$((tries + 1))
    ((tries < IT_TIMEOUT * 10)) || it_fail "fewer than $count lines '$regex' in $file"
    it_sleep 0.1
  done
}

start_daemon() {
  it_start_serving node "$NS" "$DAEMON"
}

case_lan_settings_reach_eth0() {
  local host s password
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  s=$(it_state node)
  in_ns 'ip link add eth0 type veth peer name lanpeer && ip link add eth1 type veth peer name wanpeer &&
    for l in eth0 lanpeer eth1 wanpeer; do ip link set $l up; done'
  install_lan_hook
  start_daemon
  it_wait_output node '\[LAN\] Port now has ethernet link, speed [0-9]+ MBit/s, FullDuplex$'
  password=$(it_read node etc/corvalin-rootpassword)
  cli "USER root" "PASSWORD $password" "SET LANSETTINGS.IPADDRESS 10.20.0.1/24" \
    "EXECUTE LANSETTINGS.LANALIASES.ADDITEM 10.21.0.1/24" \
    "EXECUTE LANSETTINGS.ADDITIONALLANROUTES.ADDITEM branch" \
    "SET LANSETTINGS.ADDITIONALLANROUTES.BRANCH.NETWORK 10.30.0.0/16" \
    "SET LANSETTINGS.ADDITIONALLANROUTES.BRANCH.GATEWAY 10.20.0.254" \
    "SET LANSETTINGS.APPLYSETTINGS True" "EXIT"
  it_wait_output node '\[LAN\] Sending gratuitous ARP announcing 10\.21\.0\.1 alias$'

  assert_file_eq "$(printf '%s\n' 'OPT_IP="10.20.0.1"' 'OPT_NETMASK="255.255.255.0"' 'OPT_GATEWAY=""' \
    'OPT_SSHD="yes"' 'OPT_PROFTPD="yes"' 'OPT_IP_1="10.21.0.1"' 'OPT_PREFIX_1="24"')" "$s/etc/network.conf"
  assert_file_match '^/etc/init.d/rc.lan restart$' "$s/commands.log"
  in_ns 'ip -4 addr show dev eth0; ip route show; iptables-save; ip6tables-save'
  assert_match 'inet 10\.20\.0\.1/24' "$NS_OUT" "main address on eth0"
  assert_match 'inet 10\.21\.0\.1/24' "$NS_OUT" "alias on eth0"
  assert_match '10\.30\.0\.0/16 via 10\.20\.0\.254 dev eth0' "$NS_OUT" "the additional route"
  assert_match '-A INPUT -i eth0 -p tcp -m tcp --dport 20022 -j ACCEPT' "$NS_OUT" "the remote service rule"
  assert_match '-A FORWARD -i eth0 -j DROP' "$NS_OUT" "the forward drop"
  [[ $(grep -c -- '-A INPUT -i eth0 -j DROP' <<<"$NS_OUT") == 2 ]] || it_fail "one DROP rule per family: $NS_OUT"
  # The batches as the daemon wrote them (root-only, in its /etc) pass the tools' own test.
  local v4 v6
  [[ $(stat -c %a "$s/etc/corvalin-lan") == 700 ]] || it_fail "the batch folder is not root-only"
  v4=$(printf '%q' "$(cat "$s/etc/corvalin-lan/iptables-batch")")
  v6=$(printf '%q' "$(cat "$s/etc/corvalin-lan/ip6tables-batch")")
  in_ns "printf '%s\\n' $v4 | iptables-restore --test -c -n && printf '%s\\n' $v6 | ip6tables-restore --test -c -n"

  # A second start with the same settings writes nothing.
  it_stop node
  touch "$IT_TMP/mark"
  sleep 1
  start_daemon
  it_wait_output node 'LAN configuration hasn.t changed, no configuration file generated$'
  local written
  written=$(find "$s/etc/network.conf" "$s/etc/network.conf.bak" "$s/etc/corvalin-lan" -newer "$IT_TMP/mark" -type f)
  [[ -z $written ]] || it_fail "the second start wrote: $written"
  in_ns 'iptables-save'
  [[ $(grep -c -- '-A INPUT -i eth0 -j DROP' <<<"$NS_OUT") == 1 ]] || it_fail "rules added twice: $NS_OUT"

  # The link follows the peer.
  in_ns 'ip link set lanpeer down'
  it_wait_output node '\[LAN\] Port has lost ethernet link$'
  in_ns 'ip link set lanpeer up'
  wait_count "$(it_out node)" '\[LAN\] Port now has ethernet link, speed [0-9]+ MBit/s, FullDuplex$' 2
  it_stop node
  it_assert_host_unchanged "$host"
}

it_cases case_lan_settings_reach_eth0
