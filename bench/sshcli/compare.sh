#!/usr/bin/env bash
# The SSH command line against OpenSSH's sshd in one network namespace, with the same key
# exchange (curve25519-sha256), host key type (ed25519), cipher (chacha20-poly1305) and
# public-key login for both:
#   - login to first reply of 50 sequential one-shot commands (p50, p99),
#   - 16 concurrent sessions (wall time for all),
#   - throughput of a 20 MB reply (20 x SHOW of a 1 MB value) against "cat" of a 20 MB file.
# sshd runs with its own configuration and host key, never the host's. The sandboxes hide
# the host's /tmp, so every file lies in the state folder of the sandbox that uses it
# (/run/sandbox inside): sshd's in the sandbox "sshd", the clients' in the sandbox "client".
# Needs root, a built daemon and scripts/setup's packages. Usage: bench/sshcli/compare.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/integration/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
NS=$(it_netns sshbench)
SSHD_PORT=2222
INSIDE=/run/sandbox
CLIENT_DIR=$(it_state client)
SSHD_DIR=$(it_state sshd)
mkdir -p "$CLIENT_DIR" "$SSHD_DIR/run/sshd"
CRYPTO=(-o Ciphers=chacha20-poly1305@openssh.com -o KexAlgorithms=curve25519-sha256
  -o HostKeyAlgorithms=ssh-ed25519 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o LogLevel=ERROR -o IdentitiesOnly=yes)
KEYLOGIN=(-o BatchMode=yes -o PreferredAuthentications=publickey)

it_start node --netns "$NS" -- "$DAEMON" /DEBUG
it_wait_output node '\] Running services$'
it_sshcli_address node
ADDRESS=$REPLY
PASSWORD=$(it_read node etc/corvalin-rootpassword)

ssh-keygen -q -t ed25519 -N '' -f "$CLIENT_DIR/id"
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
CONF
it_start sshd --netns "$NS" -- /usr/sbin/sshd -D -e -f "$INSIDE/sshd_config"
it_wait_line "$(it_err sshd)" "Server listening on $ADDRESS port $SSHD_PORT" sshd
python3 -c 'import base64, os, sys
data = base64.b64encode(os.urandom(15728640)).decode()
sys.stdout.write("\n".join(data[i:i + 250] for i in range(0, len(data), 250)) + "\n")' >"$SSHD_DIR/payload"

# The daemon's root gets the key, and a 1 MB value to show (4096 lines of 250 characters).
printf '#!/bin/sh\necho %q\n' "$PASSWORD" >"$CLIENT_DIR/askpass"
chmod 700 "$CLIENT_DIR/askpass"
it_run client --netns "$NS" -- env SSH_ASKPASS="$INSIDE/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=none \
  ssh -F /dev/null "${CRYPTO[@]}" -o PreferredAuthentications=password \
  "root@$ADDRESS" "SET ADMINRIGHTS.USERS.ROOT.PUBLICKEY $(cat "$CLIENT_DIR/id.pub")"
assert_eq 0 "$REPLY" "storing the key: $(cat "$(it_err client)")"
{
  echo "EXECUTE ADMINRIGHTS.USERS.ADDITEM bench"
  echo "SETLINES ADMINRIGHTS.USERS.BENCH.PUBLICKEY 4096"
  sed -n 1,4096p "$SSHD_DIR/payload"
} >"$CLIENT_DIR/setlines"
# Through the socket command line: a megabyte is more than one program argument may hold.
it_run client --netns "$NS" -- python3 "$IT_SOURCE_DIR/bench/sshcli/feedcli.py" "$PASSWORD" "$INSIDE/setlines"
assert_eq 0 "$REPLY" "storing the 1 MB value: $(cat "$(it_out client)" "$(it_err client)")"
for _ in $(seq 20); do echo "SHOW ADMINRIGHTS.USERS.BENCH.PUBLICKEY"; done >"$CLIENT_DIR/shows"
echo "cat $INSIDE/payload" >"$CLIENT_DIR/catpayload"

cat >"$CLIENT_DIR/measure.sh" <<'MEASURE'
#!/usr/bin/env bash
# measure.sh TARGET PORT COMMAND20MB KEY OPTIONS...
target=$1 port=$2 big=$3 key=$4
shift 4
run() { ssh -F /dev/null "$@" -i "$key" -p "$port" "$target" "$cmd"; }
cmd=PWD
[[ $port != 22 ]] && cmd=true
times=()
for _ in $(seq 50); do
  start=$(date +%s%N)
  run "$@" >/dev/null
  times+=($((($(date +%s%N) - start) / 1000)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "login-to-reply p50 ${sorted[24]} us p99 ${sorted[49]} us"
start=$(date +%s%N)
for _ in $(seq 16); do run "$@" >/dev/null & done
wait
echo "16 concurrent sessions $((($(date +%s%N) - start) / 1000000)) ms"
cmd=$(cat "$big")
start=$(date +%s%N)
bytes=$(run "$@" | wc -c)
ns=$(($(date +%s%N) - start))
echo "reply of $bytes bytes in $((ns / 1000000)) ms: $((bytes * 1000 / (ns / 1000))) kB/s"
MEASURE
chmod +x "$CLIENT_DIR/measure.sh"
it_run client --netns "$NS" -- "$INSIDE/measure.sh" "root@$ADDRESS" 22 "$INSIDE/shows" "$INSIDE/id" "${CRYPTO[@]}" "${KEYLOGIN[@]}"
assert_eq 0 "$REPLY" "measuring the daemon: $(cat "$(it_err client)")"
echo "corvalind SSH CLI:"
cat "$(it_out client)"
it_run client --netns "$NS" -- "$INSIDE/measure.sh" "root@$ADDRESS" "$SSHD_PORT" "$INSIDE/catpayload" "$INSIDE/id" "${CRYPTO[@]}" "${KEYLOGIN[@]}"
assert_eq 0 "$REPLY" "measuring sshd: $(cat "$(it_err client)")"
echo "OpenSSH sshd (baseline):"
cat "$(it_out client)"
