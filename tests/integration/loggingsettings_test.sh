#!/usr/bin/env bash
# The logging and maintenance settings of the running daemon, set through the socket
# command line: remote syslog reaches a collector (rsyslog with UDP input on port 514 in a
# namespace of its own, over a veth pair) in the short and the RFC 3164 form and over IPv6,
# filtered by the level, and rsyslog reads level and host name from them; a time zone name
# links /etc/localtime inside the sandbox (date reads the zone through it) and an unknown
# one changes nothing; the support port's REJECT rule is there once while closed.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v rsyslogd >/dev/null || it_fail "rsyslogd missing: run scripts/setup"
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

# start_collector NAME ADDRESS: rsyslog with UDP input on ADDRESS port 514; what arrives
# from the network is written twice: as received (RAW) and as rsyslog read it
# (PARSED: severity|host|tag|message), one line each.
start_collector() {
  local name=$1 address=$2 state conf
  conf="global(workDirectory=\"/tmp\")
module(load=\"imudp\")
input(type=\"imudp\" address=\"$address\" port=\"514\")
template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")
template(name=\"parsed\" type=\"string\" string=\"%syslogseverity-text%|%hostname%|%syslogtag%|%msg%\\n\")
if \$inputname == \"imudp\" then {
  action(type=\"omfile\" file=\"/tmp/received\" template=\"raw\")
  action(type=\"omfile\" file=\"/tmp/parsed\" template=\"parsed\")
}"
  it_start "collector-$name" --netns "$COLLECTOR" -- sh -c '
    printf "%s\n" "$1" >/tmp/rsyslog.conf
    rsyslogd -n -iNONE -f /tmp/rsyslog.conf &
    until ss -Hnul "sport = :514" | grep -q .; do kill -0 $! || exit 1; sleep 0.05; done
    echo ready >/tmp/ready
    wait' sh "$conf"
  state=$(it_state "collector-$name")
  it_wait_line "$state/tmp/ready" ready "collector-$name"
  COLLECTED=$state/tmp/received
  PARSED=$state/tmp/parsed
}

start_daemon() {
  it_start_serving node "$NS" "$DAEMON"
  PASSWORD=$(it_read node etc/corvalin-rootpassword)
}

case_syslog_short_and_rfc3164_forms() {
  start_daemon
  start_collector v4 10.203.0.2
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
  # rsyslog read the level from both forms, the host name from the RFC 3164 one (the short
  # form names none: rsyslog takes the sender's address); nothing below Notice arrived.
  it_wait_line "$PARSED" '^notice\|branch_office\|' "collector-v4"
  assert_file_match '^notice\|10\.203\.0\.1\|\| branch_office: Remote service connections' "$PARSED"
  ! grep -qE '^(info|debug)\|' "$PARSED" || it_fail "lines below Notice arrived: $(cat "$PARSED")"
  ! grep -qvE '^<18[4-9]>' "$COLLECTED" || it_fail "a datagram of another facility or level: $(cat "$COLLECTED")"
  it_stop collector-v4
}

case_syslog_over_ipv6() {
  start_collector v6 fd00:203::2
  cli "SET ROUTERLOGGINGSETTINGS.SYSLOGHOST fd00:203::2" "SET ROUTERLOGGINGSETTINGS.ALLOWREMOTESERVICE False" \
    "SET ROUTERLOGGINGSETTINGS.ALLOWREMOTESERVICE True"
  it_wait_line "$COLLECTED" 'branch_office .*Remote service connections' "collector-v6"
  it_wait_line "$PARSED" '^notice\|branch_office\|Remote\|' "collector-v6"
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
