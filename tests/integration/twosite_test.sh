#!/usr/bin/env bash
# The two-site topology: hub and node daemons in their own sandboxes behind three
# emulated WAN links. The links carry their profile (round trip and rate,
# measured), both daemons run as devices of their own in their namespaces,
# every channel completes its handshake and is connected on both sides, a
# stalled link's channel returns, the tunnel carries LAN traffic (ping, a TCP
# transfer faster than the fastest link, a link lost mid-transfer and back)
# while both daemons' health monitors feed their watchdogs and warn of nothing,
# the hub holds its door against a flood of handshakes that never
# authenticate, and the topology leaves nothing behind, also when it is
# interrupted half-way.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/twosite.sh"

[[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
[[ -x $IT_BUILD_DIR/tools/corvalin-delayline ]] || it_fail "build corvalin-delayline first"

HOST_BEFORE=$IT_TMP/host-before
it_host_snapshot "$HOST_BEFORE"
TS_BUILD=$IT_BUILD_DIR
ts_init "$IT_TMP/twosite"

# lib.sh owns the exit trap; the topology goes down before it runs.
twosite_test_exit() {
  local status=$?
  stop_servers
  [[ -z ${INTERRUPTED_PID:-} ]] || kill -INT "$INTERRUPTED_PID" 2>/dev/null || true
  ts_down
  # It tears itself down.
  [[ -z ${INTERRUPTED_PID:-} ]] || wait "$INTERRUPTED_PID" 2>/dev/null || true
  (exit "$status")
  it_cleanup
}
trap twosite_test_exit EXIT

# iperf3 servers in the namespaces, without sandboxes of their own.
SERVERS=()
start_servers() {
  local ns=$1 port
  shift
  for port in "$@"; do
    ts_netns "$ns" iperf3 -s -p "$port" >/dev/null 2>>"$IT_TMP/iperf-servers.err" &
    SERVERS+=($!)
  done
  ts_wait_listening "$ns" "$IT_TIMEOUT" "$@" || it_fail "the iperf3 servers did not start"
}

stop_servers() {
  ts_kill_wait "${SERVERS[@]}"
  SERVERS=()
}

# The received bits per second of an iperf3 result, or "none".
received_bps() {
  jq -r '.end.sum_received.bits_per_second // "none" | if type == "number" then floor else "none" end' "$1" 2>/dev/null ||
    echo none
}

# The least and the median round trip of ping's answers, the first three left
# out (address resolution, the sandboxes starting around them).
ping_rtt() {
  sed -nE 's/.* time=([0-9.]+) ms$/\1/p' "$1" | tail -n +4 | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) print v[1], v[int((NR + 1) / 2)] }'
}

case_links_have_their_profile() {
  local i rate rtt min median bps
  ts_up
  for i in 1 2 3; do
    read -r rate rtt <<<"${TS_LINKS[$((i - 1))]}"
    ip netns exec "$(ts_ns "r$i")" tc qdisc show dev rn >"$IT_TMP/qdisc$i"
    assert_file_match "tbf .*rate ${rate}Mbit" "$IT_TMP/qdisc$i"
    ip netns exec "$(ts_ns "r$i")" iptables -S FORWARD >"$IT_TMP/loss$i"
    assert_file_match '-i rn -m statistic --mode random --probability 0\.0049' "$IT_TMP/loss$i"
    assert_file_match '-i rh -m statistic --mode random --probability 0\.0049' "$IT_TMP/loss$i"
  done
  # Round trips: each link at once, each through its own router. One
  # process for the three: pings in PID namespaces of their own would share
  # an ICMP identifier and take each other's answers.
  ts_netns node bash -c 'for i in 1 2 3; do
      ping -n -c 30 -i 0.05 "198.18.0.1$i" >"$0/ping$i" &
    done; wait' "$IT_TMP" || true
  local pids=()
  for i in 1 2 3; do
    read -r rate rtt <<<"${TS_LINKS[$((i - 1))]}"
    read -r min median < <(ping_rtt "$IT_TMP/ping$i")
    [[ -n $min ]] || it_fail "link $i: no ping answer: $(cat "$IT_TMP/ping$i")"
    awk -v m="$min" -v r="$rtt" 'BEGIN { exit !(m >= r - 0.5) }' || it_fail "link $i: round trip $min ms below $rtt ms"
    awk -v a="$median" -v r="$rtt" 'BEGIN { exit !(a <= r * 1.3 + 3) }' || it_fail "link $i: median round trip $median ms, profile $rtt ms"
  done
  # Rates: TCP goodput per link, all three at once, below the rate and near it.
  start_servers hub 5201 5202 5203
  pids=()
  for i in 1 2 3; do
    ts_netns node iperf3 -c "198.18.0.1$i" -p "520$i" -t 3 -J >"$IT_TMP/iperf$i.json" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  stop_servers
  for i in 1 2 3; do
    read -r rate rtt <<<"${TS_LINKS[$((i - 1))]}"
    bps=$(received_bps "$IT_TMP/iperf$i.json")
    [[ $bps =~ ^[0-9]+$ ]] || it_fail "link $i: no iperf3 result: $(head -c 600 "$IT_TMP/iperf$i.json")"
    it_log "link $i: $((bps / 1000)) kbit/s over a ${rate} Mbit/s link"
    ((bps <= rate * 1050000)) || it_fail "link $i: $bps bit/s exceeds its rate of $rate Mbit/s"
    ((bps >= rate * 600000)) || it_fail "link $i: $bps bit/s, far below its rate of $rate Mbit/s"
  done
}

case_daemons_run_as_two_devices() {
  local side pids found
  ts_start_daemons
  for side in hub node; do
    pids=$(ip netns pids "$(ts_ns "$side")")
    found=0
    for p in $pids; do [[ $(cat "/proc/$p/comm" 2>/dev/null) == corvalind ]] && found=1; done
    assert_eq 1 "$found" "a daemon runs in the $side namespace"
    assert_exists "$TS_DIR/$side/etc/config-ng.bin" "$side stored its configuration"
    assert_absent "$TS_DIR/$side/etc/config-ng.xml" "$side converted its plain configuration"
    assert_exists "$TS_DIR/$side/opt/corvalin/bin/corvalind"
  done
  [[ $(<"$TS_DIR/hub/etc/corvalin-serial") != $(<"$TS_DIR/node/etc/corvalin-serial") ]] ||
    it_fail "hub and node share a serial"
  [[ $(<"$TS_DIR/hub/etc/corvalin-authkey") != $(<"$TS_DIR/node/etc/corvalin-authkey") ]] ||
    it_fail "hub and node share an authentication key"
  ! grep -q -- "$(ts_tunnel_password)" "$TS_DIR/hub/etc/config-ng.bin" "$TS_DIR/node/etc/config-ng.bin" ||
    it_fail "the tunnel password is stored in clear"
}

# The capacities entered for the node's WAN port reach the hub over every
# channel (the node's channels leave through that port; the hub's report none).
case_node_reports_its_link_capacities() {
  local end=$((SECONDS + ${TWOSITE_CONNECT_TIMEOUT:-40})) i
  wait_connected "$end"
  all_channels_connected ||
    it_fail "channels not connected: $(ts_channel_states | tr '\n' ',')"
  ts_cli node "SET WANSETTINGS.LINKSPEED.BANDWIDTHCAPACITYTOWAN 50000" \
    "SET WANSETTINGS.LINKSPEED.BANDWIDTHCAPACITYFROMWAN 40000" ||
    it_fail "the node's command line failed: $CLI_OUT"
  for i in 1 2 3; do
    wait_log "$TS_DIR/hub.out" "[link$i] Remote side has reported an expected maximum link capacity from/to WAN of 40000/50000 KBit/s" 15 ||
      it_fail "the hub got no capacity report over link$i (node's command line: $CLI_OUT): $(grep -F 'Remote side has reported' "$TS_DIR/hub.out" | tail -3)"
  done
  ! grep -qF "Remote side has reported an expected maximum link capacity" "$TS_DIR/node.out" ||
    it_fail "the hub reported capacities of a WAN port it does not connect through"
  it_log "hub: $(grep -F "Remote router has a total bonding capacity of" "$TS_DIR/hub.out" | tail -1)"
}

# Each channel of the tunnel on both sides in state "Connected".
all_channels_connected() {
  [[ $(ts_channel_states | grep -c ' Connected$') == 6 ]]
}

# Polls until all channels are connected or the second END.
wait_connected() {
  while ((SECONDS < $1)) && ! all_channels_connected; do it_sleep 0.2; done
}

# The bonding gain's pass mark, from the link table: beyond the fastest link
# by a share (TWOSITE_GAIN_PERCENT, 10 by default) of what the other links
# add to it, so a changed profile keeps a meaningful check. Prints
# "bit/s fastest_mbit others_mbit", or nothing when a link is not shaped.
gain_pass_mark() {
  local link rate rtt sum=0 fastest=0
  for link in "${TS_LINKS[@]}"; do
    read -r rate rtt <<<"$link"
    ((rate > 0)) || return 0
    sum=$((sum + rate))
    ((rate > fastest)) && fastest=$rate
  done
  echo "$((fastest * 1000000 + (sum - fastest) * 10000 * ${TWOSITE_GAIN_PERCENT:-10})) $fastest $((sum - fastest))"
}

# The least number of answers a working tunnel gets to N pings. Each round
# trip crosses a link each way; were the tunnel to pass the links' loss on
# (its channels resend, so it should hide it), a round trip would be lost
# with p = 1 - (1 - loss)^2 at the lossiest link. The mark leaves out the
# k losses beyond which the chance of more falls below one in a million.
ping_pass_mark() {
  local n=$1 loss=$TS_LOSS l
  for l in "${TS_LINK_LOSS[@]}"; do
    [[ -z $l ]] || loss=$(awk -v a="$loss" -v b="$l" 'BEGIN { print (b > a ? b : a) }')
  done
  awk -v n="$n" -v loss="$loss" 'BEGIN {
    p = 1 - (1 - loss / 100) ^ 2
    if (p <= 0) { print n; exit }
    # term = P(X = k), tail = P(X > k)
    term = (1 - p) ^ n; tail = 1 - term
    for (k = 0; k < n && tail >= 1e-6; ) {
      term = term * (n - k) / (k + 1) * p / (1 - p); k++; tail -= term
    }
    print n - k
  }'
}

# How many answers ping reports in its summary (0 without one).
pings_received() {
  sed -n 's/.* \([0-9]\+\) received.*/\1/p' "$1" | tail -n 1 | grep . || echo 0
}

wait_log() {
  local end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    grep -qF -- "$2" "$1" && return 0
    it_sleep 0.1
  done
  return 1
}

# The health monitor of both daemons through a stretch of load: no warning, and about
# one watchdog write per one-second cycle (bench/healthload runs the long version).
# health_mark marks the start; health_check_since_mark compares. Each count is
# bracketed by clock readings taken before and after it, so that a test stalled
# by a loaded machine between a count and its clock reading widens the window
# each bound allows instead of shifting it.
declare -A HEALTH_WRITES=() HEALTH_START_BEFORE=() HEALTH_START_AFTER=()
health_mark() {
  local side
  for side in hub node; do
    it_now_us
    HEALTH_START_BEFORE[$side]=$REPLY
    HEALTH_WRITES[$side]=$(ts_watchdog_writes "$side")
    it_now_us
    HEALTH_START_AFTER[$side]=$REPLY
  done
}
health_check_since_mark() {
  local side writes longest shortest end_before warnings
  for side in hub node; do
    it_now_us
    end_before=$REPLY
    writes=$(($(ts_watchdog_writes "$side") - HEALTH_WRITES[$side]))
    it_now_us
    # The longest the writes can have had, rounded up, and the shortest.
    longest=$(((REPLY - HEALTH_START_BEFORE[$side] + 999999) / 1000000))
    shortest=$(((end_before - HEALTH_START_AFTER[$side]) / 1000000))
    it_log "$side: $writes watchdog writes in ${shortest}-${longest} s of load"
    # A cycle sleeps a second and then writes: never more than one write a second; a
    # loaded machine may stretch cycles, never to twice their length.
    ((writes <= longest + 2 && writes >= shortest / 2 - 1)) ||
      it_fail "$side fed its watchdog $writes times in ${shortest}-${longest} s"
    warnings=$(ts_health_warnings "$side")
    [[ -z $warnings ]] || it_fail "$side's health monitor warned: $(head -n 3 <<<"$warnings")"
  done
}

case_tunnel_carries_traffic() {
  local end=$((SECONDS + ${TWOSITE_CONNECT_TIMEOUT:-40})) bps
  wait_connected "$end"
  health_mark
  all_channels_connected ||
    it_fail "channels not connected: $(ts_channel_states | tr '\n' ',')"
  # The first packets to a LAN host wait while its address is resolved:
  # every answer counts. The links lose packets by chance, so a working
  # tunnel may miss an answer now and then; it never misses more than the
  # links' loss makes likely.
  local pings=20 least received
  least=$(ping_pass_mark "$pings")
  ts_netns lann ping -q -n -c "$pings" -i 0.2 -W 2 192.168.20.2 >"$IT_TMP/lanping" ||
    [[ $(pings_received "$IT_TMP/lanping") -gt 0 ]] ||
    it_fail "no ping from LAN host to LAN host: $(cat "$IT_TMP/lanping")"
  received=$(pings_received "$IT_TMP/lanping")
  it_log "LAN to LAN ping: $received of $pings answered (at least $least expected)"
  ((received >= least)) ||
    it_fail "only $received of $pings pings from LAN host to LAN host answered, fewer than $least: $(cat "$IT_TMP/lanping")"

  start_servers lanh 5201
  # The first second (TCP's ramp) is left out of the figure. A busy machine
  # can starve the daemons for a moment, so the gain gets three tries; a
  # tunnel that does not bond never passes.
  local try mark fastest others
  read -r mark fastest others <<<"$(gain_pass_mark)"
  [[ -n $mark ]] || it_log "a link of the profile is not shaped: the gain is not checked"
  for try in 1 2 3; do
    ts_netns lann iperf3 -c 192.168.20.2 -t 5 -O 1 -J >"$IT_TMP/lan.json" || true
    bps=$(received_bps "$IT_TMP/lan.json")
    [[ $bps =~ ^[0-9]+$ ]] ||
      it_fail "no TCP transfer from LAN host to LAN host: $(head -c 600 "$IT_TMP/lan.json")"
    it_log "LAN to LAN through the tunnel: $((bps / 1000)) kbit/s (try $try)"
    [[ -z $mark ]] || ((bps > mark)) && break
  done
  [[ -z $mark ]] || ((bps > mark)) ||
    it_fail "the tunnel ($bps bit/s) does not beat the fastest link ($fastest Mbit/s) by ${TWOSITE_GAIN_PERCENT:-10} % of the other links' $others Mbit/s ($mark bit/s)"

  # One link goes down mid-transfer: the transfer goes on, the channel count says
  # so; back up, the channel returns.
  ts_netns lann iperf3 -c 192.168.20.2 -t 6 -J >"$IT_TMP/failover.json" &
  local client=$!
  # The link goes down a second into the transfer, whenever the client starts.
  end=$((SECONDS + IT_TIMEOUT))
  until (($(ts_netns lann ss -Htn state established "dport = :5201" | wc -l) >= 2)); do
    ((SECONDS < end)) || it_fail "the transfer did not start"
    it_sleep 0.1
  done
  it_sleep 1
  ip -n "$(ts_ns r1)" link set rn down
  wait_log "$TS_DIR/node.out" "[VPN] [$TS_TUNNEL] Dropping tunnel channel, tunnel now has 2 channels left" 15 ||
    it_fail "no channel-count line after link 1 went down"
  wait "$client" || it_fail "the transfer ended when link 1 went down"
    # Every second from two after the loss carried data.
  jq -e '(.intervals | length >= 5) and all(.intervals[3:][]; .sum.bits_per_second > 0)' \
    "$IT_TMP/failover.json" >/dev/null ||
    it_fail "the transfer stalled after link 1 went down: $(jq -c '[.intervals[].sum.bits_per_second]' "$IT_TMP/failover.json" 2>&1 | head -c 600)"
  ip -n "$(ts_ns r1)" link set rn up
  wait_log "$TS_DIR/node.out" "New tunnel channel connected, new channel count: 3" 30 ||
    it_fail "channel link1 did not come back with its link"
  stop_servers
  health_check_since_mark
  # Setting up tun0 and tun1 in namespaces without IPv6 asks the kernel nothing it refuses.
  ! grep -F "Failure during system call" "$TS_DIR/hub.out" "$TS_DIR/node.out" ||
    it_fail "a system call of the daemons' start failed"
}

# The hub's daemon process (its threads and memory are read from /proc).
hub_pid() {
  local p
  for p in $(ip netns pids "$(ts_ns hub)"); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == corvalind ]] && { echo "$p"; return 0; }
  done
  return 1
}
hub_threads() {
  ls "/proc/$1/task" 2>/dev/null | wc -l
}
hub_rss_kb() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0
}

# A hostile client on the hub's WAN side holds 300 connections that never authenticate
# (idle, chatting, trickling bytes; opened again as soon as the hub ends one) from 15
# addresses for 45 s, while a transfer runs through the tunnel and a channel reconnects.
# The hub bounds the handshakes in progress and ends every one within its 30 s, the
# tunnel keeps carrying traffic, the channel gets through, and once the flood is over
# the hub's threads and memory come back to where they were.
case_hub_holds_under_a_handshake_flood() {
  local end pid threads0 rss0 threads rss peak=0 sources=() i result line
  wait_connected $((SECONDS + 30))
  all_channels_connected || it_fail "channels not connected: $(ts_channel_states | tr '\n' ',')"
  pid=$(hub_pid) || it_fail "no hub daemon"
  threads0=$(hub_threads "$pid")
  rss0=$(hub_rss_kb "$pid")
  # The attacker sits on router r1's hub side with addresses of its own.
  for i in $(seq 100 114); do
    ip -n "$(ts_ns r1)" addr add "198.18.0.$i/24" dev rh
    sources+=(--source "198.18.0.$i")
  done
  start_servers lanh 5201
  line=$(wc -l <"$TS_DIR/node.out")
  ts_netns r1 python3 "$IT_SOURCE_DIR/tests/integration/hubflood.py" --host 198.18.0.11 \
    "${sources[@]}" --connections 300 --duration 45 >"$IT_TMP/flood.json" 2>"$IT_TMP/flood.err" &
  local flood=$!
  it_sleep 8
  ts_netns lann iperf3 -c 192.168.20.2 -t 20 -J >"$IT_TMP/flooded.json" &
  local client=$!
  # A channel of the node comes back through the flood.
  it_sleep 2
  ip -n "$(ts_ns r3)" link set rn down
  end=$((SECONDS + 30))
  until tail -n +"$line" "$TS_DIR/node.out" | grep -qF "[VPN] [$TS_TUNNEL] Dropping tunnel channel, tunnel now has 2 channels left"; do
    ((SECONDS < end)) || it_fail "link3's channel did not drop with its link"
    it_sleep 0.2
  done
  local dropped
  dropped=$(wc -l <"$TS_DIR/node.out")
  ip -n "$(ts_ns r3)" link set rn up
  end=$((SECONDS + 40))
  until tail -n +"$dropped" "$TS_DIR/node.out" | grep -qF "New tunnel channel connected, new channel count: 3"; do
    ((SECONDS < end)) || it_fail "link3's channel did not get through the flood: $(tail -n +"$dropped" "$TS_DIR/node.out" | grep link3 | tail -5)"
    threads=$(hub_threads "$pid")
    ((threads > peak)) && peak=$threads
    it_sleep 0.5
  done
  while kill -0 "$flood" 2>/dev/null; do
    threads=$(hub_threads "$pid")
    ((threads > peak)) && peak=$threads
    it_sleep 0.5
  done
  wait "$flood" || it_fail "the flood failed: $(tail -n 5 "$IT_TMP/flood.err")"
  wait "$client" || true
  stop_servers
  result=$(cat "$IT_TMP/flood.json")
  it_log "flood: $result; hub threads $threads0 before, $peak at most"
  # The bound: 128 handshakes in progress and 16 spare places.
  ((peak <= threads0 + 144 + 8)) || it_fail "the hub ran $peak threads under the flood ($threads0 before)"
  jq -e '.opened >= 300 and .refused > 0 and .closed_by_hub > 0' <<<"$result" >/dev/null ||
    it_fail "the flood did not fill the hub's places: $result"
  # Accept to data mode in 30 s at most, whatever the peer sends (a loaded
  # machine adds a few seconds of its own).
  jq -e '.longest_closed <= 40 and .oldest_open <= 40' <<<"$result" >/dev/null ||
    it_fail "the hub kept an unauthenticated connection past its deadline: $result"
  assert_file_match '\[VPN-Init\] Incoming connection from 198\.18\.0\.1[01][0-9] refused: all channel handshake places are taken \(128\)' "$TS_DIR/hub.out"
  # The tunnel carried the transfer all along.
  jq -e '(.intervals | length >= 18) and all(.intervals[1:][]; .sum.bits_per_second > 0)' \
    "$IT_TMP/flooded.json" >/dev/null ||
    it_fail "the transfer through the tunnel stalled under the flood: $(jq -c '[.intervals[].sum.bits_per_second]' "$IT_TMP/flooded.json" 2>&1 | head -c 600)"
  ! tail -n +"$line" "$TS_DIR/node.out" | grep -E "\[VPN\] \[$TS_TUNNEL\] \[link[12]\] Status changed to Disconnected" ||
    it_fail "a channel on another link dropped under the flood"
  # Back where it was: threads at once, memory within what the allocator keeps.
  end=$((SECONDS + 30))
  until (($(hub_threads "$pid") <= threads0 + 2)); do
    ((SECONDS < end)) || it_fail "the hub still runs $(hub_threads "$pid") threads after the flood ($threads0 before)"
    it_sleep 0.5
  done
  rss=$(hub_rss_kb "$pid")
  it_log "hub memory: $((rss0 / 1024)) MB before, $((rss / 1024)) MB after the flood"
  ((rss <= rss0 + 32768)) || it_fail "the hub holds $((rss / 1024)) MB after the flood ($((rss0 / 1024)) MB before)"
  for i in $(seq 100 114); do ip -n "$(ts_ns r1)" addr del "198.18.0.$i/24" dev rh; done
  wait_connected $((SECONDS + 20))
}

# A link that stops carrying traffic stalls its channel (unanswered probes
# raise the latency past the limit); carrying again, the channel is tested
# and used again. Runs before the tunnel stage, on the channels alone.
case_channel_stalls_and_returns() {
  local end=$((SECONDS + ${TWOSITE_CONNECT_TIMEOUT:-40})) line=0
  wait_connected "$end"
  all_channels_connected ||
    it_fail "channels not connected: $(ts_channel_states | tr '\n' ',')"
  ip -n "$(ts_ns r1)" link set rn down
  wait_log "$TS_DIR/node.out" "[VPN] [$TS_TUNNEL] [link1] Status changed to ConnectedStalled" 10 ||
    it_fail "link1 did not stall when its link stopped"
  # Back: a new ping test, started by this side or by the hub.
  line=$(wc -l <"$TS_DIR/node.out")
  ip -n "$(ts_ns r1)" link set rn up
  end=$((SECONDS + 30))
  until tail -n +"$line" "$TS_DIR/node.out" | grep -qF "[VPN] [$TS_TUNNEL] [link1] Status changed to ConnectedPingtest"; do
    ((SECONDS < end)) ||
      it_fail "link1 did not recover when its link returned: $(tail -n +"$line" "$TS_DIR/node.out" | grep link1 | tail -5)"
    it_sleep 0.1
  done
  wait_connected $((SECONDS + 20))
  all_channels_connected ||
    it_fail "channels not back in use: $(ts_channel_states | tr '\n' ',')"
  # Either way back is sound: the stalled connection resumes, or, when the
  # kernel's retransmission back-off outlasts the inactivity limit (a loaded
  # machine), the channel is shut down and connects anew.
  if grep -qF "[VPN] [$TS_TUNNEL] [link1] Channel did not show activity" "$TS_DIR/node.out"; then
    it_log "link1 came back through a new connection (shut down for inactivity first)"
  fi
  return 0
}

# Interrupted half-way through its set-up, the topology still takes everything
# with it: no namespace, process or mount stays behind. It starts while the
# first topology goes down (names and folders of its own), interrupted as
# soon as its namespaces and links are made.
INTERRUPTED_DIR=$IT_TMP/interrupted
start_interrupted_setup() {
  # A program of its own, as scripts/run is: a background job of this script
  # would ignore SIGINT.
  env --default-signal=INT TS_P="cvx$$-" TS_BUILD="$TS_BUILD" bash -c \
    'source "$1"; ts_init "$2"; ts_install_traps; ts_up; ts_start_daemons; sleep 600' \
    _ "$TS_SELF" "$INTERRUPTED_DIR" 2>"$IT_TMP/interrupted.err" &
  INTERRUPTED_PID=$!
  (
    end=$((SECONDS + IT_TIMEOUT))
    until grep -qF 'namespaces and links made' "$IT_TMP/interrupted.err"; do
      ((SECONDS < end)) && kill -0 "$INTERRUPTED_PID" 2>/dev/null || exit 1
      it_sleep 0.05
    done
    kill -INT "$INTERRUPTED_PID"
  ) &
  INTERRUPTER_PID=$!
}

case_interrupted_setup_leaves_nothing() {
  local pid=$INTERRUPTED_PID left end
  wait "$INTERRUPTER_PID" ||
    it_fail "the set-up was not interrupted after its namespaces: $(cat "$IT_TMP/interrupted.err")"
  end=$((SECONDS + 40))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do it_sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && it_fail "the interrupted topology did not end"
  wait "$pid" || true
  INTERRUPTED_PID=
  # The sandboxes it started end with it; give the last ones a moment.
  end=$((SECONDS + 10))
  while :; do
    left=$(TS_P="cvx$$-" && ts_init "$INTERRUPTED_DIR" && ts_leftovers)
    [[ -z $left ]] || ((SECONDS >= end)) || { it_sleep 0.1; continue; }
    break
  done
  assert_eq "" "$left" "left behind after an interrupted set-up"
  ! grep -q "left behind" "$IT_TMP/interrupted.err" || it_fail "$(cat "$IT_TMP/interrupted.err")"
}

case_teardown_leaves_nothing() {
  start_interrupted_setup
  ts_down
  assert_eq "" "$(ts_leftovers)" "left behind after the teardown"
  assert_file_match '\] Final free$' "$TS_DIR/hub.out"
  assert_file_match '\] Final free$' "$TS_DIR/node.out"
  it_assert_host_unchanged "$HOST_BEFORE"
}

it_cases case_links_have_their_profile case_daemons_run_as_two_devices case_node_reports_its_link_capacities \
  case_channel_stalls_and_returns \
  case_tunnel_carries_traffic case_hub_holds_under_a_handshake_flood \
  case_teardown_leaves_nothing case_interrupted_setup_leaves_nothing
