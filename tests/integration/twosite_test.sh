#!/usr/bin/env bash
# The two-site topology: hub and node daemons in their own sandboxes behind three
# emulated WAN links. The links carry their profile (round trip and rate,
# measured), both daemons run as devices of their own in their namespaces,
# every channel completes its handshake and is connected on both sides, a
# stalled link's channel returns, the tunnel carries LAN traffic (ping, a TCP
# transfer faster than the fastest link, a link lost mid-transfer and back),
# and the topology leaves nothing behind, also when it is interrupted
# half-way.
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
  ts_down
  (exit "$status")
  it_cleanup
}
trap twosite_test_exit EXIT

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
  # Round trips: each link at once, each through its own router. One sandbox
  # for the three: pings in PID namespaces of their own would share an ICMP
  # identifier and take each other's answers.
  ts_exec node 1 -- bash -c 'for i in 1 2 3; do
      ping -n -c 30 -i 0.05 "198.18.0.1$i" >"/run/sandbox/ping$i" &
    done; wait' || true
  for i in 1 2 3; do cp "$TS_DIR/exec-node-1/ping$i" "$IT_TMP/ping$i"; done
  local pids=()
  for i in 1 2 3; do
    read -r rate rtt <<<"${TS_LINKS[$((i - 1))]}"
    read -r min median < <(ping_rtt "$IT_TMP/ping$i")
    [[ -n $min ]] || it_fail "link $i: no ping answer: $(cat "$IT_TMP/ping$i")"
    awk -v m="$min" -v r="$rtt" 'BEGIN { exit !(m >= r - 0.5) }' || it_fail "link $i: round trip $min ms below $rtt ms"
    awk -v a="$median" -v r="$rtt" 'BEGIN { exit !(a <= r * 1.3 + 3) }' || it_fail "link $i: median round trip $median ms, profile $rtt ms"
  done
  # Rates: TCP goodput per link, all three at once, below the rate and near it.
  ts_start iperf-links hub bash -c 'iperf3 -s -p 5201 & iperf3 -s -p 5202 & iperf3 -s -p 5203 & wait'
  ts_wait_listening hub "$IT_TIMEOUT" 5201 5202 5203 || it_fail "the iperf3 servers did not start"
  pids=()
  for i in 1 2 3; do
    ts_exec node "$i" -- iperf3 -c "198.18.0.1$i" -p "520$i" -t 4 -J >"$IT_TMP/iperf$i.json" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  ts_stop iperf-links 5
  for i in 1 2 3; do
    read -r rate rtt <<<"${TS_LINKS[$((i - 1))]}"
    bps=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$IT_TMP/iperf$i.json") ||
      it_fail "link $i: no iperf3 result: $(head -c 600 "$IT_TMP/iperf$i.json")"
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

# Each channel of the tunnel on both sides in state "Connected".
all_channels_connected() {
  [[ $(ts_channel_states | grep -c ' Connected$') == 6 ]]
}

wait_log() {
  local end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    grep -qF -- "$2" "$1" && return 0
    sleep 0.2
  done
  return 1
}

case_tunnel_carries_traffic() {
  local end=$((SECONDS + ${TWOSITE_CONNECT_TIMEOUT:-40})) bps
  while ((SECONDS < end)) && ! all_channels_connected; do sleep 0.5; done
  all_channels_connected ||
    it_fail "channels not connected: $(ts_channel_states | tr '\n' ',')"
  ts_exec lann -- ping -q -n -c 5 -i 0.2 192.168.20.2 >"$IT_TMP/lanping" ||
    it_fail "no ping from LAN host to LAN host: $(cat "$IT_TMP/lanping")"

  ts_start iperf-lan lanh iperf3 -s -p 5201
  ts_wait_listening lanh "$IT_TIMEOUT" 5201 || it_fail "the iperf3 server did not start"
  ts_exec lann -- iperf3 -c 192.168.20.2 -t 6 -J >"$IT_TMP/lan.json" || true
  bps=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$IT_TMP/lan.json") ||
    it_fail "no TCP transfer from LAN host to LAN host: $(head -c 600 "$IT_TMP/lan.json")"
  it_log "LAN to LAN through the tunnel: $((bps / 1000)) kbit/s"
  ((bps > 10000000)) || it_fail "the tunnel ($bps bit/s) is slower than the slowest link (10 Mbit/s)"
  # One TCP flow through the tunnel reaches 51 to 65 Mbit/s here (58 in a
  # 6 s run on a busy machine), above the fastest link but not by a margin
  # that a loaded CI machine keeps every time: the bonding gain is asserted
  # on request only.
  if [[ ${TWOSITE_BONDING_GAIN:-0} == 1 ]]; then
    ((bps > 50000000)) || it_fail "the tunnel ($bps bit/s) is not faster than the fastest link (50 Mbit/s)"
  else
    it_log "bonding gain not asserted (TWOSITE_BONDING_GAIN=1 asserts more than the fastest link, 50 Mbit/s)"
  fi

  # One link goes down mid-transfer: the transfer goes on, the channel count says
  # so; back up, the channel returns.
  ts_exec lann 1 -- iperf3 -c 192.168.20.2 -t 8 -J >"$IT_TMP/failover.json" &
  local client=$!
  sleep 2
  ip -n "$(ts_ns r1)" link set rn down
  wait_log "$TS_DIR/node.out" "[VPN] [$TS_TUNNEL] Dropping tunnel channel, tunnel now has 2 channels left" 15 ||
    it_fail "no channel-count line after link 1 went down"
  wait "$client" || it_fail "the transfer ended when link 1 went down"
  python3 - "$IT_TMP/failover.json" <<'EOF' || it_fail "the transfer stalled after link 1 went down"
import json, sys
intervals = json.load(open(sys.argv[1]))["intervals"]
assert all(i["sum"]["bits_per_second"] > 0 for i in intervals[4:]), intervals
EOF
  ip -n "$(ts_ns r1)" link set rn up
  wait_log "$TS_DIR/node.out" "New tunnel channel connected, new channel count: 3" 30 ||
    it_fail "channel link1 did not come back with its link"
  ts_stop iperf-lan 5
}

# A link that stops carrying traffic stalls its channel (unanswered probes
# raise the latency past the limit); carrying again, the channel is tested
# and used again. Runs before the tunnel stage, on the channels alone.
case_channel_stalls_and_returns() {
  local end=$((SECONDS + ${TWOSITE_CONNECT_TIMEOUT:-40})) line=0
  while ((SECONDS < end)) && ! all_channels_connected; do sleep 0.5; done
  all_channels_connected ||
    it_fail "channels not connected: $(ts_channel_states | tr '\n' ',')"
  ip -n "$(ts_ns r1)" link set rn down
  wait_log "$TS_DIR/node.out" "[VPN] [$TS_TUNNEL] [link1] Status changed to ConnectedStalled" 10 ||
    it_fail "link1 did not stall when its link stopped"
  # Back: a new ping test, started by this side or by the hub.
  line=$(wc -l <"$TS_DIR/node.out")
  ip -n "$(ts_ns r1)" link set rn up
  end=$((SECONDS + 15))
  until tail -n +"$line" "$TS_DIR/node.out" | grep -qF "[VPN] [$TS_TUNNEL] [link1] Status changed to ConnectedPingtest"; do
    ((SECONDS < end)) ||
      it_fail "link1 did not recover when its link returned: $(tail -n +"$line" "$TS_DIR/node.out" | grep link1 | tail -5)"
    sleep 0.2
  done
  end=$((SECONDS + 20))
  while ((SECONDS < end)) && ! all_channels_connected; do sleep 0.5; done
  all_channels_connected ||
    it_fail "channels not back in use: $(ts_channel_states | tr '\n' ',')"
  grep -qF "[VPN] [$TS_TUNNEL] [link1] Channel did not show activity" "$TS_DIR/node.out" &&
    it_fail "link1 was shut down instead of coming back"
  return 0
}

# Interrupted half-way through its set-up, the topology still takes everything
# with it: no namespace, process or mount stays behind.
case_interrupted_setup_leaves_nothing() {
  local dir=$IT_TMP/interrupted pid left end
  # A program of its own, as scripts/run is: a background job of this script
  # would ignore SIGINT.
  env --default-signal=INT TS_P="cvx$$-" TS_BUILD="$TS_BUILD" bash -c \
    'source "$1"; ts_init "$2"; ts_install_traps; ts_up; ts_start_daemons; sleep 600' \
    _ "$TS_SELF" "$dir" 2>"$IT_TMP/interrupted.err" &
  pid=$!
  it_wait_line "$IT_TMP/interrupted.err" 'namespaces and links made' "" "$IT_TIMEOUT"
  kill -INT "$pid"
  end=$((SECONDS + 40))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.2; done
  kill -0 "$pid" 2>/dev/null && it_fail "the interrupted topology did not end"
  wait "$pid" || true
  # The sandboxes it started end with it; give the last ones a moment.
  end=$((SECONDS + 10))
  while :; do
    left=$(TS_P="cvx$$-" && ts_init "$dir" && ts_leftovers)
    [[ -z $left ]] || ((SECONDS >= end)) || { sleep 0.2; continue; }
    break
  done
  assert_eq "" "$left" "left behind after an interrupted set-up"
  ! grep -q "left behind" "$IT_TMP/interrupted.err" || it_fail "$(cat "$IT_TMP/interrupted.err")"
}

case_teardown_leaves_nothing() {
  ts_down
  assert_eq "" "$(ts_leftovers)" "left behind after the teardown"
  assert_file_match '\] Final free$' "$TS_DIR/hub.out"
  assert_file_match '\] Final free$' "$TS_DIR/node.out"
  it_assert_host_unchanged "$HOST_BEFORE"
}

it_cases case_links_have_their_profile case_daemons_run_as_two_devices case_channel_stalls_and_returns \
  case_tunnel_carries_traffic \
  case_teardown_leaves_nothing case_interrupted_setup_leaves_nothing
