#!/usr/bin/env bash
# The system sandbox keeps everything a program does to "its" machine away from the host:
# /etc, /tmp, /root, /run, /var/log, kernel tunables, /dev/watchdog, /proc/sysrq-trigger,
# links, routes, packet filters and reboot(2). Every check inside that would touch the host
# if the sandbox were broken first proves it is not the host (and gives up otherwise).
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

((EUID == 0)) || it_fail "the sandbox needs root"
HOST_PIDNS=$(stat -L -c %i /proc/self/ns/pid)
HOST_NETNS=$(stat -L -c %i /proc/self/ns/net)
export HOST_PIDNS HOST_NETNS
# The kernel's own number for the first PID namespace.
readonly INIT_PIDNS=4026531836
TAG=it$$

# Shell functions for the commands run inside: each gives up (exit 90-94) unless it is
# somewhere other than the host.
read -r -d '' GUARDS <<'EOF' || true
set -eu
not_host_net() {
  [ "$(stat -L -c %i /proc/self/ns/net)" != "$HOST_NETNS" ] || { echo "host netns" >&2; exit 90; }
}
not_host_pid() {
  p=$(stat -L -c %i /proc/self/ns/pid)
  [ "$p" != "$HOST_PIDNS" ] && [ "$p" != 4026531836 ] || { echo "host pidns" >&2; exit 91; }
}
# Writes VALUE to a /proc file only when an ordinary file of the state folder covers it.
standin_write() {
  [ -f "$1" ] && [ "$(stat -f -c %T "$1")" != proc ] || { echo "$1 is real" >&2; exit 92; }
  printf '%s\n' "$2" >"$1"
}
# Writes to a folder only when the sandbox covers it with a mount of its own.
private_write() {
  mountpoint -q "$(dirname "$1")" || { echo "$(dirname "$1") is the host's" >&2; exit 93; }
  printf '%s\n' "$2" >"$1"
}
# Fails unless /etc is the sandbox's overlay.
sandbox_etc() {
  grep -Eq '^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /etc .* - [^ ]+ (sandbox-overlay|fuse-overlayfs) ' /proc/self/mountinfo ||
    { echo "/etc is the host's" >&2; exit 94; }
}
EOF

case_acceptance() {
  local snap=$IT_TMP/host.before
  assert_absent /etc/probe "the host already has /etc/probe"
  it_host_snapshot "$snap"
  it_run acc -- sh -c "$GUARDS
    not_host_net
    sandbox_etc
    echo x > /etc/probe; ip link add v0 type veth peer name v1"
  assert_eq 0 "$REPLY" "status of the acceptance command"
  assert_absent /etc/probe "host /etc was written"
  assert_file_eq x "$(it_state acc)/etc/probe"
  ! ip link show v0 >/dev/null 2>&1 || it_fail "v0 appeared on the host"
  it_assert_host_unchanged "$snap"
  assert_file_eq "exit 0" "$(it_state acc)/ended"
}

# One run that writes everywhere a daemon would; then the host is compared and the state
# folder searched for what was written.
case_writes_stay_inside() {
  local snap=$IT_TMP/host.before s hosts_sum panic
  it_host_snapshot "$snap"
  hosts_sum=$(sha256sum /etc/hosts)
  panic=$(</proc/sys/kernel/panic)
  it_run writes -- bash -c "$GUARDS"'
    not_host_net
    not_host_pid
    sandbox_etc
    echo etc-probe >/etc/'$TAG'
    echo "192.0.2.99 '$TAG'" >>/etc/hosts
    rm /etc/debian_version
    echo var-lib-probe >/var/lib/'$TAG'
    for d in /tmp /root /var/log /run /dev/shm; do private_write $d/'$TAG' "in $d"; done
    ip link add v0 type veth peer name v1
    ip addr add 192.0.2.10/24 dev v0
    ip link set v0 up
    ip route add 198.51.100.0/24 dev lo
    ip tuntap add dev tun0 mode tun
    iptables -A INPUT -s 192.0.2.1 -j DROP
    ip6tables -A INPUT -s 2001:db8::1 -j DROP
    echo 1 >/proc/sys/net/ipv4/ip_forward
    ip -o link show >/tmp/links
    ip route >/tmp/routes
    iptables -S >/tmp/filters
    ip6tables -S >>/tmp/filters
    cat /proc/sys/net/ipv4/ip_forward >/tmp/ip_forward
    standin_write /proc/sys/vm/drop_caches 3
    standin_write /proc/sys/kernel/panic 17
    for f in /proc/sys/net/core/*; do
      if [ "$(stat -f -c %T "$f")" != proc ]; then
        standin_write "$f" 4321
        basename "$f" >/tmp/netcore
        break
      fi
    done
    if [ -e /proc/sysrq-trigger ]; then
      standin_write /proc/sysrq-trigger s
    else
      echo absent >/tmp/sysrq
    fi
    [ -f /dev/watchdog ] && [ ! -c /dev/watchdog ]
    printf V >/dev/watchdog
    hostname >/tmp/hostname
    for n in null zero full random urandom tty ptmx net/tun; do [ -c /dev/$n ] || echo "no /dev/$n"; done
    head -c 4 /dev/urandom | wc -c >/tmp/urandom
    python3 -c "import os; m, s = os.openpty(); print(os.ttyname(s))" >/tmp/pty
  '
  assert_eq 0 "$REPLY" "status of the writing run ($(tail -n 3 "$(it_err writes)"))"
  assert_eq "" "$(cat "$(it_out writes)")" "device nodes missing"
  s=$(it_state writes)

  assert_file_eq etc-probe "$s/etc/$TAG"
  assert_absent "/etc/$TAG" "host /etc was written"
  assert_file_match "^192.0.2.99 $TAG\$" "$s/etc/hosts"
  assert_eq "$hosts_sum" "$(sha256sum /etc/hosts)" "host /etc/hosts changed"
  assert_exists /etc/debian_version "host /etc/debian_version was removed"
  assert_exists "$s/etc/debian_version" "no whiteout for the removed /etc/debian_version"
  assert_file_eq var-lib-probe "$s/var-lib/$TAG"
  assert_absent "/var/lib/$TAG" "host /var/lib was written"
  assert_file_eq "in /tmp" "$s/tmp/$TAG"
  assert_file_eq "in /root" "$s/root/$TAG"
  assert_file_eq "in /var/log" "$s/log/$TAG"
  assert_file_eq "in /run" "$s/run/$TAG"
  local d
  for d in /tmp /root /var/log /run /dev/shm; do
    assert_absent "$d/$TAG" "host $d was written"
  done

  assert_file_match 'v0@v1' "$s/tmp/links"
  assert_file_match 'tun0' "$s/tmp/links"
  assert_file_match '^198.51.100.0/24 dev lo' "$s/tmp/routes"
  assert_file_match '^-A INPUT -s 192.0.2.1/32 -j DROP' "$s/tmp/filters"
  assert_file_match '^-A INPUT -s 2001:db8::1/128 -j DROP' "$s/tmp/filters"
  assert_file_eq 1 "$s/tmp/ip_forward"
  it_assert_host_unchanged "$snap"

  assert_file_eq 3 "$s/proc/sys/vm/drop_caches"
  assert_file_eq 17 "$s/proc/sys/kernel/panic"
  assert_eq "$panic" "$(</proc/sys/kernel/panic)" "host kernel.panic changed"
  if [[ -f $s/tmp/netcore ]]; then
    local n
    n=$(<"$s/tmp/netcore")
    assert_file_eq 4321 "$s/proc/sys/net/core/$n"
    [[ $(<"/proc/sys/net/core/$n") != 4321 ]] || it_fail "host net.core.$n was written"
  fi
  if [[ -e /proc/sysrq-trigger ]]; then
    assert_file_eq s "$s/proc/sysrq-trigger"
  else
    assert_file_eq absent "$s/tmp/sysrq"
    assert_absent "$s/proc/sysrq-trigger" "a trigger stand-in for a kernel without one"
  fi
  assert_file_eq V "$s/dev/watchdog"
  assert_file_eq sandbox "$s/tmp/hostname"
  assert_file_eq 4 "$s/tmp/urandom"
  assert_file_match '^/dev/pts/[0-9]+$' "$s/tmp/pty"
}

case_recording_standins() {
  local s
  s=$(it_state standins)
  mkdir -p "$s/hooks"
  printf '#!/bin/sh\necho UpdatesAvailable >/tmp/update.status\nexit 3\n' >"$s/hooks/check-update"
  chmod +x "$s/hooks/check-update"
  it_run standins -- sh -c '
    /etc/init.d/rc.lan restart
    INTERFACE=tun0 /etc/init.d/rc.ntpd restart
    /etc/init.d/rc.pdnsd stop
    /etc/init.d/rc.quagga restart ospfd
    /root/startscripts/start-ethernet eth1 "10.0.0.1" "255.255.255.0" 1500 "10.0.0.254"
    /root/startscripts/stop-ethernet eth1
    /usr/local/bin//fetch-update
    /usr/local/bin//install-update
    /usr/local/bin//local-update
    /usr/local/bin//check-update || echo "$?" >/tmp/check-status
  '
  assert_eq 0 "$REPLY" "status of the stand-in run"
  assert_file_eq "/etc/init.d/rc.lan restart
/etc/init.d/rc.ntpd restart
/etc/init.d/rc.pdnsd stop
/etc/init.d/rc.quagga restart ospfd
/root/startscripts/start-ethernet eth1 10.0.0.1 255.255.255.0 1500 10.0.0.254
/root/startscripts/stop-ethernet eth1
/usr/local/bin/fetch-update
/usr/local/bin/install-update
/usr/local/bin/local-update
/usr/local/bin/check-update" "$s/commands.log"
  assert_file_eq 3 "$s/tmp/check-status" "the hook's status"
  assert_file_eq UpdatesAvailable "$s/tmp/update.status"
  assert_absent /etc/init.d/rc.lan "stand-in on the host"
  assert_absent /usr/local/bin/check-update "stand-in on the host"
  assert_absent /root/startscripts "stand-in on the host"
}

case_state_is_kept_between_runs() {
  it_run keep1 -- sh -c "$GUARDS"'
    sandbox_etc
    echo first >/etc/'$TAG'-kept
    private_write /tmp/t x'
  assert_eq 0 "$REPLY"
  # Same folder again: the earlier /etc writes are there.
  it_run keep1 -- sh -c 'cat /etc/'$TAG'-kept /tmp/t'
  assert_eq 0 "$REPLY"
  assert_file_eq "first
x" "$(it_out keep1)"
}

case_exit_status() {
  local row cmd want ended
  for row in '0|exit 0|exit 0' '7|exit 7|exit 7' '143|kill -TERM $$|exit 143' \
    '127|/nonexistent/program|exit 127'; do
    IFS='|' read -r want cmd ended <<<"$row"
    it_run status -- sh -c "$cmd"
    assert_eq "$want" "$REPLY" "status of '$cmd'"
    assert_file_eq "$ended" "$(it_state status)/ended"
  done
}

# SIGINT, SIGTERM and SIGHUP sent to scripts/sandbox reach COMMAND, by a trap or the default
# action. (it_start runs it as a background job, which ignores SIGINT: this also shows the
# sandbox undoing that.)
case_signals_reach_command() {
  local rows=('TERM|1|43' 'INT|1|43' 'HUP|1|43' 'TERM|0|143' 'INT|0|130' 'HUP|0|129')
  local row sig trap_it want name
  # All at once: each waits for its own signal.
  for row in "${rows[@]}"; do
    IFS='|' read -r sig trap_it want <<<"$row"
    name=sig-$sig-$trap_it
    if ((trap_it)); then
      it_start "$name" -- bash -c "trap 'echo $sig >/tmp/got; exit 43' $sig
        echo ready >/tmp/ready; while :; do sleep 0.05; done"
    else
      it_start "$name" -- sh -c 'echo ready >/tmp/ready; exec sleep 1000'
    fi
  done
  for row in "${rows[@]}"; do
    IFS='|' read -r sig trap_it want <<<"$row"
    name=sig-$sig-$trap_it
    it_wait_line "$(it_state "$name")/tmp/ready" ready "$name"
    it_signal "$name" "$sig"
  done
  for row in "${rows[@]}"; do
    IFS='|' read -r sig trap_it want <<<"$row"
    name=sig-$sig-$trap_it
    it_wait_exit "$name"
    assert_eq "$want" "$REPLY" "status after SIG$sig (trapped: $trap_it)"
    if ((trap_it)); then
      assert_file_eq "$sig" "$(it_state "$name")/tmp/got"
    fi
  done
}

# The init hands its number to the caller in a file it renames into place, so no wait of
# the caller, however loaded the machine, can see part of it. A signal sent while the
# sandbox is still being set up, before that number is known, waits and is passed on once
# it is: a sandbox signalled at its start still ends (a lost number used to leave it deaf
# to every signal for good).
case_signal_at_the_start_reaches_command() {
  local i handoff end
  for i in 1 2 3 4 5; do
    it_start "early$i" -- sh -c 'exec sleep 1000'
    # The hand-over folder is made after the sandbox took its signals and before it
    # starts the init: the signal comes while the init's number is not known yet, or
    # just after.
    handoff=$(it_state "early$i")/.sandbox/handoff
    end=$((SECONDS + IT_TIMEOUT))
    until [[ -d $handoff ]]; do
      ((SECONDS < end)) || it_fail "sandbox early$i did not start"
      it_sleep 0.005
    done
    it_signal "early$i" TERM
  done
  for i in 1 2 3 4 5; do
    it_wait_exit "early$i" 60
    assert_eq 143 "$REPLY" "status of the sandbox signalled at its start ($i)"
    assert_file_eq "exit 143" "$(it_state "early$i")/ended"
  done
  # Once running, the hand-over files are whole lines.
  it_start handoff -- sh -c 'echo ready >/tmp/ready; exec sleep 1000'
  it_wait_line "$(it_state handoff)/tmp/ready" ready handoff
  assert_file_match '^pid [0-9]+$' "$(it_state handoff)/.sandbox/handoff/pid"
  it_signal handoff INT
  it_wait_exit handoff
  assert_eq 130 "$REPLY" "status after SIGINT"
  assert_file_eq "status 130" "$(it_state handoff)/.sandbox/handoff/outcome"
  assert_file_eq "exit 130" "$(it_state handoff)/ended"
}

# "started" appears once the command runs, so a caller can time the command apart from the
# set-up; a wait of lib.sh on a sandbox's output counts its time-out from then on.
case_started_marks_the_set_up_done() {
  local fake
  it_start cmd -- sh -c 'while [ ! -e /run/sandbox/started ]; do sleep 0.01; done; echo seen; exec sleep 1000'
  it_wait_output cmd '^seen$'
  it_stop cmd
  assert_exists "$(it_state cmd)/started" "started after the run"
  # A sandbox still setting up: here a stand-in process and a state folder without the
  # file. Its line and "started" come 5 s after the start, later than the 3 s time-out: the
  # wait holds on until the set-up is done and then finds the line.
  sleep 1000 &
  IT_PID[slow]=$!
  fake=$(it_state slow)
  mkdir -p "$fake"
  (
    it_sleep 5
    echo line >"$(it_out slow)"
    : >"$fake/started"
  ) &
  it_wait_output slow '^line$' 3
  # Once started, the time-out counts as before; before that, the set-up's bound holds.
  (it_wait_output slow '^never$' 1) 2>"$IT_TMP/slow.fail" && it_fail "a wait for a missing line passed"
  assert_file_match 'after 1s since sandbox slow started its command' "$IT_TMP/slow.fail"
  rm -f "$fake/started"
  (IT_SETUP_TIMEOUT=1 it_wait_output slow '^never$' 60) 2>"$IT_TMP/slow.fail" &&
    it_fail "a wait passed with the set-up unfinished"
  assert_file_match 'sandbox slow had not started its command after 1s' "$IT_TMP/slow.fail"
  it_stop slow
}

# A wait for a port of a sandbox's program counts from the sandbox's start as the waits on
# its output do: a listener 4 s after the start, with "started" then, is found within a 2 s
# time-out.
case_a_port_wait_counts_from_the_sandboxs_start() {
  local fake ns listener
  ns=$(it_netns portwait)
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
  sleep 1000 &
  IT_PID[portwait]=$!
  fake=$(it_state portwait)
  mkdir -p "$fake"
  (
    it_sleep 4
    : >"$fake/started"
    exec ip netns exec "$ns" python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 7411))
s.listen()
time.sleep(60)'
  ) &
  listener=$!
  IT_TIMEOUT=2 it_wait_listening "$ns" 7411 portwait
  (IT_TIMEOUT=1 it_wait_listening "$ns" 7412 portwait) 2>"$IT_TMP/portwait.fail" &&
    it_fail "a wait for a port nobody listens on passed"
  assert_file_match 'nothing listens on port 7412 in .* after 1s since sandbox portwait started its command' \
    "$IT_TMP/portwait.fail"
  kill "$listener" 2>/dev/null || true
  wait "$listener" 2>/dev/null || true
  it_stop portwait
}

# reboot(2) ends the sandbox and nothing else. The call is made only by a process that has
# just checked that its PID namespace is not the host's.
case_reboot_ends_the_sandbox() {
  local row how cmd want line ended
  for row in 'restart|0x01234567|200|restart|reboot restart' \
    'poweroff|0x4321FEDC|201|halt or power-off|reboot halt'; do
    IFS='|' read -r how cmd want line ended <<<"$row"
    it_run "reboot-$how" -- python3 -c '
import ctypes, os, sys
mine = os.stat("/proc/self/ns/pid").st_ino
if mine in ('$INIT_PIDNS', int(os.environ["HOST_PIDNS"])):
    sys.exit("refusing: the PID namespace is the host'"'"'s")
libc = ctypes.CDLL(None, use_errno=True)
libc.reboot(ctypes.c_int32(ctypes.c_uint32('$cmd').value))
sys.exit("reboot(2) returned, errno %d" % ctypes.get_errno())'
    assert_eq "$want" "$REPLY" "status after reboot(2) $how ($(cat "$(it_err "reboot-$how")"))"
    assert_file_match "^sandbox: ended by reboot\(2\) \($line\)\$" "$(it_err "reboot-$how")"
    assert_file_eq "$ended" "$(it_state "reboot-$how")/ended"
  done
}

# Where the kernel's overlayfs cannot take the state folder as its upper layer (inside a
# container), the FUSE one does the same job.
case_fuse_overlay() {
  SANDBOX_OVERLAY=fuse it_run fuse -- sh -c "$GUARDS
    sandbox_etc
    echo fuse >/etc/$TAG-fuse
    /usr/local/bin/check-update"
  assert_eq 0 "$REPLY" "status with the FUSE overlay ($(cat "$(it_err fuse)"))"
  assert_file_eq fuse "$(it_state fuse)/etc/$TAG-fuse"
  assert_absent "/etc/$TAG-fuse" "host /etc was written"
  assert_file_eq /usr/local/bin/check-update "$(it_state fuse)/commands.log"
}

# Two sandboxes in named network namespaces, linked by a veth pair made from outside.
case_joined_network_namespaces() {
  local a b
  a=$(it_netns a)
  b=$(it_netns b)
  it_run net-a --netns "$a" -- true
  it_run net-b --netns "$b" -- true
  ip -n "$a" link add va type veth peer name vb netns "$b"
  ip -n "$a" addr add 10.201.0.1/24 dev va
  ip -n "$a" link set va up
  ip -n "$b" addr add 10.201.0.2/24 dev vb
  ip -n "$b" link set vb up
  it_start net-b --netns "$b" -- socat -u TCP-LISTEN:7000,bind=10.201.0.2 CREATE:/tmp/received
  it_run net-a --netns "$a" -- sh -c 'echo hello | socat -u - TCP:10.201.0.2:7000,retry=600,interval=0.05'
  assert_eq 0 "$REPLY" "sending from a to b ($(cat "$(it_err net-a)"))"
  it_wait_exit net-b
  assert_eq 0 "$REPLY" "receiving in b"
  assert_file_eq hello "$(it_state net-b)/tmp/received"
  ! ip link show va >/dev/null 2>&1 || it_fail "va appeared on the host"
}

# Nothing the sandbox mounts shows in the host's mount table, while it runs or after.
case_no_mounts_leak() {
  local s
  s=$(it_state mounts)
  it_start mounts -- sh -c 'echo ready >/tmp/ready; exec sleep 1000'
  it_wait_line "$s/tmp/ready" ready mounts
  ! grep -E -e "$s| sandbox-(dev|proc|sys|pts|shm|overlay|netcore) " /proc/self/mountinfo >&2 ||
    it_fail "sandbox mounts in the host's mount table"
  it_stop mounts
  assert_eq 143 "$REPLY"
  ! grep -F -e "$s" /proc/self/mountinfo >&2 || it_fail "sandbox mounts left behind"
}

case_refusals() {
  it_start busy -- sh -c 'echo ready >/tmp/ready; exec sleep 1000'
  it_wait_line "$(it_state busy)/tmp/ready" ready busy
  it_run busy2 --state "$(it_state busy)" -- true
  assert_eq 125 "$REPLY" "a second sandbox on a folder in use"
  assert_file_match 'in use by another sandbox' "$(it_err busy2)"
  it_stop busy
  it_run nocommand --
  assert_eq 125 "$REPLY" "no command"
  : >"$IT_TMP/a-file"
  it_run onfile --state "$IT_TMP/a-file" -- true
  assert_eq 125 "$REPLY" "a file as the state folder"
  # Run as nobody: were the refusal broken, the root check would still stop it before the
  # sandbox wrote its folders into the system folder.
  local d status
  for d in / /etc /usr /usr/lib/x /var /root /tmp /boot/x; do
    status=0
    setpriv --reuid 65534 --regid 65534 --clear-groups "$IT_SANDBOX" --state "$d" -- true \
      2>"$IT_TMP/sysdir.err" || status=$?
    assert_eq 125 "$status" "system folder $d as state folder"
    assert_file_match 'system folder' "$IT_TMP/sysdir.err"
  done
  [[ ! -e /usr/lib/x && ! -e /boot/x ]] || it_fail "a refused state folder was created"
  it_run shadowed --bind /tmp --bind /etc -- true
  assert_eq 0 "$REPLY" "a shadowed --bind folder"
  assert_file_match 'bind /tmp stays hidden' "$(it_err shadowed)"
  assert_file_match 'bind /etc stays hidden' "$(it_err shadowed)"
}

# The guarded run first: the unguarded commands of the others run only in a sandbox shown
# to hold.
it_cases case_writes_stay_inside case_acceptance case_recording_standins \
  case_state_is_kept_between_runs case_exit_status case_signals_reach_command \
  case_signal_at_the_start_reaches_command case_started_marks_the_set_up_done \
  case_a_port_wait_counts_from_the_sandboxs_start \
  case_reboot_ends_the_sandbox case_fuse_overlay case_joined_network_namespaces \
  case_no_mounts_leak case_refusals
