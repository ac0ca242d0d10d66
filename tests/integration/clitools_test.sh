#!/usr/bin/env bash
# The command line tools of the running daemon against a host behind it: ping and
# traceroute run on the LAN settings object (source tun0's address) towards a host in a
# namespace of this test's own, joined to the daemon's by a veth pair. Their lines reach
# the socket client and an `ssh -tt` client as the program writes them; Ctrl-C on SSH
# ends ping at once with its statistics, and a socket client that goes ends the program.
# Hostile arguments are refused or limited and never reach a program as options or
# through a shell.
#
# The far host sits on a link of its own (far0), not on the LAN port: a rule of the test
# sends tun0's traffic to it through the kernel, so what is checked here is the tools and
# their transports, not the routing core's delivery.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v ssh >/dev/null || it_fail "ssh missing: run scripts/setup"
command -v traceroute >/dev/null || it_fail "traceroute missing: run scripts/setup"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
DRIVER=$IT_SOURCE_DIR/tests/integration/clitools.py
NS=
FAR_ADDRESS=10.77.0.2
CLIENT_DIR=$IT_TMP/client
KNOWN=/run/sandbox/known_hosts
CLIENTS=0
PASSWORD=
ADDRESS=
mkdir -p "$CLIENT_DIR"

# The daemon's namespace NAME and the far host's, new for each case: a second start of
# the daemon in one namespace puts its rule for tun0's address ahead of the test's.
start_daemon() {
  NS=$(it_netns "$1")
  local far
  far=$(it_netns "$1-far")
  it_link_pair "$NS" 10.77.0.1 "$far" "$FAR_ADDRESS" far0
  ip -n "$far" route add 172.23.0.0/16 via 10.77.0.1
  it_start_serving node "$NS" "$DAEMON"
  it_sshcli_address node
  ADDRESS=$REPLY
  # Ahead of the daemon's own rule for tun0's address, which leads into tun0.
  ip -n "$NS" rule add pref 100 to 10.77.0.0/24 lookup main
  PASSWORD=$(it_read node etc/corvalin-rootpassword)
  [[ -n $PASSWORD ]] || it_fail "no initial root password"
  it_ssh_known_host node "$NS" "$ADDRESS"
  echo "$REPLY" >"$CLIENT_DIR/known_hosts"
}

# The socket client with root's login and the command lines given; output in CLI_OUT.
cli() {
  CLIENTS=$((CLIENTS + 1))
  # ping waits 10 s for the answer to its last request when one is lost.
  it_run "client$CLIENTS" --netns "$NS" -- python3 "$CLIENT" --reply-wait 30 "USER root" "PASSWORD $PASSWORD" "$@"
  assert_eq 0 "$REPLY" "the client's status; stderr: $(cat "$(it_err "client$CLIENTS")")"
  CLI_OUT=$(cat "$(it_out "client$CLIENTS")")
}

# Every text given appears in CLI_OUT, in this order.
assert_replies() {
  local rest=$CLI_OUT text
  for text in "$@"; do
    [[ $rest == *"$text"* ]] || it_fail "reply '$text' missing (in order) in: ${CLI_OUT:0:2000}"
    rest=${rest#*"$text"}
  done
}

# Waits until no process named NAME runs in the daemon's namespace.
wait_program_gone() {
  local name=$1 end=$((SECONDS + IT_TIMEOUT)) pid
  while :; do
    local found=0
    for pid in $(ip netns pids "$NS"); do
      [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$name" ]] && found=1
    done
    ((found)) || return 0
    ((SECONDS < end)) || it_fail "$name still runs in the daemon's namespace"
    it_sleep 0.2
  done
}

case_ping_and_traceroute_stream_their_lines() {
  start_daemon streams
  cli "TOOL LANSETTINGS.PING -c 2 -s 100 $FAR_ADDRESS" \
    "TOOL LANSETTINGS.TRACEROUTE -n -q 1 -m 3 $FAR_ADDRESS" "PWD"
  assert_match $'STREAM [^ ]+ is delimiter; Ping tool\n=== ICMP Ping through LAN ===' "$CLI_OUT" "ping stream"
  assert_match "== Result ==" "$CLI_OUT" "ping result heading"
  assert_match "PING $FAR_ADDRESS \\($FAR_ADDRESS\\) from 172\\.23\\.0\\.1 : 100\\(128\\) bytes of data" "$CLI_OUT" \
    "ping's first line"
  assert_match "108 bytes from $FAR_ADDRESS: icmp_seq=2" "$CLI_OUT" "second echo reply"
  assert_match "2 packets transmitted, 2 received, 0% packet loss" "$CLI_OUT" "ping statistics"
  assert_match "STREAM [^ ]+ is delimiter; Traceroute tool" "$CLI_OUT" "traceroute stream"
  assert_match "traceroute to $FAR_ADDRESS \\($FAR_ADDRESS\\), 3 hops max" "$CLI_OUT" "traceroute's first line"
  assert_match " 1  $FAR_ADDRESS  [0-9.]+ ms" "$CLI_OUT" "the far host as the first hop"
  assert_match "Current path is" "$CLI_OUT" "the session goes on after the tools"

  # Socket: lines arrive while ping still runs (its count of 10^12 is limited to 999,
  # which would run for minutes); the client that goes ends it.
  it_run live --netns "$NS" -- python3 "$DRIVER" socket-live "$PASSWORD" \
    "TOOL LANSETTINGS.PING -c 1000000000000 $FAR_ADDRESS" 2
  assert_eq 0 "$REPLY" "socket live lines: $(cat "$(it_out live)" "$(it_err live)")"
  it_wait_output node "\[SSHCLI\] SIGINT to pid [0-9]+"
  wait_program_gone ping

  # SSH: Ctrl-C ends ping with its statistics, which still reach the client.
  # In the sandbox "client", whose state folder holds the known hosts.
  it_run client --netns "$NS" -- python3 "$DRIVER" ssh-ctrlc "$ADDRESS" "$PASSWORD" "$KNOWN" \
    "TOOL LANSETTINGS.PING -c 999 $FAR_ADDRESS" 2
  assert_eq 0 "$REPLY" "ssh Ctrl-C: $(cat "$(it_out client)" "$(it_err client)")"
  wait_program_gone ping
  it_stop node
}

case_hostile_arguments_never_reach_a_program() {
  start_daemon hostile
  local long
  long=$(printf 'a%.0s' {1..10000})
  # Options that are no option of the tool, or a host that would be one: refused before
  # any program runs. Each entry: the tool's arguments, then the reply.
  local cases=(
    "PING -x|ERROR 132"
    "PING -c|ERROR 132"
    "PING -c 5|ERROR 131"
    "PING \"-fI\"|ERROR 132"
    "PING -c 2 -- -f|ERROR 132"
    "TRACEROUTE -x $FAR_ADDRESS|ERROR 132"
    "TRACEROUTE \"-Fn\"|ERROR 132"
  )
  local entry lines=() expected=()
  for entry in "${cases[@]}"; do
    lines+=("TOOL LANSETTINGS.${entry%%|*}")
    expected+=("${entry#*|}")
  done
  cli "${lines[@]}" "PWD"
  assert_replies "${expected[@]}" "Current path is"

  # Hosts that are no host: headings, no result, no program, no shell; the session goes on.
  local hosts=(
    "\"$FAR_ADDRESS; touch /tmp/pwned1\""
    "\"\$(touch /tmp/pwned2)\""
    "\"\`touch /tmp/pwned3\`\""
    "\"$FAR_ADDRESS|touch /tmp/pwned4\""
    "\"$FAR_ADDRESS && touch /tmp/pwned5\""
    "\"a'b\""
    "$long"
  )
  local host tool
  lines=()
  for tool in PING TRACEROUTE; do
    for host in "${hosts[@]}"; do
      lines+=("TOOL LANSETTINGS.$tool $host")
    done
  done
  cli "${lines[@]}" "PWD"
  [[ $CLI_OUT != *"== Result =="* ]] || it_fail "a tool ran for a host that is none: ${CLI_OUT:0:2000}"
  assert_eq 14 "$(grep -cE 'is delimiter; (Ping|Traceroute) tool' <<<"$CLI_OUT")" "streams for the hosts"
  assert_match "Current path is" "$CLI_OUT" "the session after the hosts"
  local i
  for i in 1 2 3 4 5; do
    assert_absent "$(it_state node)/tmp/pwned$i"
  done

  # Counts out of range are limited: -5 sends one echo request.
  cli "TOOL LANSETTINGS.PING -c -5 $FAR_ADDRESS" "TOOL LANSETTINGS.PING -c 1 -s 100000 $FAR_ADDRESS" \
    "TOOL LANSETTINGS.TRACEROUTE -n -q 99 -m 0 $FAR_ADDRESS 70000"
  assert_match "1 packets transmitted, 1 received" "$CLI_OUT" "count -5 limited to 1"
  assert_match "from 172\\.23\\.0\\.1 : 1500\\(1528\\) bytes of data" "$CLI_OUT" "size limited to 1500"
  assert_match "traceroute to $FAR_ADDRESS \\($FAR_ADDRESS\\), 1 hops max, 65000 byte packets" "$CLI_OUT" \
    "hops and bytes limited"
  it_stop node
}

it_cases case_ping_and_traceroute_stream_their_lines case_hostile_arguments_never_reach_a_program
