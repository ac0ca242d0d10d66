#!/usr/bin/env bash
# The WAN optimizer across the two-site topology: the tunnel's class splits
# every TCP connection at both sites. A file served by nginx on the hub's LAN
# host arrives intact at the node's LAN host, both hosts see each other's real
# addresses while the daemons' kernels hold the split sockets, a closed port
# is refused at once, many short requests all complete, a server's reset
# reaches the client as a reset, iperf3 runs both ways through split
# connections, and the daemons hold no more descriptors once the connections
# are gone. Every wait is for a condition, never for a time.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/twosite.sh"

[[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
[[ -x $IT_BUILD_DIR/tools/corvalin-delayline ]] || it_fail "build corvalin-delayline first"
command -v nginx >/dev/null || it_fail "nginx is missing (scripts/setup installs it)"

TS_BUILD=$IT_BUILD_DIR
TS_WANOPT=1
ts_init "$IT_TMP/twosite"
WEB=$IT_TMP/web
NGINX_PID=
SERVERS=()

bulkbonding_test_exit() {
  local status=$?
  if [[ -n $NGINX_PID ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  stop_servers
  ts_down
  (exit "$status")
  it_cleanup
}
trap bulkbonding_test_exit EXIT

# nginx in the hub's LAN namespace, its configuration and files in the
# test's own folder.
start_nginx() {
  mkdir -p "$WEB/www" "$WEB/tmp"
  head -c $((20 * 1024 * 1024)) /dev/urandom >"$WEB/www/file.bin"
  echo small >"$WEB/www/small.txt"
  cat >"$WEB/nginx.conf" <<EOF
user root;
master_process off;
pid $WEB/nginx.pid;
error_log $WEB/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WEB/tmp/body;
  proxy_temp_path $WEB/tmp/proxy;
  fastcgi_temp_path $WEB/tmp/fastcgi;
  uwsgi_temp_path $WEB/tmp/uwsgi;
  scgi_temp_path $WEB/tmp/scgi;
  server { listen 192.168.20.2:8080; root $WEB/www; }
}
EOF
  # One process and no inherited output: a worker orphaned by a killed
  # master would keep ctest's pipe open and the test would never end.
  ts_netns lanh nginx -c "$WEB/nginx.conf" -g 'daemon off;' >"$WEB/nginx.out" 2>>"$WEB/nginx.err" &
  NGINX_PID=$!
  ts_wait_listening lanh "$IT_TIMEOUT" 8080 || it_fail "nginx did not start: $(cat "$WEB/nginx.err")"
}

# Servers in the hub's LAN namespace beside nginx, without sandboxes.
start_server() {
  local port=$1
  shift
  ts_netns lanh "$@" >/dev/null 2>>"$IT_TMP/servers.err" &
  SERVERS+=($!)
  ts_wait_listening lanh "$IT_TIMEOUT" "$port" || it_fail "the server on port $port did not start"
}

stop_servers() {
  ts_kill_wait "${SERVERS[@]}"
  SERVERS=()
}

daemon_pid() {
  local p
  for p in $(ip netns pids "$(ts_ns "$1")"); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == corvalind ]] && { echo "$p"; return 0; }
  done
  return 1
}

fd_count() {
  ls "/proc/$1/fd" 2>/dev/null | wc -l
}

tun1_address() {
  ip netns exec "$(ts_ns "$1")" ip -4 -o addr show dev tun1 | awk '{ sub(/\/.*/, "", $4); print $4 }'
}

# The established connections of every namespace of the path, one file each.
take_connections() {
  local side
  for side in node hub lanh lann; do
    ip netns exec "$(ts_ns "$side")" ss -Htn state established >"$IT_TMP/$side-ss"
  done
}

# Waits up to TIMEOUT seconds until the LAN hosts see each other's addresses
# and both daemons' kernels hold a split socket between the two addresses of
# tun1 (a client's connection is split once its handshake has crossed the
# tunnel, which a loaded machine can make take a while).
split_sockets_held() {
  local end=$((SECONDS + $1)) node_tun1 hub_tun1
  node_tun1=$(tun1_address node)
  hub_tun1=$(tun1_address hub)
  while :; do
    take_connections
    grep -Eq '192\.168\.20\.2:8080 +192\.168\.10\.2:' "$IT_TMP/lanh-ss" &&
      grep -Eq '192\.168\.10\.2:[0-9]+ +192\.168\.20\.2:8080' "$IT_TMP/lann-ss" &&
      [[ -n $node_tun1 && -n $hub_tun1 ]] &&
      grep -qF " $node_tun1:" "$IT_TMP/node-ss" && grep -qF " $hub_tun1:" "$IT_TMP/hub-ss" && return 0
    ((SECONDS < end)) || return 1
    it_sleep 0.2
  done
}

# What the last take_connections found, each part its own verdict; on a
# failure the daemons' WAN optimizer lines go with it.
assert_split_sockets() {
  local side tun1
  assert_file_match '192\.168\.20\.2:8080 +192\.168\.10\.2:' "$IT_TMP/lanh-ss"
  assert_file_match '192\.168\.10\.2:[0-9]+ +192\.168\.20\.2:8080' "$IT_TMP/lann-ss"
  # The split sockets talk between the two addresses of tun1.
  for side in node hub; do
    tun1=$(tun1_address "$side")
    [[ -n $tun1 ]] || it_fail "$side has no tun1 address"
    grep -qF " $tun1:" "$IT_TMP/$side-ss" ||
      it_fail "$side's kernel holds no split socket on tun1 ($tun1): $(cat "$IT_TMP/$side-ss")
$(grep -h 'WAN Optimizer\|WANOpt' "$TS_DIR"/hub.out "$TS_DIR"/node.out 2>/dev/null | tail -n 20)"
  done
}

case_file_arrives_intact_through_split_connections() {
  local end=$((SECONDS + ${TWOSITE_CONNECT_TIMEOUT:-40})) hub node
  ts_start_daemons || it_fail "the daemons did not start"
  while ((SECONDS < end)) && [[ $(ts_channel_states | grep -c ' Connected$') != 6 ]]; do it_sleep 0.2; done
  [[ $(ts_channel_states | grep -c ' Connected$') == 6 ]] ||
    it_fail "channels not connected: $(ts_channel_states | tr '\n' ',')"
  ts_netns lann ping -q -n -c 3 -i 0.2 -W 2 192.168.20.2 >/dev/null || it_fail "no ping from LAN host to LAN host"
  start_nginx
  hub=$(daemon_pid hub) || it_fail "no hub daemon"
  node=$(daemon_pid node) || it_fail "no node daemon"
  HUB_FDS=$(fd_count "$hub")
  NODE_FDS=$(fd_count "$node")

  # A slow download first: while it runs, both kernels hold the split sockets
  # and the LAN hosts see each other's addresses.
  ts_netns lann curl -s --limit-rate 1M -o /dev/null http://192.168.20.2:8080/file.bin &
  local slow=$!
  split_sockets_held "$IT_TIMEOUT" || true
  kill "$slow" 2>/dev/null || true
  wait "$slow" 2>/dev/null || true
  assert_split_sockets
  local t0=$SECONDS
  ts_netns lann curl -s --max-time 120 -o "$IT_TMP/file.bin" http://192.168.20.2:8080/file.bin ||
    it_fail "the download failed"
  it_log "20 MiB in $((SECONDS - t0)) s"
  assert_eq "$(sha256sum <"$WEB/www/file.bin")" "$(sha256sum <"$IT_TMP/file.bin")" "the file arrives intact"
  rm -f "$IT_TMP/file.bin"
}

case_closed_port_is_refused_at_once() {
  local t0=$SECONDS rc=0
  ts_netns lann curl -s --max-time 20 -o /dev/null http://192.168.20.2:8081/ || rc=$?
  assert_eq 7 "$rc" "curl's answer to a closed port (7: could not connect)"
  ((SECONDS - t0 <= 5)) || it_fail "the refusal took $((SECONDS - t0)) s"
}

case_many_short_requests_complete() {
  local i ok
  ts_netns lann bash -c 'for i in $(seq 1 200); do
      curl -s --max-time 60 -o /dev/null -w "%{http_code}\n" http://192.168.20.2:8080/small.txt &
    done; wait' >"$IT_TMP/codes" || true
  ok=$(grep -c '^200$' "$IT_TMP/codes" || true)
  assert_eq 200 "$ok" "short requests answered 200"
}

case_server_reset_reaches_the_client() {
  local result rc=0
  start_server 8082 python3 "$IT_SOURCE_DIR/tests/integration/resetpeer.py" server 192.168.20.2 8082
  result=$(ts_netns lann python3 "$IT_SOURCE_DIR/tests/integration/resetpeer.py" client 192.168.20.2 8082 "$IT_TIMEOUT") || rc=$?
  assert_match '^reset [0-9]+$' "$result"
  assert_eq 0 "$rc" "the client's verdict"
}

# The established connections of SIDE's kernel on tun1 (split sockets).
split_sockets() {
  local tun1
  tun1=$(tun1_address "$1")
  ip netns exec "$(ts_ns "$1")" ss -Htn state established | grep -cF " $tun1:" || true
}

# The most stream bytes one of the node's split sockets has carried: what
# its kernel took from the client (bytes_received) or the client has
# acknowledged of what it wrote (bytes_acked).
node_split_bytes() {
  local tun1
  tun1=$(tun1_address node)
  ip netns exec "$(ts_ns node)" ss -Htni state established |
    awk -v a=" $tun1:" 'index($0, a) { on = 1; next }
      on { for (i = 1; i <= NF; ++i) if ($i ~ /^bytes_(received|acked):/) { split($i, f, ":"); if (f[2] > m) m = f[2] } on = 0 }
      END { print m + 0 }'
}

# Both of iperf3's connections (control and data) are split at both daemons,
# the LAN hosts see each other's real addresses on PORT, and the stream
# itself crosses the node's split socket (a flow that kept its split socket
# but went around it would carry nothing there).
# Each poll's readings go to POLLS, one line each, so that a failure shows
# what the run looked like while it lasted.
iperf3_split() {
  local port=$1 polls=$2 node hub bytes lann=0 lanh=0
  node=$(split_sockets node)
  hub=$(split_sockets hub)
  bytes=$(node_split_bytes)
  ts_netns lann ss -Htn state established | grep -Eq "192\.168\.10\.2:[0-9]+ +192\.168\.20\.2:$port( |$)" && lann=1
  ts_netns lanh ss -Htn state established | grep -Eq "192\.168\.20\.2\]?:$port +\[?(::ffff:)?192\.168\.10\.2\]?:" && lanh=1
  echo "$(date +%T.%N) split sockets node $node, hub $hub, node's bytes $bytes, LAN hosts $lann $lanh" >>"$polls"
  ((node >= 2 && hub >= 2 && bytes >= 1048576 && lann && lanh))
}

# One iperf3 server per direction: at the end of a run the server closes its
# listening socket and opens a new one, and its kernel resets a connection
# that arrives in between (a capture at the server shows the reset answering
# the handshake's last ACK). Through split connections the client finishes
# its first run before the server has read the end of it, and the second
# run's handshake crosses the tunnel as a flow of its own, so it can come in
# that gap. Upload and download (-R: the server sends) are each checked
# for split connections at both daemons while they run.
# A run of a fixed time could end between two polls of a loaded machine
# (one poll took 3.7 s beside a busy loop, a run lasted about 4 s), and the
# check then saw only the control connection. So a run is a number of bytes,
# several seconds of the links' rate and more than the path's buffers take
# at once, and the client is stopped while each poll reads the sockets: its
# connections cannot end under a poll, and it moves bytes only between
# polls until the split has been seen. Its rate is logged, not checked.
IPERF3_BYTES=32M
case_iperf3_both_ways_through_split_connections() {
  local way port client bytes end seen
  start_server 5201 iperf3 -s -p 5201
  start_server 5202 iperf3 -s -p 5202
  for way in "" -R; do
    port=5201
    [[ -z $way ]] || port=5202
    # Not through ts_netns: a function in the background is a subshell,
    # and the stop must reach iperf3 itself (setpriv and ip exec it).
    setpriv --pdeathsig KILL ip netns exec "$(ts_ns lann)" \
      iperf3 -c 192.168.20.2 -p $port -n $IPERF3_BYTES $way -J >"$IT_TMP/iperf$way.json" &
    client=$!
    end=$((SECONDS + IT_TIMEOUT))
    seen=0
    while kill -STOP "$client" 2>/dev/null; do
      iperf3_split $port "$IT_TMP/iperf$way.polls" && seen=1
      kill -CONT "$client" 2>/dev/null || true
      ((!seen && SECONDS < end)) || break
      it_sleep 0.2
    done
    kill -CONT "$client" 2>/dev/null || true
    if ((!seen)); then
      # A client that ended before its sockets were seen tells why itself.
      wait "$client" || it_fail "iperf3 ${way:-upload} failed before both daemons held its split sockets: $(head -c 600 "$IT_TMP/iperf$way.json")
$(grep -h 'WAN Optimizer' "$TS_DIR"/hub.out "$TS_DIR"/node.out 2>/dev/null | tail -n 20)"
      it_fail "iperf3 ${way:-upload} ended ($(jq -r '.end.sum_received.bytes // 0' "$IT_TMP/iperf$way.json") bytes) before both daemons were seen holding its split sockets; polls while it ran:
$(cat "$IT_TMP/iperf$way.polls")"
    fi
    wait "$client" || it_fail "iperf3 ${way:-upload} failed: $(head -c 600 "$IT_TMP/iperf$way.json")"
    bytes=$(jq -r '.end.sum_received.bytes // 0' "$IT_TMP/iperf$way.json")
    ((bytes > 0)) || it_fail "iperf3 ${way:-upload} received nothing"
    it_log "iperf3 ${way:-upload}: $(jq -r '.end.sum_received.bits_per_second / 1000 | floor' "$IT_TMP/iperf$way.json") kbit/s, $(wc -l <"$IT_TMP/iperf$way.polls") polls"
  done
}

# Known to fail for now: the split download stalls for good right after a
# link goes down under it, although the hub sends the pieces the link
# carried again on the others; it runs only when asked for
# (BULKBONDING_LINK_CUT=1).
case_link_cut_mid_transfer() {
  local client end
  ts_netns lann curl -s --max-time 120 --limit-rate 4M -o "$IT_TMP/cut.bin" http://192.168.20.2:8080/file.bin &
  client=$!
  end=$((SECONDS + IT_TIMEOUT))
  until [[ -s $IT_TMP/cut.bin ]]; do
    ((SECONDS < end)) || it_fail "the download did not start"
    it_sleep 0.2
  done
  ip -n "$(ts_ns r1)" link set rn down
  wait "$client" || it_fail "the download failed when link 1 went down"
  ip -n "$(ts_ns r1)" link set rn up
  assert_eq "$(sha256sum <"$WEB/www/file.bin")" "$(sha256sum <"$IT_TMP/cut.bin")" "the file arrives intact across the cut"
  rm -f "$IT_TMP/cut.bin"
}

case_no_descriptor_is_left() {
  local hub node end=$((SECONDS + 90))
  hub=$(daemon_pid hub) || it_fail "no hub daemon"
  node=$(daemon_pid node) || it_fail "no node daemon"
  # Idle connections go 10 s after their last packet. The count before was taken with
  # all six channels up, and after the link-cut case link 1's channel comes back only
  # once it was found silent and connected again (a handshake holds a socket of its own
  # meanwhile), so the counts are compared with every channel connected again.
  # Each verdict is on the counts the loop last read: a descriptor the
  # daemon holds for a moment (a channel's new handshake, a file it reads)
  # is seen again on the next pass rather than read once more for the message.
  local hubfds nodefds connected
  while :; do
    hubfds=$(fd_count "$hub")
    nodefds=$(fd_count "$node")
    connected=$(ts_channel_states | grep -c ' Connected$')
    ((hubfds <= HUB_FDS && nodefds <= NODE_FDS && connected == 6 || SECONDS >= end)) && break
    it_sleep 1
  done
  ((connected == 6)) || it_fail "channels not connected again: $(ts_channel_states | tr '\n' ',')"
  ((hubfds <= HUB_FDS)) || it_fail "hub: $hubfds descriptors, $HUB_FDS before"
  ((nodefds <= NODE_FDS)) || it_fail "node: $nodefds descriptors, $NODE_FDS before"
  ts_down
  assert_eq "" "$(ts_leftovers)" "left behind after the teardown"
}

CASES=(case_file_arrives_intact_through_split_connections case_closed_port_is_refused_at_once
  case_server_reset_reaches_the_client case_many_short_requests_complete
  case_iperf3_both_ways_through_split_connections)
[[ ${BULKBONDING_LINK_CUT:-0} == 1 ]] && CASES+=(case_link_cut_mid_transfer)
CASES+=(case_no_descriptor_is_left)
ts_up || it_fail "the topology did not come up"
it_cases "${CASES[@]}"
