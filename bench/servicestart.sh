#!/usr/bin/env bash
# Start-up to service: how long after its start the daemon's SSH command line sends its
# first banner and its SNMP agent its first answer, against OpenSSH's sshd and Net-SNMP's
# snmpd started in the same namespace and measured the same way (bench/startprobe.py polls
# every 2 ms for the banner, every 5 ms with an SNMPv2c get of sysName.0), each from its start
# at the address it will serve. Per program:
#   - start to answer, and the service's own ready line to its answer: the daemon's bind
#     lines ("Bound SSHCLI listener socket", "Bound SNMP listener socket"), sshd's "Server
#     listening", snmpd's "NET-SNMP version";
#   - for SNMP also the answered request's own round trip (the probe gives each try its own
#     request id), the server's share without the probe's reaction to the line;
#   - a fresh device (no state: the daemon makes its RSA 2048 host key) against ssh-keygen
#     of an RSA 2048 key followed by sshd's start, reported separately;
#   - RUNS starts of a configured device (SNMP switched on) against RUNS starts of each peer:
#     median, min and max;
#   - the sandbox's own start (to a shell's first line), which every start above includes.
# sshd and snmpd run with their own configuration and keys in their sandboxes' state folders,
# never the host's, on 127.0.0.1 of the namespace (tun0, where the daemon serves, exists only
# while the daemon runs). Needs root, a built daemon and scripts/setup's packages.
#
#   bench/servicestart.sh [RUNS]      default 5
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"

RUNS=${1:-5}
DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in /usr/sbin/sshd /usr/sbin/snmpd ssh-keygen python3; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
PROBE=$IT_SOURCE_DIR/bench/startprobe.py
NS=$(it_netns start)
INSIDE=/run/sandbox
ip netns add "$NS"
ip -n "$NS" link set lo up
RESULTS=$IT_TMP/results
: >"$RESULTS"

# probe LABEL ARGS...: bench/startprobe.py in the namespace; its "key ms" lines go to the
# results as "LABEL key ms".
probe() {
  local label=$1
  shift
  ip netns exec "$NS" python3 "$PROBE" "$@" | sed "s/^/$label /" >>"$RESULTS" ||
    it_fail "$label: no answer ($(tail -n 3 "$RESULTS"))"
}

daemon_run() {
  local label=$1 start
  shift
  it_now_us
  start=$REPLY
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  probe "$label" --since "$start" --log "$(it_out node)" "$@"
}
SSH_BOUND='Bound SSHCLI listener socket to ([0-9.]+):22$'
SNMP_BOUND='Bound SNMP listener socket to ([0-9.]+):161$'
# tun0's address in the default transfer network: the daemon is polled there from its
# start, as the peers are on theirs, so no row waits for the probe to read a line first.
TUN0=172.23.0.1


# The fresh device: its host key is made before the listener binds.
daemon_run "daemon-fresh" --ssh "$TUN0" --ssh-line "$SSH_BOUND"
it_wait_output node '\] Running services$'
it_cli node "$NS" "SET ROUTERSERVICES.SNMP.COMMUNITY bench" "SET ROUTERSERVICES.SNMP.ENABLED True" \
  "SET ROUTERSERVICES.SNMP.APPLYSETTINGS True"
it_stop node
for _ in $(seq "$RUNS"); do
  daemon_run daemon --ssh "$TUN0" --ssh-line "$SSH_BOUND" --snmp "$TUN0" --snmp-line "$SNMP_BOUND" \
    --community bench
  it_wait_output node '\] Running services$'
  it_stop node
done

SSHD_DIR=$(it_state sshd)
mkdir -p "$SSHD_DIR/run/sshd"
cat >"$SSHD_DIR/sshd_config" <<CONF
Port 22
ListenAddress 127.0.0.1
HostKey $INSIDE/sshd_host
PidFile $INSIDE/sshd.pid
UsePAM no
StrictModes no
CONF
sshd_run() {
  local label=$1 start
  it_now_us
  start=$REPLY
  if [[ $label == sshd-fresh ]]; then
    rm -f "$SSHD_DIR/sshd_host" "$SSHD_DIR/sshd_host.pub"
    it_run sshd --netns "$NS" -- ssh-keygen -q -t rsa -b 2048 -N "" -f "$INSIDE/sshd_host"
    assert_eq 0 "$REPLY" "ssh-keygen"
  fi
  it_start sshd --netns "$NS" -- /usr/sbin/sshd -D -e -f "$INSIDE/sshd_config"
  probe "$label" --since "$start" --log "$(it_err sshd)" --ssh 127.0.0.1 --ssh-line 'Server listening on'
  it_stop sshd
}
sshd_run sshd-fresh
for _ in $(seq "$RUNS"); do sshd_run sshd; done

SNMPD_DIR=$(it_state snmpd)
mkdir -p "$SNMPD_DIR/persist"
printf 'rocommunity bench 127.0.0.1\nsysName bench\n' >"$SNMPD_DIR/snmpd.conf"
for _ in $(seq "$RUNS"); do
  it_now_us
  start=$REPLY
  it_start snmpd --netns "$NS" -- /usr/sbin/snmpd -f -Lo -C -c "$INSIDE/snmpd.conf" \
    --persistentDir="$INSIDE/persist" udp:127.0.0.1:161
  probe snmpd --since "$start" --log "$(it_out snmpd)" --snmp 127.0.0.1 \
    --snmp-line 'NET-SNMP version' --community bench
  it_stop snmpd
done

# The sandbox's own start (the same for every program above): to the first line of a shell.
for _ in $(seq "$RUNS"); do
  it_now_us
  start=$REPLY
  it_start shell --netns "$NS" -- sh -c 'echo ready; exec sleep 600'
  probe sandbox --since "$start" --log "$(it_out shell)" --line '^ready$'
  it_stop shell
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; times in ms (median min max of the runs)"
python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, key, value = line.split()
    rows.setdefault((label, key), []).append(value)
print("%-14s %-16s %9s %9s %9s" % ("program", "measure", "median", "min", "max"))
for (label, key), values in rows.items():
    numbers = [float(v) for v in values if v != "none"]
    if not numbers:
        print("%-14s %-16s %9s" % (label, key, "none"))
        continue
    print("%-14s %-16s %9.1f %9.1f %9.1f" % (label, key, statistics.median(numbers), min(numbers), max(numbers)))
PY
