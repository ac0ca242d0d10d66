#!/usr/bin/env bash
# The logging and maintenance settings of the running daemon, set through the socket
# command line: remote syslog reaches a collector (socat on UDP 514 in a namespace of its
# own, over a veth pair; socat writes the datagrams back to back) in the short and the RFC 3164 form and over IPv6, filtered by the
# level; a time zone name links /etc/localtime inside the sandbox (date reads the zone through it) and an
# unknown one changes nothing; the support port's REJECT rule is there once while closed.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns logging)
COLLECTOR=$(it_netns collector)
RUNS=0
PASSWORD=

setup_network() {
  it_link_pair "$NS" 10.203.0.1 "$COLLECTOR" 10.203.0.2 sl0
  ip -n "$NS" -6 addr add fd00:203::1/64 dev sl0 nodad
  ip -n "$COLLECTOR" -6 addr add fd00:203::2/64 dev sl0 nodad
}

cli() {
  RUNS=$((RUNS + 1))
  it_run "client$RUNS" --netns "$NS" -- python3 "$CLIENT" "USER root" "PASSWORD $PASSWORD" "$@" EXIT
  assert_eq 0 "$REPLY" "the client's status; stderr: $(cat "$(it_err "client$RUNS")")"
  CLI_OUT=$(cat "$(it_out "client$RUNS")")
}

# The link as the sandbox's /etc holds it (the overlay's upper layer).
localtime_link() {
  readlink "$(it_state node)/etc/localtime" || true
}

# $1 name, $2 socat address type, $3 bind form
start_collector() {
  local name=$1 type=$2 bind=$3 state
  it_start "collector-$name" --netns "$COLLECTOR" -- sh -c "
    socat -u $type:514,bind=$bind OPEN:/tmp/received,creat,append &
    until ss -Hnul 'sport = :514' | grep -q .; do kill -0 \$! || exit 1; sleep 0.05; done
    echo ready >/tmp/ready
    wait"
  state=$(it_state "collector-$name")
  it_wait_line "$state/tmp/ready" ready "collector-$name"
  COLLECTED=$state/tmp/received
}

start_daemon() {
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_wait_output node 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  PASSWORD=$(it_read node etc/corvalin-rootpassword)
}

case_syslog_short_and_rfc3164_forms() {
  start_daemon
  start_collector v4 UDP4-RECV 10.203.0.2
  cli "SET ROUTERLOGGINGSETTINGS.ROUTERNAME branch office" "SET ROUTERLOGGINGSETTINGS.SYSLOGLEVEL Notice" \
    "SET ROUTERLOGGINGSETTINGS.SYSLOGHOST 10.203.0.2"
  # A Notice line of the daemon's own: the remote service switched on.
  cli "SET ROUTERLOGGINGSETTINGS.ALLOWREMOTESERVICE True"
  it_wait_line "$COLLECTED" '<189> branch_office: .*Remote service connections from Corvalin support staff are enabled' \
    "collector-v4"
  if grep -q 'Router name' "$COLLECTED"; then it_fail "an Informational line passed the Notice level"; fi
  cli "SET ROUTERLOGGINGSETTINGS.SYSLOGRFC3164 True" "SET ROUTERLOGGINGSETTINGS.ALLOWREMOTESERVICE False" \
    "SET ROUTERLOGGINGSETTINGS.ALLOWREMOTESERVICE True"
  it_wait_line "$COLLECTED" '<189>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]{8} branch_office .*Remote service connections' \
    "collector-v4"
  it_stop collector-v4
}

case_syslog_over_ipv6() {
  start_collector v6 UDP6-RECV '[fd00:203::2]'
  cli "SET ROUTERLOGGINGSETTINGS.SYSLOGHOST fd00:203::2" "SET ROUTERLOGGINGSETTINGS.ALLOWREMOTESERVICE False" \
    "SET ROUTERLOGGINGSETTINGS.ALLOWREMOTESERVICE True"
  it_wait_line "$COLLECTED" 'branch_office .*Remote service connections' "collector-v6"
  it_stop collector-v6
}

case_remote_service_rule() {
  cli "SET ROUTERLOGGINGSETTINGS.ALLOWREMOTESERVICE False"
  NS_OUT=$(ip netns exec "$NS" iptables-save)
  [[ $(grep -c -- '--dport 20022 -j REJECT' <<<"$NS_OUT") == 1 ]] || it_fail "REJECT rules: $NS_OUT"
}

case_time_zone_links_localtime() {
  cli "SET ROUTERLOGGINGSETTINGS.TIMEZONE America/New_York"
  it_wait_output node 'Timezone got changed to America/New_York, will become effective on next router reboot$'
  local link
  link=$(localtime_link)
  assert_eq /usr/share/zoneinfo/America/New_York "$link" "the link"
  assert_match '^E[SD]T$' "$(TZ=":$link" date +%Z)" "date in the zone"
  cli "SET ROUTERLOGGINGSETTINGS.TIMEZONE Mars/Olympus_Mons"
  assert_eq /usr/share/zoneinfo/America/New_York "$(localtime_link)" "an unknown zone changes nothing"
  it_stop node
}

setup_network
it_cases case_syslog_short_and_rfc3164_forms case_syslog_over_ipv6 case_remote_service_rule \
  case_time_zone_links_localtime
