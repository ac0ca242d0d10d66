#!/usr/bin/env bash
# The services' secrets stay secret on the running daemon: the SNMP community, the web
# administration's private key and its passphrase (a supplied certificate whose key is
# encrypted) and the SSH command line's host key. They are seeded into the configuration or set
# through the command line, shown to work (snmpget answers with the community; openssl s_client
# gets the supplied certificate, so the passphrase opened the key), and then found in none of:
#   - the command line's SHOW (ERROR 110 for each, root too) and LIST of the three objects;
#   - any reply of the web configurator while ajaxclient.py walks the whole tree;
#   - the configuration backup a user downloads (password-protected);
#   - the daemon's log at /DEBUG, and the recorded commands of the sandbox;
#   - the command lines of the daemon and everything it starts (sampled every 5 ms);
#   - any file the daemon wrote into its state folder (the stored configuration is encrypted;
#     the seed it was given and the installed program aside);
# and after a restart the community still answers.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in openssl python3 snmpget; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxclient.py
CLI=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)
HOST=10.69.0.2
PASSWORD=root-$RANDOM$RANDOM
SEEDED_COMMUNITY=seeded-$RANDOM$RANDOM-community
COMMUNITY=set-$RANDOM$RANDOM-community
PASSPHRASE=phrase-$RANDOM$RANDOM-words
FILE_PASSWORD=file-$RANDOM
KEYS=$IT_TMP/keys
FILES=/run/sandbox/files
ADDR=
mkdir -p "$KEYS" "$(it_state client)/files"

# The supplied certificate with its key encrypted under the passphrase.
openssl req -x509 -newkey rsa:2048 -sha256 -days 30 -subj "/CN=10.69.0.1" \
  -addext "subjectAltName=IP:10.69.0.1" -keyout "$KEYS/key.pem" -passout "pass:$PASSPHRASE" \
  -out "$KEYS/cert.pem" 2>/dev/null
grep -q 'BEGIN ENCRYPTED PRIVATE KEY' "$KEYS/key.pem" || it_fail "the test key is not encrypted"
# A line of the key in the clear (it must never appear anywhere either).
CLEAR_KEY_LINE=$(openssl pkey -in "$KEYS/key.pem" -passin "pass:$PASSPHRASE" | sed -n 5p)
[[ ${#CLEAR_KEY_LINE} -ge 60 ]] || it_fail "no line of the key: $CLEAR_KEY_LINE"
SECRETS=$(printf '%s\n' "$SEEDED_COMMUNITY" "$COMMUNITY" "$PASSPHRASE" "$CLEAR_KEY_LINE" "PRIVATE KEY")

it_lan_port "$NS" "$LAN" "$STATE"
ip -n "$LAN" addr add "$HOST/24" dev eth0
ip -n "$LAN" route add default via 10.69.0.1
cat >"$STATE/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <LANSETTINGS><IPADDRESS>10.69.0.1/24</IPADDRESS></LANSETTINGS>
  <ROUTERSERVICES>
    <SNMP><ENABLED>True</ENABLED><COMMUNITY>$SEEDED_COMMUNITY</COMMUNITY></SNMP>
    <HELMBOARD>
      <AUTOGENERATECERTIFICATE>False</AUTOGENERATECERTIFICATE>
      <CERTIFICATE>$(cat "$KEYS/cert.pem")</CERTIFICATE>
      <PRIVATEKEY>$(cat "$KEYS/key.pem")</PRIVATEKEY>
      <PRIVATEKEYPASSPHRASE>$PASSPHRASE</PRIVATEKEYPASSPHRASE>
    </HELMBOARD>
  </ROUTERSERVICES>
$(it_admin_rights "$PASSWORD")
</CONFIGURATION>
XML

# Runs a client in the daemon's namespace, always in the one sandbox "client", whose FILES is
# the host's $(it_state client)/files; its output is in OUT, a failure ends the test.
run() {
  it_run client --netns "$NS" -- "$@"
  OUT=$(cat "$(it_out client)")
  assert_eq 0 "$REPLY" "$*: $OUT $(cat "$(it_err client)")"
}

cli() {
  run python3 "$CLI" "USER root" "PASSWORD $PASSWORD" "$@" "EXIT"
}

# snmp_name COMMUNITY: sysName as snmpget on the LAN host gets it (one try of 1 s).
snmp_name() {
  ip netns exec "$LAN" snmpget -On -t 1 -r 0 -v2c -c "$1" "$ADDR" 1.3.6.1.2.1.1.5.0 2>&1 || true
}

wait_snmp() {
  local end=$((SECONDS + IT_TIMEOUT)) out
  until out=$(snmp_name "$1") && [[ $out == *'.1.3.6.1.2.1.1.5.0 = STRING'* ]]; do
    ((SECONDS < end)) || it_fail "no SNMP answer with the community: $out"
    it_sleep 0.5
  done
}

# no_secret WHAT FILE...: none of the secrets in the files.
no_secret() {
  local what=$1 secret
  shift
  while IFS= read -r secret; do
    ! grep -rqF -- "$secret" "$@" || it_fail "a secret (${#secret} characters) in $what: $(grep -rlF -- "$secret" "$@")"
  done <<<"$SECRETS"
}

# The command lines of the daemon's sandbox and everything below it, every 5 ms, until
# the file STOP exists; into FILE, one a line.
sample_command_lines() {
  python3 - "$1" "$2" "$3" <<'PY' &
import os, sys, time
root, out, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3]
seen = set()
# Ends with its sandbox too, should the test end before it says so.
while not os.path.exists(stop) and os.path.exists("/proc/%d" % root):
    parents = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    parents[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    for pid in parents:
        ancestor, depth = pid, 0
        while ancestor not in (root, 0, 1) and depth < 64:
            ancestor, depth = parents.get(ancestor, 0), depth + 1
        if ancestor == root:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    seen.add(f.read().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                pass
    time.sleep(0.005)
with open(out, "w") as f:
    f.write("\n".join(sorted(seen)) + "\n")
PY
  SAMPLER=$!
}

# start_node RUN: the installed daemon at /DEBUG, its command lines sampled into
# $IT_TMP/command-lines-RUN; REPLY and ADDR: tun0's address.
start_node() {
  it_install_daemon node
  it_start node --netns "$NS" -- "$REPLY" /DEBUG
  rm -f "$IT_TMP/stop-sampling"
  sample_command_lines "${IT_PID[node]}" "$IT_TMP/command-lines-$1" "$IT_TMP/stop-sampling"
  it_wait_output node '\] Running services$'
  it_wait_output node 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  it_wait_listening "$NS" 443
  it_tun0_ipv4 "$NS"
  ADDR=$REPLY
}

stop_node() {
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
  : >"$IT_TMP/stop-sampling"
  wait "$SAMPLER"
}

case_secrets_work_and_are_shown_nowhere() {
  start_node 1
  # They work: the seeded community answers, the encrypted key opened with its passphrase.
  it_wait_output node 'The supplied LAN SSL certificate/private key is self signed$'
  wait_snmp "$SEEDED_COMMUNITY"
  run sh -c "openssl s_client -connect $ADDR:443 </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256"
  assert_eq "$(openssl x509 -in "$KEYS/cert.pem" -noout -fingerprint -sha256)" "$OUT" "the presented certificate"

  # Set through the command line, and a new host key made.
  cli "SET ROUTERSERVICES.SNMP.COMMUNITY $COMMUNITY" "SET ROUTERSERVICES.SNMP.APPLYSETTINGS True" \
    "SET ROUTERSERVICES.SSHCLI.GENERATENEWHOSTKEY True"
  [[ $OUT != *ERROR* ]] || it_fail "the command line refused: $OUT"
  wait_snmp "$COMMUNITY"
  local old
  old=$(snmp_name "$SEEDED_COMMUNITY")
  [[ $old != *'= STRING'* ]] || it_fail "the old community still reads: $old"

  # The command line: each secret refused to root, none in the objects' listings.
  cli "SHOW ROUTERSERVICES.SNMP.COMMUNITY" "SHOW ROUTERSERVICES.HELMBOARD.PRIVATEKEY" \
    "SHOW ROUTERSERVICES.HELMBOARD.PRIVATEKEYPASSPHRASE" "SHOW ROUTERSERVICES.SSHCLI.HOSTKEY" \
    "CD ROUTERSERVICES.SNMP" "LIST" "CD ROUTERSERVICES.HELMBOARD" "LIST" "CD ROUTERSERVICES.SSHCLI" "LIST"
  assert_eq 4 "$(grep -c 'ERROR 110 No read permission' <<<"$OUT")" "the secrets' SHOW: $OUT"
  assert_match 'PRIVATEKEYPASSPHRASE' "$OUT" "the passphrase listed by name"
  echo "$OUT" >"$IT_TMP/cli-listings"
  no_secret "the command line's listings" "$IT_TMP/cli-listings"

  # The web configurator: every reply of a walk over the whole tree, and the configuration
  # backup a user downloads.
  run env AJAX_SECRETS="$SECRETS" python3 "$CLIENT" "$ADDR" root "$PASSWORD" tree
  run env AJAX_SECRETS="$SECRETS" python3 "$CLIENT" "$ADDR" root "$PASSWORD" backup backup \
    ROUTERLOGGINGSETTINGS "$FILE_PASSWORD" "$FILES/config.bin"
  no_secret "the backup file" "$(it_state client)/files/config.bin"
  stop_node
  # The log of this run (the next start writes its own).
  no_secret "the daemon's log" "$(it_out node)" "$(it_err node)"
  grep -q 'Generating new Hostkey for SSH CLI' "$(it_out node)" || it_fail "no new host key was made"

  # After a restart the community set last still answers.
  start_node 2
  wait_snmp "$COMMUNITY"
  stop_node

  # Logs, recorded commands and command lines of both runs; every file the daemon wrote
  # but the seed it was given.
  no_secret "the daemon's log" "$(it_out node)" "$(it_err node)"
  no_secret "the daemon's and its programs' command lines" "$IT_TMP/command-lines-1" "$IT_TMP/command-lines-2"
  grep -q corvalind "$IT_TMP/command-lines-1" || it_fail "the sampler saw no daemon"
  find "$STATE" -type f ! -path "$STATE/etc/config-ng.xml" ! -path "$STATE/.sandbox/*" ! -path "$STATE/opt/*" \
    -print0 >"$IT_TMP/written"
  [[ -s $IT_TMP/written ]] || it_fail "the daemon wrote nothing"
  local file
  while IFS= read -r -d '' file; do
    no_secret "$file" "$file"
  done <"$IT_TMP/written"
  assert_exists "$STATE/etc/config-ng.bin"
  ! grep -qF -- "$COMMUNITY" "$STATE/etc/config-ng.xml" 2>/dev/null || it_fail "the seed file was rewritten in the clear"
}

it_cases case_secrets_work_and_are_shown_nowhere
