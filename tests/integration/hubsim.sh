# shellcheck shell=bash
# One hub daemon in its sandbox and network namespace, and the node simulator
# (tools/nodesim) in a second namespace, joined by one veth pair. Shared by
# tests/integration/hubscale_test.sh and bench/hubscale; sourced, it only
# defines functions:
#
#   hs_init DIR             work folder (state folder, outputs)
#   hs_up                   namespaces, link, addresses, routes
#   hs_start_hub COUNT      the hub with COUNT tunnels ("n0001".."nCOUNT",
#                           three channels each), up to "Running services"
#   hs_nodesim ARGS...      the simulator in its namespace, against the hub
#   hs_nodesim_start OUT ERR ARGS...   the same in the background, its own
#                           process in HS_SIM_PID (for signals)
#   hs_hub_pid              the hub daemon's process id ("" when it runs no more)
#   hs_down                 everything stopped and removed; safe to call twice
#
#   hub (sandbox)                                    sim
#   eth1 198.18.0.1/24 ----------- veth ----------- eth1 198.18.0.2/24
#   eth0 192.168.20.1/24 -- veth -- lan0 (unused)   10.77.0.0/16 local (each
#                                                   node's own source address)
#
# The simulator binds node i's channels to 10.77.0.0 + i: the hub's limits per
# address (channel connections, handshakes) see one address per node, as
# they would on the internet.

HS_SELF=$(realpath "${BASH_SOURCE[0]}")
HS_ROOT=$(cd "$(dirname "$HS_SELF")/../.." && pwd)
# shellcheck source=sandboxstarted.sh
source "$(dirname "$HS_SELF")/sandboxstarted.sh"

hs_init() {
  HS_DIR=$1
  HS_BUILD=${HS_BUILD:-${CORVALIN_BUILD_DIR:-$HS_ROOT/build}}
  HS_P=${HS_P:-hs$$-}
  HS_HUB_PID=""
  HS_DOWN=0
  mkdir -p "$HS_DIR"
}

hs_log() {
  echo "[hubsim] $*" >&2
}

hs_ns() {
  echo "$HS_P$1"
}

hs_up() {
  local hub sim
  hub=$(hs_ns hub) sim=$(hs_ns sim)
  ip netns add "$hub" && ip netns add "$sim" || { hs_log "making the namespaces failed"; return 1; }
  ip -n "$hub" link add eth1 type veth peer name eth1 netns "$sim"
  ip -n "$hub" link add eth0 type veth peer name lan0 netns "$sim"
  ip -n "$hub" addr add 198.18.0.1/24 dev eth1
  ip -n "$hub" addr add 192.168.20.1/24 dev eth0
  ip -n "$sim" addr add 198.18.0.2/24 dev eth1
  for ns in "$hub" "$sim"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth1 up
  done
  ip -n "$hub" link set eth0 up
  ip -n "$sim" link set lan0 up
  # Every address of the range is the simulator's own, so each node binds
  # its channels to one of them.
  ip -n "$sim" route add local 10.77.0.0/16 dev lo
  ip -n "$hub" route add 10.77.0.0/16 via 198.18.0.2
  # A thousand nodes' handshakes at once must not run into the listener's
  # backlog or the local port range of one address.
  ip netns exec "$hub" sysctl -qw net.core.somaxconn=4096 net.ipv4.tcp_max_syn_backlog=4096
}

hs_password() {
  [[ -s $HS_DIR/tunnel-password ]] || (umask 077 && openssl rand -hex 16 >"$HS_DIR/tunnel-password")
  cat "$HS_DIR/tunnel-password"
}

hs_config() {
  local count=$1 i password
  password=$(hs_password)
  echo "<CONFIGURATION>"
  echo "  <LANSETTINGS><IPADDRESS>192.168.20.1</IPADDRESS><NETMASK>255.255.255.0</NETMASK></LANSETTINGS>"
  echo "  <WANSETTINGS><IPADDRESS>198.18.0.1</IPADDRESS><NETMASK>255.255.255.0</NETMASK></WANSETTINGS>"
  echo "  <TUNNELLIST>"
  for ((i = 1; i <= count; i++)); do
    printf '    <OBJECT__%d><TUNNELNAME>n%04d</TUNNELNAME><PASSWORD>%s</PASSWORD><ENABLED>True</ENABLED><MASTER>True</MASTER>\n' \
      $((i - 1)) "$i" "$password"
    echo "      <TUNNELCHANNELLIST>"
    echo "        <OBJECT__0><CHANNELNAME>link1</CHANNELNAME><ENABLED>True</ENABLED></OBJECT__0>"
    echo "        <OBJECT__1><CHANNELNAME>link2</CHANNELNAME><ENABLED>True</ENABLED></OBJECT__1>"
    echo "        <OBJECT__2><CHANNELNAME>link3</CHANNELNAME><ENABLED>True</ENABLED></OBJECT__2>"
    echo "      </TUNNELCHANNELLIST>"
    echo "    </OBJECT__$((i - 1))>"
  done
  echo "  </TUNNELLIST>"
  echo "</CONFIGURATION>"
}

hs_start_hub() {
  local count=$1 state=$HS_DIR/hub timeout=${HS_HUB_TIMEOUT:-90} end
  mkdir -p "$state/etc" "$state/opt/corvalin/bin"
  ln -f "$HS_BUILD/corvalind" "$state/opt/corvalin/bin/corvalind" 2>/dev/null ||
    cp -f "$HS_BUILD/corvalind" "$state/opt/corvalin/bin/corvalind"
  echo 01-10020-00-10001 >"$state/etc/corvalin-serial"
  (umask 077 && openssl rand -hex 16 >"$state/etc/corvalin-authkey")
  hs_config "$count" >"$state/etc/config-ng.xml"
  rm -f "$state/started"
  setpriv --pdeathsig KILL setsid "$HS_ROOT/scripts/sandbox" --state "$state" --netns "$(hs_ns hub)" -- \
    /run/sandbox/opt/corvalin/bin/corvalind /DEBUG >"$HS_DIR/hub.out" 2>"$HS_DIR/hub.err" </dev/null &
  HS_HUB_PID=$!
  # The time-out is the daemon's: the sandbox's set-up has a bound of its own.
  local status=0
  sandbox_wait_started "$state" "$HS_HUB_PID" $((2 * timeout)) || status=$?
  if ((status == 2)); then
    hs_log "the hub's sandbox had not started the daemon after $((2 * timeout))s (still setting up)"
    return 1
  fi
  end=$((SECONDS + timeout))
  while ((SECONDS < end)); do
    grep -q '\] Running services$' "$HS_DIR/hub.out" 2>/dev/null && return 0
    kill -0 "$HS_HUB_PID" 2>/dev/null || { hs_log "the hub ended: $(tail -n 5 "$HS_DIR/hub.err")"; return 1; }
    sleep 0.2
  done
  hs_log "the hub did not start within ${timeout}s (see $HS_DIR/hub.out)"
  return 1
}

hs_hub_pid() {
  local p
  for p in $(ip netns pids "$(hs_ns hub)" 2>/dev/null); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == corvalind ]] && { echo "$p"; return 0; }
  done
  echo ""
}

hs_nodesim() {
  ip netns exec "$(hs_ns sim)" "$HS_BUILD/tools/corvalin-nodesim" --hub 198.18.0.1 \
    --password-file "$HS_DIR/tunnel-password" "$@"
}

hs_nodesim_start() {
  local out=$1 err=$2
  shift 2
  (exec ip netns exec "$(hs_ns sim)" "$HS_BUILD/tools/corvalin-nodesim" --hub 198.18.0.1 \
    --password-file "$HS_DIR/tunnel-password" "$@" >"$out" 2>"$err") &
  HS_SIM_PID=$!
}

hs_down() {
  local end
  ((HS_DOWN)) && return 0
  HS_DOWN=1
  if [[ -n $HS_HUB_PID ]]; then
    kill -TERM "$HS_HUB_PID" 2>/dev/null || true
    end=$((SECONDS + 20))
    while kill -0 "$HS_HUB_PID" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
    kill -KILL "$HS_HUB_PID" 2>/dev/null || true
    wait "$HS_HUB_PID" 2>/dev/null || true
  fi
  for ns in hub sim; do
    [[ -e /run/netns/$(hs_ns "$ns") ]] && ip netns del "$(hs_ns "$ns")" 2>/dev/null
  done
  return 0
}
