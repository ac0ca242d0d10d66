#!/usr/bin/env bash
# The daemon's SFTP view and remote forwarding against OpenSSH's sshd (with its own
# sftp-server) in one network namespace, same key exchange, host key type and cipher
# (curve25519-sha256, ed25519, chacha20-poly1305) and public-key logins for both:
#   - "sftp get" of the daemon's configuration dump (made about 50 MB large with 36 users
#     holding a 1 MB value each) against "sftp get" of a 50 MB file from sshd, repeated for
#     about 20 s each,
#   - iperf3 for 20 s through "ssh -R" to the daemon against the same through sshd.
# Each line gives MB/s and the server's CPU time per MB (user + system, from /proc: the
# daemon's process; sshd's listener with its waited-for children, which serve the connections).
# sshd runs with its own configuration and host key, never the host's; every file lies in
# the state folder of the sandbox that uses it (/run/sandbox inside).
# Needs root, a built daemon and scripts/setup's packages. Usage: bench/sshcli/sftpforward.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/integration/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
SFTP_SERVER=/usr/lib/openssh/sftp-server
[[ -x $SFTP_SERVER ]] || it_fail "$SFTP_SERVER missing: run scripts/setup"
NS=$(it_netns sftpbench)
SSHD_PORT=2222
SECONDS_EACH=${SECONDS_EACH:-20}
INSIDE=/run/sandbox
CLIENT_DIR=$(it_state client)
SSHD_DIR=$(it_state sshd)
mkdir -p "$CLIENT_DIR" "$SSHD_DIR/run/sshd"
CRYPTO=(-o Ciphers=chacha20-poly1305@openssh.com -o KexAlgorithms=curve25519-sha256
  -o HostKeyAlgorithms=ssh-ed25519 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o LogLevel=ERROR -o IdentitiesOnly=yes -o BatchMode=yes -o PreferredAuthentications=publickey)

# The daemon starts from a configuration of about 50 MB: root with the key, and 36 users
# holding a 1 MB value each (a file the daemon converts at its start: a value set through
# the command line is saved at once, which makes 36 of them slow to store).
ssh-keygen -q -t ed25519 -N '' -f "$CLIENT_DIR/id"
mkdir -p "$(it_state node)/etc"
python3 - "$CLIENT_DIR/id.pub" >"$(it_state node)/etc/config-ng.xml" <<'MAKE'
import base64, os, sys
key = open(sys.argv[1]).read().strip()
out = sys.stdout
out.write("<CONFIGURATION>\n  <ADMINRIGHTS>\n    <USERS>\n")
out.write("      <OBJECT__0>\n        <USERNAME>root</USERNAME>\n        <PUBLICKEY>%s</PUBLICKEY>\n      </OBJECT__0>\n" % key)
for n in range(1, 37):
    value = base64.b64encode(os.urandom(768000)).decode()
    out.write("      <OBJECT__%d>\n        <USERNAME>bench%d</USERNAME>\n        <PUBLICKEY>%s</PUBLICKEY>\n      </OBJECT__%d>\n"
              % (n, n, value, n))
out.write("    </USERS>\n    <GROUPS>\n      <OBJECT__0>\n        <GROUPNAME>root</GROUPNAME>\n"
          "        <MEMBERS>\n        <LINE INDEX=\"0\">root</LINE>\n        </MEMBERS>\n      </OBJECT__0>\n"
          "    </GROUPS>\n  </ADMINRIGHTS>\n</CONFIGURATION>\n")
MAKE
it_start node --netns "$NS" -- "$DAEMON" /DEBUG
it_wait_output node '\] Running services$' 300
it_sshcli_address node
ADDRESS=$REPLY

ssh-keygen -q -t ed25519 -N '' -f "$SSHD_DIR/sshd_host"
cp "$CLIENT_DIR/id.pub" "$SSHD_DIR/authorized_keys"
chmod 600 "$SSHD_DIR/authorized_keys"
cat >"$SSHD_DIR/sshd_config" <<CONF
Port $SSHD_PORT
ListenAddress $ADDRESS
HostKey $INSIDE/sshd_host
PidFile $INSIDE/sshd.pid
AuthorizedKeysFile $INSIDE/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Ciphers chacha20-poly1305@openssh.com
KexAlgorithms curve25519-sha256
Subsystem sftp $SFTP_SERVER
AllowTcpForwarding yes
CONF
it_start sshd --netns "$NS" -- /usr/sbin/sshd -D -e -f "$INSIDE/sshd_config"
it_wait_line "$(it_err sshd)" "Server listening on $ADDRESS port $SSHD_PORT" sshd
head -c 52428800 /dev/urandom >"$SSHD_DIR/payload50"

# CPU ticks of the serving side: the daemon's process, or sshd's listener with the
# connection processes it has waited for.
server_ticks() {
  local pid=$1
  awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat"
}
find_pid() {
  # The process named $1 in the sandbox whose runner is $2 (its sandbox's process tree).
  local name=$1 root=$2 pid
  for pid in $(pgrep -x "$name"); do
    local up=$pid
    while [[ $up -gt 1 ]]; do
      [[ $up == "$root" ]] && { echo "$pid"; return; }
      up=$(awk '{print $4}' "/proc/$up/stat")
    done
  done
}
DAEMON_PID=$(find_pid corvalind "${IT_PID[node]}")
SSHD_PID=$(find_pid sshd "${IT_PID[sshd]}" | head -n 1)
[[ -n $DAEMON_PID && -n $SSHD_PID ]] || it_fail "server processes not found ($DAEMON_PID, $SSHD_PID)"
TICK=$(getconf CLK_TCK)

cat >"$CLIENT_DIR/sftpget.sh" <<'GET'
#!/usr/bin/env bash
# sftpget.sh TARGET PORT REMOTEFILE SECONDS KEY OPTIONS...: gets the file again and again
# for SECONDS; prints "bytes nanoseconds".
target=$1 port=$2 file=$3 seconds=$4 key=$5
shift 5
cd /run/sandbox
total=0 start=$(date +%s%N)
end=$((start + seconds * 1000000000))
while (($(date +%s%N) < end)); do
  echo "get $file got" >batch
  sftp -F /dev/null -q "$@" -i "$key" -P "$port" -b batch "$target" >/dev/null || exit 1
  total=$((total + $(stat -c %s got)))
done
echo "$total $(($(date +%s%N) - start))"
GET
chmod +x "$CLIENT_DIR/sftpget.sh"

# One measured run: NAME SERVERPID COMMAND...; the command prints "bytes nanoseconds".
measure() {
  local name=$1 pid=$2
  shift 2
  local before after
  before=$(server_ticks "$pid")
  it_run client --netns "$NS" -- "$@"
  assert_eq 0 "$REPLY" "$name: $(cat "$(it_err client)")"
  # sshd's connection processes are counted once the listener has waited for them.
  it_sleep 1
  after=$(server_ticks "$pid")
  read -r bytes ns < <(tail -n 1 "$(it_out client)")
  awk -v n="$name" -v b="$bytes" -v ns="$ns" -v t=$((after - before)) -v hz="$TICK" 'BEGIN {
    mb = b / 1048576; printf "%-36s %8.1f MB/s  %7.2f ms CPU/MB  (%.0f MB in %.1f s)\n",
    n, mb / (ns / 1e9), t * 1000 / hz / mb, mb, ns / 1e9 }'
}

echo "ls -1 /" >"$CLIENT_DIR/list"
it_run client --netns "$NS" -- sftp -F /dev/null -q "${CRYPTO[@]}" -i "$INSIDE/id" -b "$INSIDE/list" "root@$ADDRESS"
CONFIG=$(grep -oE '[^/ ]+_config\.bin$' "$(it_out client)" | head -n 1 || true)
[[ -n $CONFIG ]] || it_fail "no configuration file in the SFTP view: $(cat "$(it_out client)" "$(it_err client)")"
measure "corvalind sftp get ($CONFIG)" "$DAEMON_PID" "$INSIDE/sftpget.sh" "root@$ADDRESS" 22 "/$CONFIG" "$SECONDS_EACH" "$INSIDE/id" "${CRYPTO[@]}"
measure "sshd sftp get (50 MB file)" "$SSHD_PID" "$INSIDE/sftpget.sh" "root@$ADDRESS" "$SSHD_PORT" "$INSIDE/payload50" "$SECONDS_EACH" "$INSIDE/id" "${CRYPTO[@]}"

cat >"$CLIENT_DIR/iperf.sh" <<'IPERF'
#!/usr/bin/env bash
# iperf.sh TARGET PORT FORWARDPORT SECONDS KEY OPTIONS...: iperf3 through ssh -R; prints
# "bytes nanoseconds" of the receiver.
target=$1 port=$2 forward=$3 seconds=$4 key=$5
shift 5
iperf3 -s -B 127.0.0.1 -p 5301 >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do
  ss -Hltn "sport = :5301" | grep -q . && break
  sleep 0.1
done
ssh -F /dev/null "$@" -i "$key" -p "$port" -o ExitOnForwardFailure=yes -N \
  -R "127.0.0.1:$forward:127.0.0.1:5301" "$target" &
tunnel=$!
for _ in $(seq 100); do
  ss -Hltn "sport = :$forward" | grep -q . && break
  sleep 0.1
done
sleep 0.5
iperf3 -c 127.0.0.1 -p "$forward" -t "$seconds" -J >/run/sandbox/iperf.json || { kill $tunnel $server; exit 1; }
kill $tunnel $server 2>/dev/null
wait 2>/dev/null
python3 -c 'import json; r = json.load(open("/run/sandbox/iperf.json"))["end"]["sum_received"]
print(int(r["bytes"]), int(r["seconds"] * 1e9))'
IPERF
chmod +x "$CLIENT_DIR/iperf.sh"
measure "corvalind ssh -R iperf3" "$DAEMON_PID" "$INSIDE/iperf.sh" "root@$ADDRESS" 22 7401 "$SECONDS_EACH" "$INSIDE/id" "${CRYPTO[@]}"
measure "sshd ssh -R iperf3" "$SSHD_PID" "$INSIDE/iperf.sh" "root@$ADDRESS" "$SSHD_PORT" 7402 "$SECONDS_EACH" "$INSIDE/id" "${CRYPTO[@]}"
