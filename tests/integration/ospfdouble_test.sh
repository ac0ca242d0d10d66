#!/usr/bin/env bash
# OSPF switched on and off in the dynamic routing settings of a running daemon, end to end
# with the zebra peer double (zebrapeer.py) standing in for ospfd: the init script's hook
# starts the double on "start"/"restart ospfd" (and on "watchrestart" while watchquagga.conf
# lists ospfd) and ends it on "stop ospfd", so the route the
# double hands over (10.77.0.0/16 through the LAN host) enters the namespace's kernel when
# OSPF is applied on, leaves it when OSPF is applied off, and comes back with the next apply.
# The LAN's "DynamicRouting" switch puts eth0's network into ospfd.conf.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
PEER=$IT_SOURCE_DIR/tests/integration/zebrapeer.py
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)

it_lan_host "$NS" "$LAN" "$STATE" 10.68.0
cat >"$STATE/etc/config-ng.xml" <<'XML'
<CONFIGURATION>
  <LANSETTINGS><IPADDRESS>10.68.0.1/24</IPADDRESS><DYNAMICROUTING>True</DYNAMICROUTING></LANSETTINGS>
  <ROUTERSERVICES><DYNAMICROUTING><ENABLED>True</ENABLED><OSPF><ENABLED>True</ENABLED></OSPF></DYNAMICROUTING></ROUTERSERVICES>
</CONFIGURATION>
XML
mkdir -p "$STATE/hooks"
cat >"$STATE/hooks/rc.quagga" <<HOOK
#!/bin/sh
pidfile=/run/sandbox/ospfd-double.pid
start() {
  setsid python3 $PEER --eth0 10.68.0.1 --route 10.77.0.0/16 --hold 600 hold \\
    >>/run/sandbox/ospfd-double.out 2>&1 </dev/null &
  echo \$! >\$pidfile
}
stop() {
  [ -r \$pidfile ] || return 0
  kill "\$(cat \$pidfile)" 2>/dev/null
  while kill -0 "\$(cat \$pidfile)" 2>/dev/null; do sleep 0.1; done
  rm -f \$pidfile
}
# watchrestart: the daemons watchquagga.conf lists are (re)started, the others end.
if [ "\$1" = watchrestart ]; then
  stop
  grep -q '^DAEMONS=.*ospfd' /etc/quagga/watchquagga.conf 2>/dev/null && start
  exit 0
fi
[ "\$2" = ospfd ] || exit 0
case "\$1" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
esac
HOOK
chmod 755 "$STATE/hooks/rc.quagga"

# zebra_route PRESENT|ABSENT: waits until 10.77.0.0/16 is (or is no longer) a zebra route of
# the namespace's kernel.
zebra_route() {
  local end=$((SECONDS + IT_TIMEOUT)) routes
  while :; do
    routes=$(ip -n "$NS" -4 route show proto zebra)
    case $1 in
      PRESENT) [[ $routes == *"10.77.0.0/16 via 10.68.0.2 dev eth0"* ]] && return 0 ;;
      ABSENT) [[ $routes != *"10.77.0.0/16"* ]] && return 0 ;;
    esac
    ((SECONDS < end)) || it_fail "10.77.0.0/16 not $1 among the kernel's zebra routes: $routes; double: $(cat "$STATE/ospfd-double.out" 2>/dev/null)"
    it_sleep 0.2
  done
}

case_ospf_on_and_off_moves_the_doubles_route() {
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_wait_line "$STATE/commands.log" '^/etc/init\.d/rc\.quagga watchrestart$' node
  assert_file_match '^ network 10\.68\.0\.0/24 area ' "$STATE/etc/quagga/ospfd.conf"
  zebra_route PRESENT
  it_wait_line "$STATE/ospfd-double.out" '^OK hold$' node

  it_cli node "$NS" "SET ROUTERSERVICES.DYNAMICROUTING.OSPF.ENABLED False" \
    "SET ROUTERSERVICES.DYNAMICROUTING.APPLYSETTINGS True"
  it_wait_output node 'Stopped OSPF service$'
  zebra_route ABSENT
  assert_absent "$STATE/ospfd-double.pid"

  it_cli node "$NS" "SET ROUTERSERVICES.DYNAMICROUTING.OSPF.ENABLED True" \
    "SET ROUTERSERVICES.DYNAMICROUTING.APPLYSETTINGS True"
  zebra_route PRESENT

  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
  zebra_route ABSENT
}

it_cases case_ospf_on_and_off_moves_the_doubles_route
