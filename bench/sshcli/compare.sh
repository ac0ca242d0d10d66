#!/usr/bin/env bash
# The SSH command line against OpenSSH's sshd in one network namespace, with the same key
# exchange (curve25519-sha256), host key type (ed25519), cipher (chacha20-poly1305) and
# public-key login for both:
#   - login to first reply of 50 sequential one-shot commands (p50, p99),
#   - 16 concurrent sessions (wall time for all),
#   - throughput of a 20 MB reply (20 x SHOW of a 1 MB value) against "cat" of a 20 MB file.
# sshd runs with its own configuration and host key in a temporary folder, never the host's.
# Needs root, a built daemon and scripts/setup's packages. Usage: bench/sshcli/compare.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/integration/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
NS=$(it_netns sshbench)
SSHD_PORT=2222
CRYPTO=(-o Ciphers=chacha20-poly1305@openssh.com -o KexAlgorithms=curve25519-sha256
  -o HostKeyAlgorithms=ssh-ed25519 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o LogLevel=ERROR -o IdentitiesOnly=yes)
KEYLOGIN=(-o BatchMode=yes -o PreferredAuthentications=publickey)

it_start node --netns "$NS" -- "$DAEMON" /DEBUG
it_wait_output node '\] Running services$'
it_wait_output node 'Bound SSHCLI listener socket to [0-9.]+:22$'
ADDRESS=$(grep -oE 'Bound SSHCLI listener socket to [0-9.]+' "$(it_out node)" | tail -n 1 | awk '{print $NF}')
PASSWORD=$(it_read node etc/corvalin-rootpassword)

ssh-keygen -q -t ed25519 -N '' -f "$IT_TMP/id"
ssh-keygen -q -t ed25519 -N '' -f "$IT_TMP/sshd_host"
cp "$IT_TMP/id.pub" "$IT_TMP/authorized_keys"
chmod 600 "$IT_TMP/authorized_keys"
cat >"$IT_TMP/sshd_config" <<CONF
Port $SSHD_PORT
ListenAddress $ADDRESS
HostKey $IT_TMP/sshd_host
PidFile $IT_TMP/sshd.pid
AuthorizedKeysFile $IT_TMP/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Ciphers chacha20-poly1305@openssh.com
KexAlgorithms curve25519-sha256
CONF
mkdir -p /run/sshd
it_start sshd --netns "$NS" -- /usr/sbin/sshd -D -e -f "$IT_TMP/sshd_config"
python3 -c 'import base64, os, sys
data = base64.b64encode(os.urandom(15728640)).decode()
sys.stdout.write("\n".join(data[i:i + 250] for i in range(0, len(data), 250)) + "\n")' >"$IT_TMP/payload"

# The daemon's root gets the key, and a 1 MB value to show (4096 lines of 250 characters).
ASKPASS=$IT_TMP/askpass
printf '#!/bin/sh\necho %q\n' "$PASSWORD" >"$ASKPASS"
chmod 700 "$ASKPASS"
it_run setup --netns "$NS" -- env SSH_ASKPASS="$ASKPASS" SSH_ASKPASS_REQUIRE=force DISPLAY=none \
  ssh -F /dev/null "${CRYPTO[@]}" -o PreferredAuthentications=password \
  "root@$ADDRESS" "SET ADMINRIGHTS.USERS.ROOT.PUBLICKEY $(cat "$IT_TMP/id.pub")"
assert_eq 0 "$REPLY" "storing the key: $(cat "$(it_err setup)")"
{
  echo "EXECUTE ADMINRIGHTS.USERS.ADDITEM bench"
  echo "SETLINES ADMINRIGHTS.USERS.BENCH.PUBLICKEY 4096"
  sed -n 1,4096p "$IT_TMP/payload"
} >"$IT_TMP/setlines"
it_run fill --netns "$NS" -- sh -c "ssh -F /dev/null ${CRYPTO[*]} ${KEYLOGIN[*]} -i $IT_TMP/id root@$ADDRESS \"\$(cat $IT_TMP/setlines)\""
SHOWS=$(for _ in $(seq 20); do echo "SHOW ADMINRIGHTS.USERS.BENCH.PUBLICKEY"; done)
echo "$SHOWS" >"$IT_TMP/shows"

cat >"$IT_TMP/measure.sh" <<'MEASURE'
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
chmod +x "$IT_TMP/measure.sh"
echo "cat $IT_TMP/payload" >"$IT_TMP/catpayload"
it_run m1 --netns "$NS" -- "$IT_TMP/measure.sh" "root@$ADDRESS" 22 "$IT_TMP/shows" "$IT_TMP/id" "${CRYPTO[@]}" "${KEYLOGIN[@]}"
echo "corvalind SSH CLI:"
cat "$(it_out m1)"
it_run m2 --netns "$NS" -- "$IT_TMP/measure.sh" "root@$ADDRESS" "$SSHD_PORT" "$IT_TMP/catpayload" "$IT_TMP/id" "${CRYPTO[@]}" "${KEYLOGIN[@]}"
echo "OpenSSH sshd (baseline):"
cat "$(it_out m2)"
