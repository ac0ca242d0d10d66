# shellcheck shell=bash
# Helpers for the integration tests (tests/integration/*_test.sh), which CTest runs with
# CORVALIN_SOURCE_DIR and CORVALIN_BUILD_DIR set. Source it first thing:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# Programs run in scripts/sandbox, each under a short name; everything of a test (state
# folders, output) lies in $IT_TMP, removed when the test passes and kept when it fails.
#
#   it_start NAME [sandbox options] -- COMMAND...   start in the background
#   it_run NAME [sandbox options] -- COMMAND...     run to the end; status in REPLY
#   it_state NAME            the state folder (exists before the start: tests may place
#                            hooks or files there)
#   it_out NAME / it_err NAME    files holding the program's stdout / the sandbox's stderr
#   it_wait_line FILE REGEX [NAME] [TIMEOUT]   wait for a line (grep -E) in FILE; NAME
#                            fails the wait at once when that sandbox has ended, and
#                            TIMEOUT counts only once that sandbox has started its command
#   it_wait_output NAME REGEX [TIMEOUT]        the same on NAME's stdout
#   it_signal NAME SIGNAL    send a signal to the sandbox (it hands it on to COMMAND)
#   it_wait_exit NAME [TIMEOUT]    wait for the end; status in REPLY
#   it_stop NAME [TIMEOUT]   SIGTERM, then SIGKILL after TIMEOUT; status in REPLY
#   it_read NAME PATH        print a file of NAME's state folder (PATH relative to it)
#   it_netns NAME            a network namespace name of this test's own, deleted at exit
#   it_lan_port NS LAN STATE  the daemon's LAN port eth0 (namespace NS) joined to a LAN
#                            host's eth0 (namespace LAN; its sends cut to the MTU, as a
#                            wire's are), and the LAN script of state folder
#                            STATE that puts /etc/network.conf's address on the port
#   it_link_pair NS_A IP_A NS_B IP_B [DEV]    two new namespaces joined by a veth pair
#                            whose ends are both named DEV (eth1 by default), with IP_A/24
#                            and IP_B/24, lo up
#   it_veth NS_A IP_A NS_B IP_B [DEV]    the same between two namespaces that exist already
#   it_wait_listening NS PORT [NAME]    wait until something listens on TCP PORT in namespace
#                            NS; with NAME, the time-out counts once that sandbox has started
#                            its command, and the wait fails when it ends
#   it_wait_started NAME     wait until sandbox NAME has started its command
#   it_tun0_ipv4 NS          tun0's IPv4 address in namespace NS (REPLY); fails without one
#   it_start_serving NAME NS DAEMON   the daemon in NS until services and CLI run; tun0 IPv4 in REPLY
#   it_tool_workers NS       prints how many browser tool workers (threads named after
#                            their class) the daemons of namespace NS run
#   it_cli NAME NS LINE...   logs in as root (the password of daemon NAME's state folder) to
#                            the command line on 127.0.0.1:5111 of namespace NS, sends the
#                            LINEs and EXIT; fails when a reply is an ERROR. CLI_OUT: the replies
#   it_ssh_root_from NAME NS SOURCE ADDRESS COMMAND   OpenSSH's client as root (daemon NAME's
#                            password) from SOURCE in namespace NS to ADDRESS:22, strict
#                            about $(it_state client)/known_hosts; REPLY, SSH_OUT, SSH_ERR
#   it_settings_certificate NAME NS FILE   the web administration's certificate, as the
#                            command line of daemon NAME shows it, into FILE
#   it_host_snapshot FILE / it_assert_host_unchanged FILE
#                            the host's links, addresses, routes and packet filters
#   it_fail MESSAGE, assert_eq, assert_match, assert_file_eq, assert_file_match,
#   assert_exists, assert_absent, assert_in_order FILE MESSAGE...
#   it_cases FUNCTION...     run test cases in order, naming each (IT_CASES="a b" runs
#                            only the cases it names)
#
# Time-outs (IT_TIMEOUT seconds, 60 by default, 120 on a machine of fewer than four CPUs,
# where the other tests' load slows every start) only keep a broken test from hanging;
# they are no measure of speed. A wait on a sandbox's output leaves out the sandbox's own
# set-up (namespaces, mounts), which has its own bound, IT_SETUP_TIMEOUT (twice IT_TIMEOUT
# by default): a loaded machine once spent a whole IT_TIMEOUT there. A sandbox that outlives it_stop's SIGTERM is reported
# (every thread of every process in it, with what it waits in) before it is killed. Every sandbox still running at exit is stopped (SIGTERM, then
# SIGKILL), and a test killed outright takes its sandboxes with it.

set -eEuo pipefail
# A command failing outside the assertions ends the test too; say which one.
trap 'echo "FAIL: command failed with status $?: $BASH_COMMAND (${BASH_SOURCE[0]##*/}:$LINENO)" >&2' ERR

IT_SOURCE_DIR=${CORVALIN_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
# shellcheck disable=SC2034 # for the tests that source this
IT_BUILD_DIR=${CORVALIN_BUILD_DIR:-$IT_SOURCE_DIR/build}
IT_SANDBOX=$IT_SOURCE_DIR/scripts/sandbox
# shellcheck source=sandboxstarted.sh
source "$(dirname "${BASH_SOURCE[0]}")/sandboxstarted.sh"
if [[ -z ${IT_TIMEOUT:-} ]]; then
  IT_TIMEOUT=60
  (($(nproc) >= 4)) || IT_TIMEOUT=120
fi
IT_SETUP_TIMEOUT=${IT_SETUP_TIMEOUT:-$((2 * IT_TIMEOUT))}
IT_NAME=$(basename "${BASH_SOURCE[1]:-$0}" .sh)
IT_TMP=$(mktemp -d -t "$IT_NAME.XXXXXX")
IT_NETNS_PREFIX=it$$-
IT_FAILED=0
declare -A IT_PID=()

# A pipe nobody writes: reading it with a time-out sleeps without starting a process.
mkfifo "$IT_TMP/.tick"
exec {IT_TICK}<>"$IT_TMP/.tick"

it_log() {
  echo "[$IT_NAME] $*" >&2
}

it_fail() {
  IT_FAILED=1
  local frame=1
  [[ ${FUNCNAME[1]:-} == assert_* ]] && frame=2
  echo "FAIL: $* (${BASH_SOURCE[$frame]##*/}:${BASH_LINENO[$((frame - 1))]})" >&2
  exit 1
}

it_sleep() {
  read -r -t "$1" -u "$IT_TICK" _ || true
}

it_now_us() {
  REPLY=$((10#${EPOCHREALTIME//[.,]/}))
}

it_state() {
  echo "$IT_TMP/$1"
}

it_out() {
  echo "$IT_TMP/$1.out"
}

it_err() {
  echo "$IT_TMP/$1.err"
}

it_read() {
  cat -- "$IT_TMP/$1/$2"
}

it_netns() {
  echo "$IT_NETNS_PREFIX$1"
}

# it_wait_started NAME: until sandbox NAME has started its command, bounded by
# IT_SETUP_TIMEOUT; fails when it ends first.
it_wait_started() {
  local name=$1 status=0
  [[ -n ${IT_PID[$name]:-} ]] || it_fail "no sandbox $name was started"
  sandbox_wait_started "$(it_state "$name")" "${IT_PID[$name]}" "$IT_SETUP_TIMEOUT" || status=$?
  case $status in
  1) it_fail "sandbox $name ended before it started its command; its stderr: $(tail -n 20 "$(it_err "$name")")" ;;
  2) it_fail "sandbox $name had not started its command after ${IT_SETUP_TIMEOUT}s (still setting up); its stderr: $(tail -n 20 "$(it_err "$name")")" ;;
  esac
}

it_wait_listening() {
  local ns=$1 port=$2 name=${3:-} since=""
  if [[ -n $name ]]; then
    it_wait_started "$name"
    since=" since sandbox $name started its command"
  fi
  local end=$((SECONDS + IT_TIMEOUT))
  while ((SECONDS < end)); do
    ip netns exec "$ns" ss -Hltn "sport = :$port" | grep -q . && return 0
    [[ -z $name ]] || it_running "$name" || it_fail "sandbox $name ended before port $port listened in $ns"
    it_sleep 0.2
  done
  it_fail "nothing listens on port $port in $ns after ${IT_TIMEOUT}s$since"
}

it_tool_workers() {
  local pid count=0 comm
  for pid in $(ip netns pids "$1"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == corvalind ]] || continue
    for comm in /proc/"$pid"/task/*/comm; do
      # Plain workers and the shell runners ("TAJAXWidgetShel", the name cut short).
      [[ $(cat "$comm" 2>/dev/null) == TAJAXWidget* ]] && count=$((count + 1))
    done
  done
  echo "$count"
}

it_tun0_ipv4() {
  REPLY=$(ip -n "$1" -4 -o addr show dev tun0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  [[ -n $REPLY ]] || it_fail "no tun0 address in $1"
}

# it_start_serving NAME NETNS DAEMON: starts DAEMON /DEBUG in NETNS as sandbox NAME and waits
# until it runs its services and its CLI listens; tun0's IPv4 address in REPLY.
it_start_serving() {
  it_start "$1" --netns "$2" -- "$3" /DEBUG
  it_wait_output "$1" '\] Running services$'
  it_wait_output "$1" 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  it_tun0_ipv4 "$2"
}

# it_lan_script STATE: the hook of the recording LAN script (rc.lan) in the state folder
# of a sandbox puts the address of /etc/network.conf on eth0, as the appliance's script
# does (a link-local one in the zero configuration).
it_lan_script() {
  mkdir -p "$1/hooks" "$1/etc"
  cat >"$1/hooks/rc.lan" <<'HOOK'
#!/bin/sh
OPT_IP="" OPT_NETMASK=""
[ -r /etc/network.conf ] && . /etc/network.conf
ip link set eth0 up
ip -4 addr flush dev eth0
case "$OPT_IP" in
  "" | zeroconf) ip addr add 169.254.77.1/16 dev eth0 ;;
  */*) ip addr add "$OPT_IP" dev eth0 ;;
  *) ip addr add "$OPT_IP/${OPT_NETMASK:-255.255.255.0}" dev eth0 ;;
esac
exit 0
HOOK
  chmod 755 "$1/hooks/rc.lan"
}

IT_CLI_RUNS=0
it_cli() {
  local name=$1 ns=$2 password
  shift 2
  IT_CLI_RUNS=$((IT_CLI_RUNS + 1))
  password=$(it_read "$name" etc/corvalin-rootpassword)
  it_run "cli$IT_CLI_RUNS" --netns "$ns" -- python3 "$IT_SOURCE_DIR/tests/integration/cliclient.py" \
    "USER root" "PASSWORD $password" "$@" "EXIT"
  assert_eq 0 "$REPLY" "the command line client's status; stderr: $(cat "$(it_err "cli$IT_CLI_RUNS")")"
  CLI_OUT=$(cat "$(it_out "cli$IT_CLI_RUNS")")
  [[ $CLI_OUT != *ERROR* ]] || it_fail "the command line refused: $CLI_OUT"
}

it_link_pair() {
  ip netns add "$1"
  ip netns add "$3"
  it_veth "$@"
}

it_veth() {
  local dev=${5:-eth1} ns
  ip -n "$1" link add "$dev" type veth peer name "$dev" netns "$3"
  ip -n "$1" addr add "$2/24" dev "$dev"
  ip -n "$3" addr add "$4/24" dev "$dev"
  for ns in "$1" "$3"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$dev" up
  done
}

# it_lan_port NS LAN STATE: the daemon's LAN port eth0 in namespace NS and a LAN host's eth0
# in namespace LAN (both made here), one veth pair, and the LAN script of sandbox state
# folder STATE: a recording stand-in that puts the address of /etc/network.conf on the port,
# as the appliance's does (a link-local one in the zero configuration).
it_lan_port() {
  local ns=$1 lan=$2 state=$3
  ip netns add "$ns"
  ip netns add "$lan"
  ip -n "$ns" link add eth0 type veth peer name eth0 netns "$lan"
  # A wire carries frames of its MTU: the host's TCP is cut to that size before it leaves,
  # as a network card does, instead of reaching the port as one veth frame of up to 64 KiB.
  ip netns exec "$lan" ethtool -K eth0 tso off gso off
  ip -n "$lan" link set eth0 up
  ip -n "$lan" link set lo up
  it_lan_script "$state"
}

# it_lan_host NS HOST STATE PREFIX: the LAN port of NS with a host in namespace HOST at
# PREFIX.2/24 (its default route via PREFIX.1), and the appliance's LAN address PREFIX.1/24
# as STATE's stored configuration.
it_lan_host() {
  local ns=$1 host=$2 state=$3 prefix=$4
  it_lan_port "$ns" "$host" "$state"
  ip -n "$host" addr add "$prefix.2/24" dev eth0
  ip -n "$host" route replace default via "$prefix.1"
  echo "<CONFIGURATION><LANSETTINGS><IPADDRESS>$prefix.1/24</IPADDRESS></LANSETTINGS></CONFIGURATION>" \
    >"$state/etc/config-ng.xml"
}

# it_wait_lan_answer HOST ADDRESS: waits (15 s) until the host in namespace HOST gets an
# answer from ADDRESS: the daemon's LAN path is up.
it_wait_lan_answer() {
  local end=$((SECONDS + 15))
  until ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1; do
    ((SECONDS < end)) || it_fail "the LAN host gets no answer from $2"
  done
}

# it_ajax_client NAME NS ADDRESS ARGS...: tests/integration/ajaxclient.py as root (the
# initial password of sandbox NAME) in NS against ADDRESS; CLIENT_OUT: what it printed,
# which must end in OK.
it_ajax_client() {
  local name=$1 ns=$2 address=$3 password
  shift 3
  password=$(it_read "$name" etc/corvalin-rootpassword)
  [[ -n $password ]] || it_fail "no initial root password"
  it_run client --netns "$ns" -- python3 "$IT_SOURCE_DIR/tests/integration/ajaxclient.py" "$address" root \
    "$password" "$@"
  CLIENT_OUT=$(cat "$(it_out client)")
  assert_eq 0 "$REPLY" "the client's status: $CLIENT_OUT $(cat "$(it_err client)")"
  assert_match 'OK$' "$CLIENT_OUT" "the client's run"
}

# it_program_wrappers STATE PROGRAM...: stand-ins in STATE/wrap (the daemon's PATH puts
# /run/sandbox/wrap first) that append "PROGRAM ARGS" to STATE/programs.log, then run the
# real program; the log starts empty.
it_program_wrappers() {
  local state=$1 program
  shift
  mkdir -p "$state/wrap"
  for program in "$@"; do
    printf '#!/bin/sh\necho "%s $*" >>/run/sandbox/programs.log\nexec %s "$@"\n' \
      "$program" "$(command -v "$program")" >"$state/wrap/$program"
    chmod 755 "$state/wrap/$program"
  done
  : >"$state/programs.log"
}

# it_no_programs_left NS PROGRAM...: waits up to 10 s until no process of those names runs
# in namespace NS.
it_no_programs_left() {
  local ns=$1 end=$((SECONDS + 10)) pid
  shift
  while :; do
    local left=""
    for pid in $(ip netns pids "$ns"); do
      [[ " $* " == *" $(cat "/proc/$pid/comm" 2>/dev/null) "* ]] && left+=" $pid"
    done
    [[ -z $left ]] && return 0
    ((SECONDS < end)) || it_fail "programs still running:$left"
    it_sleep 0.2
  done
}

# it_start_wrapped_daemon NAME NS LAN: the installed daemon of sandbox NAME in NS with the
# program stand-ins of it_program_wrappers first in its PATH, waited for until port 443
# listens and the LAN host in namespace LAN reaches 10.68.0.1; REPLY: its tun0 IPv4 address.
it_start_wrapped_daemon() {
  local name=$1 ns=$2 lan=$3
  it_install_daemon "$name"
  it_start "$name" --netns "$ns" -- env PATH="/run/sandbox/wrap:$PATH" "$REPLY" -DEBUG
  it_wait_output "$name" '\] Running services$'
  it_wait_listening "$ns" 443
  it_wait_lan_answer "$lan" 10.68.0.1
  it_tun0_ipv4 "$ns"
}

# it_chromium: REPLY is chromium's path; without chromium a SKIP line and status 1.
it_chromium() {
  REPLY=$(command -v chromium || true)
  [[ -n $REPLY ]] && return 0
  it_log "SKIP: chromium is not installed (scripts/setup installs it)"
  return 1
}

# it_device_spki NS ADDR: REPLY is the base64 SHA-256 of the public key the daemon presents
# on ADDR:443, for chromium's --ignore-certificate-errors-spki-list.
it_device_spki() {
  ip netns exec "$1" openssl s_client -connect "$2:443" -servername appliance.test </dev/null 2>/dev/null |
    openssl x509 >"$IT_TMP/device.pem"
  [[ -s $IT_TMP/device.pem ]] || it_fail "s_client got no certificate"
  REPLY=$(openssl x509 -in "$IT_TMP/device.pem" -noout -pubkey | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
}

# it_start_web_daemon NAME NS: the installed daemon of sandbox NAME started in NS, waited for
# until its services run and port 443 listens; REPLY: its tun0 IPv4 address.
it_start_web_daemon() {
  it_install_daemon "$1"
  it_start "$1" --netns "$2" -- "$REPLY" -DEBUG
  it_wait_output "$1" '\] Running services$'
  it_wait_listening "$2" 443
  it_tun0_ipv4 "$2"
}

# it_logging_readers ROUTER_NAME: the logging settings block of a seeded configuration: the
# router's name, readable by the group "readers" (the test's read-only user).
it_logging_readers() {
  cat <<XML
  <ROUTERLOGGINGSETTINGS>
    <ROUTERNAME>$1</ROUTERNAME>
    <ADMINGROUPSREAD>
    <LINE INDEX="0">readers</LINE>
    </ADMINGROUPSREAD>
  </ROUTERLOGGINGSETTINGS>
XML
}

# it_admin_rights ROOT_PASSWORD [USER PASSWORD GROUP]...: the <ADMINRIGHTS> block of a
# seeded configuration: root in group "root", and each USER alone in its GROUP.
it_admin_rights() {
  local root=$1 i
  shift
  local -a extra=("$@")
  echo "  <ADMINRIGHTS>"
  echo "    <USERS>"
  echo "      <OBJECT__0><USERNAME>root</USERNAME><PASSWORD>$root</PASSWORD></OBJECT__0>"
  for ((i = 0; i + 2 < ${#extra[@]}; i += 3)); do
    echo "      <OBJECT__$((i / 3 + 1))><USERNAME>${extra[i]}</USERNAME><PASSWORD>${extra[i + 1]}</PASSWORD></OBJECT__$((i / 3 + 1))>"
  done
  echo "    </USERS>"
  echo "    <GROUPS>"
  echo "      <OBJECT__0><GROUPNAME>root</GROUPNAME><MEMBERS><LINE INDEX=\"0\">root</LINE></MEMBERS></OBJECT__0>"
  for ((i = 0; i + 2 < ${#extra[@]}; i += 3)); do
    echo "      <OBJECT__$((i / 3 + 1))><GROUPNAME>${extra[i + 2]}</GROUPNAME><MEMBERS><LINE INDEX=\"0\">${extra[i]}</LINE></MEMBERS></OBJECT__$((i / 3 + 1))>"
  done
  echo "    </GROUPS>"
  echo "  </ADMINRIGHTS>"
}

# Puts the daemon into the state folder of sandbox NAME as an installed program
# (opt/corvalin/bin/corvalind), so that the folders it keeps beside its program (the web
# root, the firmware caches it clears at start) are the state folder's and never the
# checkout's. REPLY: the program's path inside the sandbox.
it_install_daemon() {
  local dir=$IT_TMP/$1/opt/corvalin/bin
  mkdir -p "$dir"
  ln -f "$IT_BUILD_DIR/corvalind" "$dir/corvalind" 2>/dev/null ||
    cp -f "$IT_BUILD_DIR/corvalind" "$dir/corvalind"
  REPLY=/run/sandbox/opt/corvalin/bin/corvalind
}

# Shared by it_start and it_run: splits "[options] -- COMMAND" and prepares the folder.
it_sandbox_command() {
  local name=$1
  shift
  [[ $name =~ ^[A-Za-z0-9_.-]+$ ]] || it_fail "bad sandbox name: $name"
  mkdir -p "$IT_TMP/$name"
  # --pdeathsig: a test killed outright (a CTest time-out) takes the sandbox with it.
  IT_CMD=(setpriv --pdeathsig KILL "$IT_SANDBOX" --state "$IT_TMP/$name" "$@")
}

it_start() {
  local name=$1
  [[ -z ${IT_PID[$name]:-} ]] || it_fail "sandbox $name was started already"
  it_sandbox_command "$@"
  # Emptied here and not only by the background job's own redirection, which may come
  # late: a wait for a line right after the start must not find the previous run's.
  : >"$IT_TMP/$name.out"
  : >"$IT_TMP/$name.err"
  # The sandbox removes it too, but only once it runs: a wait begun before must not take
  # the previous run's for this one's.
  rm -f "$IT_TMP/$name/started"
  "${IT_CMD[@]}" >"$IT_TMP/$name.out" 2>"$IT_TMP/$name.err" </dev/null &
  IT_PID[$name]=$!
}

it_run() {
  local name=$1
  it_sandbox_command "$@"
  REPLY=0
  "${IT_CMD[@]}" >"$IT_TMP/$name.out" 2>"$IT_TMP/$name.err" </dev/null || REPLY=$?
}

it_running() {
  local pid=${IT_PID[$1]:-}
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

# With NAME, TIMEOUT counts from when that sandbox has started its command; until then the
# wait is bounded by IT_SETUP_TIMEOUT from its own start.
it_wait_line() {
  local file=$1 regex=$2 name=${3:-} timeout=${4:-$IT_TIMEOUT}
  local deadline="" started="" setup_deadline since=""
  if [[ -n $name ]]; then started=$(it_state "$name")/started; fi
  it_now_us
  setup_deadline=$((REPLY + IT_SETUP_TIMEOUT * 1000000))
  while :; do
    [[ -f $file ]] && grep -Eq -- "$regex" "$file" && return 0
    if [[ -n $name ]] && ! it_running "$name"; then
      # It may have written the line just before it ended.
      [[ -f $file ]] && grep -Eq -- "$regex" "$file" && return 0
      it_fail "sandbox $name ended before '$regex' appeared in $file; its stderr: $(tail -n 20 "$(it_err "$name")")"
    fi
    it_now_us
    if [[ -z $deadline ]]; then
      if [[ -z $started || -e $started ]]; then
        deadline=$((REPLY + timeout * 1000000))
        [[ -z $started ]] || since=" since sandbox $name started its command"
      elif ((REPLY >= setup_deadline)); then
        it_fail "sandbox $name had not started its command after ${IT_SETUP_TIMEOUT}s (still setting up); its stderr: $(tail -n 20 "$(it_err "$name")")"
      fi
    fi
    [[ -z $deadline ]] || ((REPLY < deadline)) ||
      it_fail "no line matching '$regex' in $file after ${timeout}s$since"
    it_sleep 0.05
  done
}

it_wait_output() {
  it_wait_line "$(it_out "$1")" "$2" "$1" "${3:-$IT_TIMEOUT}"
}

it_signal() {
  local pid=${IT_PID[$1]:-}
  [[ -n $pid ]] || it_fail "no sandbox $1 was started"
  kill -s "$2" "$pid" 2>/dev/null || it_fail "sandbox $1 is not running (signal $2)"
}

# Waits up to TIMEOUT for the end of sandbox NAME; returns 1 when it is still running.
it_try_wait() {
  local name=$1 timeout=$2 pid=${IT_PID[$1]:-} deadline
  [[ -n $pid ]] || it_fail "no sandbox $name was started"
  it_now_us
  deadline=$((REPLY + timeout * 1000000))
  while kill -0 "$pid" 2>/dev/null; do
    it_now_us
    ((REPLY < deadline)) || return 1
    it_sleep 0.05
  done
  REPLY=0
  wait "$pid" || REPLY=$?
  unset "IT_PID[$name]"
}

it_wait_exit() {
  it_try_wait "$1" "${2:-$IT_TIMEOUT}" || it_fail "sandbox $1 still running after ${2:-$IT_TIMEOUT}s"
}

# Every thread of PID and of the processes below it: its name, state and the kernel
# function it waits in; with gdb at hand, the daemons' stacks too.
it_process_report() {
  local pid=$1 task child
  for task in /proc/"$pid"/task/*; do
    [[ -r $task/stat ]] || continue
    echo "  $pid/${task##*/} $(cat "$task/comm" 2>/dev/null) state $(cut -d' ' -f3 "$task/stat" 2>/dev/null)" \
      "waits in $(cat "$task/wchan" 2>/dev/null)"
  done
  if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == corvalind ]] && command -v gdb >/dev/null; then
    timeout 60 gdb -p "$pid" -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)' | head -n 400
  fi
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    it_process_report "$child"
  done
}

it_stop() {
  local name=$1 timeout=${2:-$IT_TIMEOUT}
  it_running "$name" && kill -TERM "${IT_PID[$name]}" 2>/dev/null
  it_try_wait "$name" "$timeout" && return 0
  it_log "sandbox $name ignored SIGTERM for ${timeout}s; killing it. Its processes:"
  it_process_report "${IT_PID[$name]}" >&2
  it_log "the last lines of its output:"
  tail -n 30 "$(it_out "$name")" >&2 || true
  kill -KILL "${IT_PID[$name]}" 2>/dev/null || true
  REPLY=0
  wait "${IT_PID[$name]}" || REPLY=$?
  unset "IT_PID[$name]"
}

it_host_snapshot() {
  {
    ip -o link show
    ip -o addr show | sed -E 's/(valid|preferred)_lft [^ ]+//g'
    ip route show table all
    ip -6 route show table all | sed -E 's/expires [0-9]+sec//'
    iptables -S
    ip6tables -S
  } >"$1" 2>&1
}

it_assert_host_unchanged() {
  local now=$IT_TMP/.host-now
  it_host_snapshot "$now"
  diff -u "$1" "$now" >&2 || it_fail "the host's links, addresses, routes or packet filters changed"
}

assert_eq() {
  [[ $1 == "$2" ]] || it_fail "${3:-values differ}: expected '$1', got '$2'"
}

assert_match() {
  [[ $2 =~ $1 ]] || it_fail "${3:-no match}: '$2' does not match '$1'"
}

assert_exists() {
  [[ -e $1 || -L $1 ]] || it_fail "${2:-missing}: $1 does not exist"
}

assert_absent() {
  [[ ! -e $1 && ! -L $1 ]] || it_fail "${2:-unexpected}: $1 exists"
}

assert_file_eq() {
  assert_exists "$2" "${3:-}"
  local got
  got=$(<"$2")
  [[ $got == "$1" ]] || it_fail "${3:-file differs}: $2 holds '$got', expected '$1'"
}

assert_file_match() {
  assert_exists "$2" "${3:-}"
  grep -Eq -- "$1" "$2" || it_fail "${3:-no match}: no line of $2 matches '$1'; it holds: $(head -c 2000 "$2")"
}

# Every message of a log line (the text after the severity) appears in FILE in the
# given order; lines of other messages may stand between them.
assert_in_order() {
  local file=$1 next=0 message n
  shift
  for message in "$@"; do
    n=$(awk -v from="$next" -v m="$message" \
      'NR > from { i = index($0, "] "); if (i && substr($0, i + 2) == m) { print NR; exit } }' "$file")
    [[ -n $n ]] || it_fail "'$message' missing in $file after line $next; it holds: $(tail -n 40 "$file")"
    next=$n
  done
}

# Runs the named cases in turn; IT_CASES (names separated by blanks) runs only those of
# them, for repeating a few cases by hand.
it_cases() {
  local c start
  if [[ -n ${IT_CASES:-} ]]; then
    local only=()
    for c in "$@"; do [[ " $IT_CASES " == *" $c "* ]] && only+=("$c"); done
    ((${#only[@]} > 0)) || it_fail "IT_CASES names none of: $*"
    set -- "${only[@]}"
  fi
  for c in "$@"; do
    it_log "$c"
    start=$SECONDS
    "$c"
    it_log "$c passed in $((SECONDS - start)) s"
  done
  it_log "all ${#@} cases passed"
}

it_cleanup() {
  local status=$? name n
  trap - EXIT
  for name in "${!IT_PID[@]}"; do
    it_stop "$name" 10 || true
  done
  for n in /run/netns/"$IT_NETNS_PREFIX"*; do
    [[ -e $n ]] && ip netns del "${n##*/}" 2>/dev/null || true
  done
  exec {IT_TICK}<&-
  if ((status == 0 && IT_FAILED == 0)); then
    rm -rf "$IT_TMP"
  else
    it_log "failed; state folders and output kept in $IT_TMP"
    for n in "$IT_TMP"/*.err; do
      [[ -s $n ]] && { echo "--- ${n##*/}"; tail -n 20 "$n"; } >&2
    done
  fi
  exit "$status"
}
trap it_cleanup EXIT

# Waits until daemon NAME has bound its SSH command line; REPLY: the address it is bound to
# (tun0's).
# it_ssh_root_from NAME NS SOURCE ADDRESS COMMAND: OpenSSH's client (sandbox "client" in
# namespace NS; the known_hosts file of its state folder, strictly) from SOURCE to port 22 of
# ADDRESS as root, with daemon NAME's password through SSH_ASKPASS and at most 3 s for the
# connection. REPLY: its status; SSH_OUT and SSH_ERR: what it printed.
it_ssh_root_from() {
  local client
  client=$(it_state client)
  mkdir -p "$client"
  printf '#!/bin/sh\necho %q\n' "$(it_read "$1" etc/corvalin-rootpassword)" >"$client/askpass"
  chmod 700 "$client/askpass"
  it_run client --netns "$2" -- env SSH_ASKPASS=/run/sandbox/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none \
    ssh -F /dev/null -o UserKnownHostsFile=/run/sandbox/known_hosts -o StrictHostKeyChecking=yes \
    -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 -o ConnectTimeout=3 \
    -b "$3" "root@$4" "$5"
  SSH_OUT=$(cat "$(it_out client)")
  SSH_ERR=$(cat "$(it_err client)")
}

# it_settings_certificate NAME NS FILE: the web administration's certificate as daemon NAME's
# command line shows it, into FILE.
it_settings_certificate() {
  it_cli "$1" "$2" "SHOW ROUTERSERVICES.HELMBOARD.CERTIFICATE"
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' <<<"$CLI_OUT" | tr -d '\r' >"$3"
  grep -q -- '-----END CERTIFICATE-----' "$3" || it_fail "no certificate shown: $CLI_OUT"
}

it_sshcli_address() {
  it_wait_output "$1" 'Bound SSHCLI listener socket to [0-9.]+:22$'
  REPLY=$(grep -oE 'Bound SSHCLI listener socket to [0-9.]+' "$(it_out "$1")" | tail -n 1 | awk '{print $NF}')
}

# The known_hosts line of the SSH host key that daemon NAME serves on ADDRESS in namespace NS,
# fetched with ssh-keyscan (sandbox "client") and checked against the fingerprint the daemon
# logged for its key; fails when they differ. REPLY: the line.
it_ssh_known_host() {
  local name=$1 ns=$2 address=$3 logged scanned
  logged=$(grep -oE 'SSH CLI host key fingerprint: SHA256:[A-Za-z0-9+/]+' "$(it_out "$name")" | tail -n 1 | awk '{print $NF}')
  [[ -n $logged ]] || it_fail "$name logged no host key fingerprint"
  it_run client --netns "$ns" -- ssh-keyscan -T 10 -p 22 "$address"
  REPLY=$(grep -v '^#' "$(it_out client)" | head -n 1)
  [[ -n $REPLY ]] || it_fail "ssh-keyscan got no host key from $address"
  scanned=$(ssh-keygen -l -f - <<<"$REPLY" | awk '{print $2}')
  [[ $scanned == "$logged" ]] || it_fail "served host key $scanned differs from the logged $logged"
}
