# shellcheck shell=bash
# The two-site topology: a hub and a node daemon, each in its own sandbox and
# network namespace, joined by three emulated WAN links, with one LAN host
# behind each. Shared by tests/integration/twosite_test.sh, scripts/run and
# bench/twosite; sourced, it only defines functions and settings:
#
#   ts_init DIR             work folder (state folders, outputs) and settings
#   ts_up                   namespaces, links, emulation, LAN hosts (no daemons)
#   ts_start_daemons        hub, then the nodes, each up to "Running services"
#   ts_prepare_daemon SIDE  SIDE's device (state folder, configuration) before a start
#   ts_cli SIDE LINE...     SIDE's command line as root; replies in CLI_OUT, false
#                           when the client failed
#   ts_down                 everything stopped and removed; safe to call twice
#   ts_install_traps        ts_down on exit, also after SIGINT, SIGTERM, SIGHUP
#   ts_exec NS [SLOT] -- COMMAND...   run COMMAND in namespace NS (a sandbox)
#   ts_netns NS COMMAND...  run a short COMMAND that acts only on namespace NS
#                           (no sandbox: a client, a set-up step)
#   ts_channel_states       "side channel state" lines from the daemons' logs
#   ts_watchdog_writes SIDE / ts_health_warnings SIDE   the daemon's watchdog
#                           stand-in's write count / its health monitor's warnings
#   ts_leftovers            what of this topology still exists (empty: nothing)
#   ts_kill_wait PID...     stop and wait for the caller's background processes
#
#                 node WAN segment (bridge brn)        hub WAN segment (brh)
#  lann --eth0-- node --eth1--+-- r1 (50M, 10ms) --+-- eth1 hub --eth0-- lanh
#  192.168.10.2  .10.1        +-- r2 (20M, 20ms) --+  198.18.0.1       192.168.20.2
#                100.64.0.2   +-- r3 (10M, 40ms) --+  aliases .11 .12 .13
#  lanb --eth0-- nodeb -eth1--+ (TS_THIRD=1 only)
#  192.168.30.2  .30.1
#                100.64.0.3
#
# The node binds every channel to eth1 and aims channel i at the hub's alias
# 198.18.0.1i, which its routes send through router ri (100.64.0.1i); the hub
# answers from that alias, and a rule per alias sends the answer back through
# the same router (198.18.0.2i). A third site (TS_THIRD=1), node "nodeb" with
# its LAN host "lanb", shares the node's WAN segment and holds tunnel
# "siteb" to the hub with one channel through r1. Each router is one emulated link: tbf for the
# rate on both of its ports, the delay line on netfilter queues at its ingress
# (half the round trip each way, so the senders' own queues are not charged),
# random loss with the statistic match, and no segmentation or receive
# offloads on any port of the path.
#
# Run as a program, this file is the inside of the sandboxes:
#   twosite.sh --inside ROLE ARGS...

TS_SELF=$(realpath "${BASH_SOURCE[0]}")
TS_ROOT=$(cd "$(dirname "$TS_SELF")/../.." && pwd)
# shellcheck source=sandboxstarted.sh
source "$(dirname "$TS_SELF")/sandboxstarted.sh"

# The profile: "rate_mbit rtt_ms" per link (rate 0: no emulation at all), and
# the loss in percent each way. Per link, optionally: TS_LINK_LOSS (its own
# loss), TS_LINK_REORDER ("PERCENT:EXTRA_MS": that share of its packets takes
# EXTRA_MS longer each way, behind the packets after them) and TS_LINK_STEPS
# ("RATE,RATE,...:SECONDS": its rate steps through the list, again and again).
TS_LINKS=("50 10" "20 20" "10 40")
TS_LOSS=${TS_LOSS:-0.5}
TS_LINK_LOSS=("" "" "")
TS_LINK_REORDER=("" "" "")
TS_LINK_STEPS=("" "" "")
TS_TUNNEL=site
TS_TUNNEL_B=siteb
# Route flags switched off, as "SIDE:TUNNEL" words (TS_ROUTES=1 switches them
# on everywhere else): TS_NO_PUSH="hub:siteb" keeps the hub from pushing routes
# to the third site, TS_NO_ACCEPT="nodeb:siteb" makes that site refuse them.
TS_NO_PUSH=${TS_NO_PUSH:-}
TS_NO_ACCEPT=${TS_NO_ACCEPT:-}
# TS_LAN_TSO=off (exported) switches the sites' LAN ports' segmentation
# offload off too, so that the daemons write every TCP segment as a frame of
# its own (for tests that compare the kernel's frame counts with packets).

ts_init() {
  TS_DIR=$1
  TS_BUILD=${TS_BUILD:-${CORVALIN_BUILD_DIR:-$TS_ROOT/build}}
  TS_SANDBOX=$TS_ROOT/scripts/sandbox
  # Namespace names carry this process's number: two runs never share one.
  TS_P=${TS_P:-cv$$-}
  TS_NAMESPACES=(wan r1 r2 r3 lann lanh node hub)
  TS_NODES=(node)
  if [[ ${TS_THIRD:-0} == 1 ]]; then
    TS_NAMESPACES+=(lanb nodeb)
    TS_NODES+=(nodeb)
  fi
  declare -gA TS_PID=()
  TS_JOBS=()
  TS_DOWN=0
  mkdir -p "$TS_DIR"
}

# For callers that own no exit trap: every way out tears the topology down.
ts_install_traps() {
  trap ts_down EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

ts_log() {
  echo "[twosite] $*" >&2
}

ts_ns() {
  echo "$TS_P$1"
}

# CPU seconds (user + system) of the daemons of both sides so far.
ts_daemons_cpu() {
  local total=0 side p t
  for side in hub node; do
    for p in $(ip netns pids "$(ts_ns "$side")" 2>/dev/null); do
      [[ $(cat "/proc/$p/comm" 2>/dev/null) == corvalind ]] || continue
      t=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
      total=$((total + t))
    done
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# Starts a sandbox in the background in namespace NS; NAME is its state folder
# and output files in the work folder.
ts_start() {
  local name=$1 ns=$2
  shift 2
  mkdir -p "$TS_DIR/$name"
  # The sandbox removes it too, but only once it runs: a wait begun before
  # must not take the previous run's for this one's.
  rm -f "$TS_DIR/$name/started"
  # A session of its own: a Ctrl-C on the caller's terminal reaches the
  # caller only, whose teardown stops the daemons once and in order.
  setpriv --pdeathsig KILL setsid "$TS_SANDBOX" --state "$TS_DIR/$name" --netns "$(ts_ns "$ns")" -- "$@" \
    >"$TS_DIR/$name.out" 2>"$TS_DIR/$name.err" </dev/null &
  TS_PID[$name]=$!
}

ts_exec() {
  local ns=$1 slot=0
  shift
  if [[ $1 != -- ]]; then
    slot=$1
    shift
  fi
  shift
  mkdir -p "$TS_DIR/exec-$ns-$slot"
  setpriv --pdeathsig KILL "$TS_SANDBOX" --state "$TS_DIR/exec-$ns-$slot" --netns "$(ts_ns "$ns")" -- "$@" \
    2>>"$TS_DIR/exec-$ns-$slot.err"
}

# A sandbox costs about a second of CPU to start, which a loaded machine
# multiplies; a set-up step or a client that acts only on a namespace of
# this topology (its links, addresses, routes, filters and network
# settings) runs in it directly. A namespace that is gone fails the step
# instead of leaving it on the host's.
ts_netns() {
  local ns
  ns=$(ts_ns "$1")
  shift
  [[ -e /run/netns/$ns ]] || { ts_log "namespace $ns missing"; return 1; }
  setpriv --pdeathsig KILL ip netns exec "$ns" "$@"
}

# Waits up to TIMEOUT seconds for a line matching REGEX in FILE while sandbox
# NAME runs, counted from when NAME started its command (its set-up has a
# bound of its own, twice TIMEOUT).
ts_wait_line() {
  local file=$1 regex=$2 name=$3 timeout=${4:-30} end status=0
  sandbox_wait_started "$TS_DIR/$name" "${TS_PID[$name]}" $((2 * timeout)) || status=$?
  if ((status == 2)); then
    ts_log "$name had not started its command after $((2 * timeout))s (still setting up)"
    return 1
  fi
  end=$((SECONDS + timeout))
  while ((SECONDS < end)); do
    grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
    if ! kill -0 "${TS_PID[$name]}" 2>/dev/null; then
      grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
      ts_log "$name ended before '$regex'; $(tail -n 5 "$TS_DIR/$name.err" 2>/dev/null)"
      return 1
    fi
    sleep 0.1
  done
  ts_log "no '$regex' in $file after ${timeout}s"
  return 1
}

# The one-shot sandboxes of a set-up step that run side by side; a teardown
# in the middle of the step stops them before the namespaces go, since a
# sandbox that finds its namespace gone makes a new one.
ts_wait_jobs() {
  local job status=0
  for job in "${TS_JOBS[@]}"; do
    wait "$job" || status=1
  done
  TS_JOBS=()
  return $status
}

ts_up() {
  local ns i rate rtt w
  w=$(ts_ns wan)
  [[ -x $TS_BUILD/tools/corvalin-delayline ]] || { ts_log "build corvalin-delayline first"; return 1; }
  # The namespaces are made as scripts/sandbox makes a missing one (a
  # sandbox each would cost seconds apiece on a small machine), all in one
  # call; the links between them are made from here, as between any two
  # sandboxes, each created inside a namespace of this topology.
  for ns in "${TS_NAMESPACES[@]}"; do
    echo "netns add $(ts_ns "$ns")"
  done | ip -batch - || { ts_log "making the namespaces failed"; return 1; }
  for ns in "${TS_NAMESPACES[@]}"; do
    [[ -e /run/netns/$(ts_ns "$ns") ]] || { ts_log "namespace $ns missing"; return 1; }
  done
  ip -n "$(ts_ns node)" link add eth1 type veth peer name n0 netns "$w"
  ip -n "$(ts_ns hub)" link add eth1 type veth peer name h0 netns "$w"
  ip -n "$(ts_ns node)" link add eth0 type veth peer name eth0 netns "$(ts_ns lann)"
  ip -n "$(ts_ns hub)" link add eth0 type veth peer name eth0 netns "$(ts_ns lanh)"
  for i in 1 2 3; do
    ip -n "$(ts_ns r$i)" link add rn type veth peer name "n$i" netns "$w"
    ip -n "$(ts_ns r$i)" link add rh type veth peer name "h$i" netns "$w"
  done
  if [[ ${TS_THIRD:-0} == 1 ]]; then
    ip -n "$(ts_ns nodeb)" link add eth1 type veth peer name n4 netns "$w"
    ip -n "$(ts_ns nodeb)" link add eth0 type veth peer name eth0 netns "$(ts_ns lanb)"
  fi
  ts_log "namespaces and links made"
  # The routers' emulation runs on in sandboxes; the one-shot steps only
  # set up their namespaces.
  ts_netns wan bash "$TS_SELF" --inside wan 2>"$TS_DIR/setup-wan.err" &
  TS_JOBS+=($!)
  ts_netns lann bash "$TS_SELF" --inside lanhost 192.168.10 2>"$TS_DIR/setup-lann.err" &
  TS_JOBS+=($!)
  ts_netns lanh bash "$TS_SELF" --inside lanhost 192.168.20 2>"$TS_DIR/setup-lanh.err" &
  TS_JOBS+=($!)
  ts_netns hub bash "$TS_SELF" --inside site hub 2>"$TS_DIR/setup-hub.err" &
  TS_JOBS+=($!)
  ts_netns node bash "$TS_SELF" --inside site node 2>"$TS_DIR/setup-node.err" &
  TS_JOBS+=($!)
  if [[ ${TS_THIRD:-0} == 1 ]]; then
    ts_netns lanb bash "$TS_SELF" --inside lanhost 192.168.30 2>"$TS_DIR/setup-lanb.err" &
    TS_JOBS+=($!)
    ts_netns nodeb bash "$TS_SELF" --inside site nodeb 2>"$TS_DIR/setup-nodeb.err" &
    TS_JOBS+=($!)
  fi
  for i in 1 2 3; do
    read -r rate rtt <<<"${TS_LINKS[$((i - 1))]}"
    mkdir -p "$TS_DIR/r$i/tools"
    cp -f "$TS_BUILD/tools/corvalin-delayline" "$TS_DIR/r$i/tools/"
    ts_start "r$i" "r$i" bash "$TS_SELF" --inside router "$i" "$rate" "$rtt" "${TS_LINK_LOSS[$((i - 1))]:-$TS_LOSS}" \
      "${TS_LINK_REORDER[$((i - 1))]:-}" "${TS_LINK_STEPS[$((i - 1))]:-}"
  done
  ts_wait_jobs || { ts_log "setting up a namespace failed (see $TS_DIR/setup-*.err)"; return 1; }
  for i in 1 2 3; do
    ts_wait_line "$TS_DIR/r$i.err" 'delayline: queue 1 delays|forwards unshaped' "r$i" 20 || return 1
  done
  local extra=""
  for i in 1 2 3; do
    [[ -z ${TS_LINK_LOSS[$((i - 1))]:-} ]] || extra+="; link $i loss ${TS_LINK_LOSS[$((i - 1))]}%"
    [[ -z ${TS_LINK_REORDER[$((i - 1))]:-} ]] || extra+="; link $i late share:ms ${TS_LINK_REORDER[$((i - 1))]}"
    [[ -z ${TS_LINK_STEPS[$((i - 1))]:-} ]] || extra+="; link $i rate steps ${TS_LINK_STEPS[$((i - 1))]}"
  done
  ts_log "links up: ${TS_LINKS[*]} (Mbit/s, ms RTT), ${TS_LOSS}% loss each way$extra"
}

# A device of its own for each daemon: identity files, configuration and the
# program installed in its state folder (it clears folders beside itself).
ts_prepare_daemon() {
  local side=$1 state=$TS_DIR/$1 serial
  mkdir -p "$state/etc" "$state/opt/corvalin/bin"
  # A link where the file system allows: a copy of the program costs
  # seconds on a busy machine.
  ln -f "$TS_BUILD/corvalind" "$state/opt/corvalin/bin/corvalind" 2>/dev/null ||
    cp -f "$TS_BUILD/corvalind" "$state/opt/corvalin/bin/corvalind"
  # The plain pages' stylesheet and title images, as an installed appliance has them.
  mkdir -p "$state/opt/corvalin/webspace"
  cp -rf "$TS_ROOT/webspace/." "$state/opt/corvalin/webspace/"
  if [[ ! -e $state/etc/corvalin-serial ]]; then
    case $side in
      hub) serial=01-10020-00-10001 ;;
      node) serial=01-10020-00-20002 ;;
      *) serial=01-10020-00-30003 ;;
    esac
    echo "$serial" >"$state/etc/corvalin-serial"
    openssl rand -hex 16 >"$state/etc/corvalin-authkey"
    chmod 600 "$state/etc/corvalin-authkey"
  fi
  # TS_RECONFIGURE=1: the configuration is written anew (the device keeps its
  # identity), for a restart with other settings.
  [[ ${TS_RECONFIGURE:-0} == 1 ]] && rm -f "$state/etc/config-ng.bin"
  [[ -e $state/etc/config-ng.bin ]] || ts_config "$side" >"$state/etc/config-ng.xml"
}

ts_cli() {
  local side=$1 password
  shift
  password=$(cat "$TS_DIR/$side/etc/corvalin-rootpassword") || return 1
  CLI_OUT=$(ts_netns "$side" python3 "$TS_ROOT/tests/integration/cliclient.py" \
    "USER root" "PASSWORD $password" "$@" "EXIT" 2>&1)
}

# The tunnel password is made once per work folder and stays there.
ts_tunnel_password() {
  [[ -s $TS_DIR/tunnel-password ]] || (umask 077 && openssl rand -hex 16 >"$TS_DIR/tunnel-password")
  cat "$TS_DIR/tunnel-password"
}

# "<PUSHROUTES>…<ACCEPTROUTES>…" of SIDE's TUNNEL, empty without TS_ROUTES=1.
ts_route_flags() {
  local key="$1:$2" push=True accept=True
  [[ ${TS_ROUTES:-0} == 1 ]] || return 0
  [[ " $TS_NO_PUSH " == *" $key "* ]] && push=False
  [[ " $TS_NO_ACCEPT " == *" $key "* ]] && accept=False
  echo "<PUSHROUTES>$push</PUSHROUTES><ACCEPTROUTES>$accept</ACCEPTROUTES>"
}

# Tunnel NAME of SIDE as list item INDEX, with CHANNELS channels (links 1 to
# CHANNELS); a node's tunnel names the hub.
ts_tunnel_config() {
  local side=$1 name=$2 index=$3 channels=$4 master=True hostname="" i rate _
  if [[ $side != hub ]]; then
    master=False hostname="<HOSTNAME>198.18.0.1</HOSTNAME>"
  fi
  echo "    <OBJECT__$index>"
  echo "      <TUNNELNAME>$name</TUNNELNAME>$hostname"
  echo "      <PASSWORD>$(ts_tunnel_password)</PASSWORD>"
  echo "      <ENABLED>True</ENABLED>"
  echo "      <MASTER>$master</MASTER>$(ts_route_flags "$side" "$name")"
  echo "      <TUNNELCHANNELLIST>"
  for ((i = 1; i <= channels; i++)); do
    # Each channel's capacity to WAN is its link's rate, as an administrator
    # enters it; a channel without one gets no sending credit.
    read -r rate _ <<<"${TS_LINKS[$((i - 1))]}"
    ((rate > 0)) || rate=1000
    echo "        <OBJECT__$((i - 1))><CHANNELNAME>link$i</CHANNELNAME><ENABLED>True</ENABLED>"
    # TS_AUTOTUNE=1 (or TS_DEFAULTS=1): as a default channel comes, no
    # capacity and bandwidth autotuning on.
    if [[ ${TS_AUTOTUNE:-0} == 1 || ${TS_DEFAULTS:-0} == 1 ]]; then
      echo "          <BANDWIDTHAUTOTUNING>True</BANDWIDTHAUTOTUNING>"
    else
      echo "          <MAXBANDWIDTHTOWAN>$((rate * 1000))</MAXBANDWIDTHTOWAN><BANDWIDTHAUTOTUNING>False</BANDWIDTHAUTOTUNING>"
    fi
    [[ $side != hub ]] && echo "          <HOSTNAME>198.18.0.1$i</HOSTNAME>"
    # TS_LOG_TUNING=1: the autotuning logs its steps (to see how it finds
    # the links' rates).
    [[ ${TS_LOG_TUNING:-0} == 1 ]] && echo "          <FINETUNING><LOGSPEEDTESTS>True</LOGSPEEDTESTS></FINETUNING>"
    echo "        </OBJECT__$((i - 1))>"
  done
  echo "      </TUNNELCHANNELLIST>"
  # TS_DEFAULTS=1: the tunnel as a user creates it, with the built-in class.
  if [[ ${TS_DEFAULTS:-0} != 1 ]]; then
    # The class every flow takes (the rules' default is "Default"), as an
    # administrator sets one up for bulk transfers: whole packets on the
    # channel with the most bandwidth that has credit left, no parity. Without
    # it the built-in class slices every packet with parity over all three
    # channels, so the slowest link sets the pace of all.
    # TS_PREFERRED_CHANNELS (default 1): the class's preferred number of
    # channels. Beyond it a packet is cut over every channel that ranks at
    # least average, which the measured latencies decide: 3 cuts every packet
    # over all three links that have room, whatever they measure.
    echo "      <TRAFFICCLASSES><OBJECT__0><NAME>Default</NAME><FECLEVEL>pmNone</FECLEVEL>"
    echo "        <PREFERREDNUMBEROFCHANNELS>${TS_PREFERRED_CHANNELS:-1}</PREFERREDNUMBEROFCHANNELS><FIRSTPRIORITY>opBandwidth</FIRSTPRIORITY>"
    echo "        <SECONDPRIORITY>opLatency</SECONDPRIORITY><GUARANTEEDDELIVERY>True</GUARANTEEDDELIVERY>"
    echo "        <MAXBONDINGLATENCY>500</MAXBONDINGLATENCY><REQUIREDLINKSTABILITY>0</REQUIREDLINKSTABILITY>"
    # TS_WANOPT=1: the class's TCP connections are split at both sites, and
    # each new flow's decision is logged.
    [[ ${TS_WANOPT:-0} == 1 ]] &&
      echo "        <WANOPTIMIZATION>woTCPOptimization</WANOPTIMIZATION><LOGNEWCONNECTIONS>True</LOGNEWCONNECTIONS>"
    echo "        <QUEUESIZE>1000</QUEUESIZE></OBJECT__0></TRAFFICCLASSES>"
  fi
  echo "    </OBJECT__$index>"
}

ts_config() {
  local side=$1 lan wan i
  case $side in
    hub) lan=192.168.20.1 wan=198.18.0.1 ;;
    node) lan=192.168.10.1 wan=100.64.0.2 ;;
    *) lan=192.168.30.1 wan=100.64.0.3 ;;
  esac
  echo "<CONFIGURATION>"
  # TS_ROUTES=1: the sites exchange routes (the LAN announced, routes pushed
  # into the tunnels and accepted from them, see ts_route_flags).
  local announce=""
  [[ ${TS_ROUTES:-0} == 1 ]] && announce="<DYNAMICROUTING>True</DYNAMICROUTING>"
  echo "  <LANSETTINGS><IPADDRESS>$lan</IPADDRESS><NETMASK>255.255.255.0</NETMASK>$announce</LANSETTINGS>"
  echo "  <WANSETTINGS>"
  echo "    <IPADDRESS>$wan</IPADDRESS><NETMASK>255.255.255.0</NETMASK>"
  if [[ $side == hub ]]; then
    echo "    <WANALIASES>"
    for i in 1 2 3; do
      echo "      <OBJECT__$((i - 1))><NAME>link$i</NAME><IPADDRESS>198.18.0.1$i</IPADDRESS><NETMASK>255.255.255.0</NETMASK></OBJECT__$((i - 1))>"
    done
    echo "    </WANALIASES>"
  fi
  echo "  </WANSETTINGS>"
  echo "  <TUNNELLIST>"
  case $side in
    hub)
      ts_tunnel_config hub "$TS_TUNNEL" 0 3
      [[ ${TS_THIRD:-0} == 1 ]] && ts_tunnel_config hub "$TS_TUNNEL_B" 1 1
      ;;
    node) ts_tunnel_config node "$TS_TUNNEL" 0 3 ;;
    *) ts_tunnel_config "$side" "$TS_TUNNEL_B" 0 1 ;;
  esac
  echo "  </TUNNELLIST>"
  # As an administrator sets up the two sites: the node sends what is not
  # its own LAN to the hub, the hub sends the node's LAN to the node.
  echo "  <ROUTING><RULES>"
  case $side in
    hub)
      echo "    <DEFAULTINTERFACE>LAN</DEFAULTINTERFACE>"
      # With a third site the node's LAN too is only announced: a rule's own
      # route would stand over the announcement and, not distributed, keep
      # the network from the third site.
      [[ ${TS_THIRD:-0} == 1 ]] ||
        echo "    <OBJECT__0><NAME>node-lan</NAME><IPRANGE>192.168.10.0/24</IPRANGE><TARGETINTERFACE>$TS_TUNNEL</TARGETINTERFACE></OBJECT__0>"
      ;;
    node) echo "    <DEFAULTINTERFACE>$TS_TUNNEL</DEFAULTINTERFACE>" ;;
    *) echo "    <DEFAULTINTERFACE>$TS_TUNNEL_B</DEFAULTINTERFACE>" ;;
  esac
  echo "  </RULES></ROUTING>"
  echo "</CONFIGURATION>"
}

# Starts the daemons of SIDEs (default: the hub, then every node) side by
# side and waits for each to be up.
ts_start_daemons() {
  local side sides=("$@")
  ((${#sides[@]})) || sides=(hub "${TS_NODES[@]}")
  for side in "${sides[@]}"; do
    ts_prepare_daemon "$side"
    ts_start "$side" "$side" bash "$TS_SELF" --inside daemon "$side"
  done
  for side in "${sides[@]}"; do
    ts_wait_line "$TS_DIR/$side.out" '\] Running services$' "$side" "${TS_DAEMON_TIMEOUT:-60}" || return 1
  done
  ts_log "${sides[*]} running (logs: $TS_DIR/<side>.out)"
}

# Waits up to TIMEOUT seconds until every TCP PORT is listened on in
# namespace NS (a server started in the background takes a while to bind on a
# busy machine).
ts_wait_listening() {
  local ns=$1 timeout=$2 end port missing
  shift 2
  end=$((SECONDS + timeout))
  local listening
  while :; do
    missing=()
    # One look per round: each costs a process in the namespace.
    listening=$(ip netns exec "$(ts_ns "$ns")" ss -Hltn | awk '{ sub(/.*:/, "", $4); print $4 }')
    for port in "$@"; do
      grep -qx -- "$port" <<<"$listening" || missing+=("$port")
    done
    ((${#missing[@]} == 0)) && return 0
    ((SECONDS < end)) || { ts_log "nothing listens on $ns port ${missing[*]} after ${timeout}s"; return 1; }
    sleep 0.1
  done
}

# Background processes of the caller (servers in the namespaces, no
# sandboxes): each is stopped and waited for.
ts_kill_wait() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# SIGTERM, then SIGKILL after TIMEOUT seconds; only the sandboxes started here.
# Several names stop side by side.
ts_stop() {
  local timeout=10 name pid end names=()
  for name in "$@"; do
    if [[ $name =~ ^[0-9]+$ ]]; then timeout=$name; else names+=("$name"); fi
  done
  for name in "${names[@]}"; do
    pid=${TS_PID[$name]:-}
    [[ -z $pid ]] || kill -TERM "$pid" 2>/dev/null || true
  done
  end=$((SECONDS + timeout))
  for name in "${names[@]}"; do
    pid=${TS_PID[$name]:-}
    [[ -n $pid ]] || continue
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "TS_PID[$name]"
  done
}

ts_down() {
  local name ns
  ((TS_DOWN)) && return 0
  TS_DOWN=1
  # The daemons first, in their orderly stop (it ends within 15 s).
  ts_stop "${TS_NODES[@]}" hub 20
  ((${#TS_PID[@]} == 0)) || ts_stop "${!TS_PID[@]}" 5
  # The one-shot steps still under way end on their own within seconds; a
  # sandbox that started after its namespace went would make a new one.
  local job end=$((SECONDS + 30)) _
  for job in "${TS_JOBS[@]}"; do
    while kill -0 "$job" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
    kill -KILL "$job" 2>/dev/null || true
  done
  TS_JOBS=()
  for _ in 1 2 3; do
    for ns in "${TS_NAMESPACES[@]}"; do
      [[ -e /run/netns/$(ts_ns "$ns") ]] && ip netns del "$(ts_ns "$ns")" 2>/dev/null
    done
    [[ -z $(ts_leftovers) ]] && break
    sleep 0.5
  done
  local left
  left=$(ts_leftovers)
  [[ -z $left ]] || ts_log "left behind: $left"
  return 0
}

# Namespaces, processes and mounts of this topology that still exist.
ts_leftovers() {
  local ns pid out=()
  for ns in "${TS_NAMESPACES[@]}"; do
    [[ -e /run/netns/$(ts_ns "$ns") ]] && out+=("namespace $(ts_ns "$ns")")
  done
  # A process that ends while grep reads makes it fail; what it found counts.
  for pid in $(grep -laF -- "$TS_DIR/" /proc/[0-9]*/cmdline 2>/dev/null || true); do
    pid=${pid#/proc/}
    [[ ${pid%/cmdline} == "$BASHPID" ]] || out+=("process ${pid%/cmdline}")
  done
  grep -F -- "$TS_DIR" /proc/self/mountinfo >/dev/null 2>&1 && out+=("mounts below $TS_DIR")
  grep -F -- "netns/$TS_P" /proc/self/mountinfo >/dev/null 2>&1 && out+=("namespace mounts $TS_P*")
  echo "${out[*]}"
}

# "side channel state" for every channel that logged a status change, the
# latest state of each; a channel of the third site's tunnel is named
# "siteb/CHANNEL".
ts_channel_states() {
  local side
  for side in hub "${TS_NODES[@]}"; do
    [[ -f $TS_DIR/$side.out ]] || continue
    sed -nE -e "s/.*\] \[VPN\] \[$TS_TUNNEL\] \[([^]]+)\] Status changed to (.*)$/\1 \2/p" \
      -e "s/.*\] \[VPN\] \[$TS_TUNNEL_B\] \[([^]]+)\] Status changed to (.*)$/$TS_TUNNEL_B\/\1 \2/p" "$TS_DIR/$side.out" |
      awk -v side="$side" '{ state[$1] = $2 } END { for (c in state) print side, c, state[c] }' | sort
  done
}

# Waits up to TIMEOUT seconds (default 40, or TWOSITE_CONNECT_TIMEOUT) for
# all six channels to be "Connected"; false, with the states logged, if not.
ts_wait_connected() {
  local end=$((SECONDS + ${1:-${TWOSITE_CONNECT_TIMEOUT:-40}}))
  until [[ $(ts_channel_states | grep -c ' Connected$') == 6 ]]; do
    ((SECONDS < end)) || { ts_log "channels not connected: $(ts_channel_states | tr '\n' ',')"; return 1; }
    sleep 0.2
  done
}

# Writes to daemon SIDE's watchdog stand-in so far (one "A" per supervision
# cycle of its health monitor).
ts_watchdog_writes() {
  local file=$TS_DIR/$1/dev/watchdog
  [[ -f $file ]] || { echo 0; return 0; }
  stat -c %s "$file"
}

# The health monitor's warnings in daemon SIDE's log (a stuck thread, the
# watchdog device, memory running low); nothing on a healthy daemon.
ts_health_warnings() {
  grep -E "Router's .* thread did not show a heartbeat|Software Watchdog|Remaining available memory|health monitor failed|A6F8C2B3A5FEEEC" \
    "$TS_DIR/$1.out" 2>/dev/null || true
}

# ---------------------------------------------------------------------------
# Inside the sandboxes.

ts_quiet_sysctls() {
  sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
    net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
    net.ipv4.conf.all.accept_redirects=0 net.ipv4.conf.all.send_redirects=0 \
    net.ipv4.conf.default.send_redirects=0
}

ts_no_offloads() {
  local dev
  for dev in "$@"; do
    ethtool -K "$dev" tso off gso off gro off 2>/dev/null || ethtool -K "$dev" gso off gro off
  done
}

ts_inside() {
  local role=$1 i dev
  shift
  set -euo pipefail
  ts_quiet_sysctls
  case "$role" in
    wan)
      ip link add brn type bridge
      ip link add brh type bridge
      for i in 0 1 2 3; do
        ip link set "n$i" master brn
        ip link set "h$i" master brh
        ts_no_offloads "n$i" "h$i"
        ip link set "n$i" up
        ip link set "h$i" up
      done
      # The third site's port, when there is one.
      if [[ -e /sys/class/net/n4 ]]; then
        ip link set n4 master brn
        ts_no_offloads n4
        ip link set n4 up
      fi
      ip link set brn up
      ip link set brh up
      ;;
    lanhost)
      # A host on a LAN wire sends frames of at most the MTU: no segmentation
      # offload on the veth that stands in for the wire. Its checksums stay
      # with the "hardware", as a container's or a virtual machine's do.
      ts_no_offloads eth0
      ip addr add "$1.2/24" dev eth0
      ip link set eth0 up
      ip route add default via "$1.1"
      ;;
    router)
      local n=$1 rate=$2 rtt=$3 loss=$4 reorder=${5:-} steps=${6:-} burst limit p
      ip addr add "100.64.0.1$n/24" dev rn
      ip addr add "198.18.0.2$n/24" dev rh
      ts_no_offloads rn rh
      ip link set rn up
      ip link set rh up
      sysctl -qw net.ipv4.ip_forward=1
      # Rate 0: a plain router, for measurements without emulation.
      if ((rate == 0)); then
        echo "twosite: router $n forwards unshaped" >&2
        exec sleep infinity
      fi
      burst=$((rate * 1000000 / 8 / 250))
      ((burst >= 3000)) || burst=3000
      limit=$((rate * 1000000 / 8 * (rtt + 20) / 1000))
      for dev in rn rh; do
        tc qdisc add dev "$dev" root tbf rate "${rate}mbit" burst "$burst" limit "$limit"
      done
      p=$(awk -v l="$loss" 'BEGIN { printf "%.6f", l / 100 }')
      if awk -v p="$p" 'BEGIN { exit !(p > 0) }'; then
        iptables -A FORWARD -i rn -m statistic --mode random --probability "$p" -j DROP
        iptables -A FORWARD -i rh -m statistic --mode random --probability "$p" -j DROP
      fi
      # Half the round trip each way, at this router's ingress; with
      # reordering, a share of the packets waits longer in queues 2 and 3.
      local half queues=()
      half=$(awk -v r="$rtt" 'BEGIN { printf "%.1f", r / 2 }')
      queues=("0:$half" "1:$half")
      if [[ -n $reorder ]]; then
        local share=${reorder%%:*} extra=${reorder#*:} late
        late=$(awk -v h="$half" -v e="$extra" 'BEGIN { printf "%.1f", h + e }')
        p=$(awk -v s="$share" 'BEGIN { printf "%.6f", s / 100 }')
        iptables -t mangle -A PREROUTING -i rn -m statistic --mode random --probability "$p" -j NFQUEUE --queue-num 2
        iptables -t mangle -A PREROUTING -i rh -m statistic --mode random --probability "$p" -j NFQUEUE --queue-num 3
        queues+=("2:$late" "3:$late")
      fi
      iptables -t mangle -A PREROUTING -i rn -j NFQUEUE --queue-num 0
      iptables -t mangle -A PREROUTING -i rh -j NFQUEUE --queue-num 1
      if [[ -n $steps ]]; then
        # The rate steps in the background; the sandbox ends it with the
        # delay line.
        local rates=${steps%%:*} every=${steps#*:}
        (
          while :; do
            for r in ${rates//,/ }; do
              sleep "$every"
              for dev in rn rh; do
                tc qdisc change dev "$dev" root tbf rate "${r}mbit" burst "$burst" limit "$limit"
              done
            done
          done
        ) &
      fi
      exec /run/sandbox/tools/corvalin-delayline "${queues[@]}"
      ;;
    site)
      local side=$1
      case $side in
        hub)
          ip addr add 198.18.0.1/24 dev eth1
          for i in 1 2 3; do
            ip addr add "198.18.0.1$i/24" dev eth1 label "eth1:$i"
            ip rule add from "198.18.0.1$i" lookup "10$i"
          done
          ip addr add 192.168.20.1/24 dev eth0
          ;;
        node)
          ip addr add 100.64.0.2/24 dev eth1
          ip addr add 192.168.10.1/24 dev eth0
          ;;
        *)
          ip addr add 100.64.0.3/24 dev eth1
          ip addr add 192.168.30.1/24 dev eth0
          ;;
      esac
      # The appliance's Ethernet set-up leaves no receive offload on its ports:
      # merged frames would be larger than any LAN frame. The LAN port keeps
      # its segmentation offload, as a card's driver leaves it, so that the
      # daemon's joined TCP segments reach the LAN host whole.
      ts_no_offloads eth1
      if [[ ${TS_LAN_TSO:-on} == off ]]; then
        ts_no_offloads eth0
      else
        ethtool -K eth0 gro off
      fi
      ip link set eth1 up
      ip link set eth0 up
      for i in 1 2 3; do
        if [[ $side == hub ]]; then
          ip route add 100.64.0.0/24 via "198.18.0.2$i" table "10$i"
        elif [[ $side == node || $i == 1 ]]; then
          ip route add "198.18.0.1$i/32" via "100.64.0.1$i"
        fi
      done
      if [[ $side == hub ]]; then ip route replace 100.64.0.0/24 via 198.18.0.21; fi
      ;;
    daemon)
      exec /run/sandbox/opt/corvalin/bin/corvalind /DEBUG
      ;;
    *)
      echo "twosite: unknown role $role" >&2
      exit 2
      ;;
  esac
}

if [[ ${BASH_SOURCE[0]} == "$0" && ${1:-} == --inside ]]; then
  shift
  ts_inside "$@"
fi
