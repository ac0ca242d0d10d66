#!/usr/bin/env bash
# The appliance's own services keep their settings across a restart of the daemon, checked
# from a host on the LAN port with two addresses, with the real clients:
#   - SNMP (snmpget): community, contact, location, the router name as sysName and an allow
#     list that denies one source; the old default community stays refused;
#   - the SSH command line (OpenSSH's client, strict host key checking): the same host key as
#     before, the colour scheme, an allow entry for one LAN source (the other gets no answer);
#   - the web administration (openssl s_client): the same certificate as before, its deny entry;
#   - tun0's policy rules: one each for IPv4 and IPv6 after two starts in one namespace;
#   - a new LAN address renews the web certificate at the next apply, and the running HTTPS
#     listener presents the new one at once (s_client, openssl verify).
# The secrets (host key, private key) are neither logged nor shown.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in openssl python3 ssh snmpget; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)
ALLOWED=10.68.0.2
REFUSED=10.68.0.3
COMMUNITY=kept-community
ROUTER_NAME=branch-office-7
CLIENT_DIR=$(it_state client)
mkdir -p "$CLIENT_DIR"

it_lan_port "$NS" "$LAN" "$STATE"
ip -n "$LAN" addr add "$ALLOWED/24" dev eth0
ip -n "$LAN" addr add "$REFUSED/24" dev eth0
ip -n "$LAN" route add default via 10.68.0.1
echo '<CONFIGURATION><LANSETTINGS><IPADDRESS>10.68.0.1/24</IPADDRESS></LANSETTINGS></CONFIGURATION>' \
  >"$STATE/etc/config-ng.xml"

in_lan() {
  ip netns exec "$LAN" "$@"
}

start_daemon() {
  it_start_serving node "$NS" "$DAEMON"
  TUN0=$REPLY
}

# snmp_from SOURCE COMMUNITY OID...: what snmpget on the LAN host prints (one try of 1 s).
snmp_from() {
  local source=$1 community=$2
  shift 2
  in_lan snmpget -On -t 1 -r 0 -v2c -c "$community" --clientaddr="$source" "$TUN0" "$@" 2>&1 || true
}

# ssh_from SOURCE COMMAND: ssh from SOURCE on the LAN host to tun0 as root (it_ssh_root_from).
ssh_from() {
  it_ssh_root_from node "$LAN" "$1" "$TUN0" "$2"
}

# presented SOURCE FILE: the certificate the HTTPS listener presents to SOURCE, into FILE
# (empty without an answer).
presented() {
  in_lan timeout 5 openssl s_client -connect "$TUN0:443" -bind "$1:0" -servername admin.test </dev/null 2>/dev/null |
    openssl x509 >"$2" 2>/dev/null || true
}

# wait_presented SOURCE FILE: until SOURCE gets a certificate (the LAN path comes up after a start).
wait_presented() {
  local end=$((SECONDS + IT_TIMEOUT))
  until presented "$1" "$2" && [[ -s $2 ]]; do
    ((SECONDS < end)) || it_fail "$1 gets no certificate from $TUN0:443"
    it_sleep 0.5
  done
}

fingerprint() {
  openssl x509 -in "$1" -noout -fingerprint -sha256
}

# Policy rules "from ADDRESS lookup tun0" in the daemon's namespace, IPv4 and IPv6 (outside the
# sandbox the table has no name: 200).
rule_counts() {
  local v6
  v6=$(ip -n "$NS" -6 -o addr show dev tun0 scope global | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  REPLY="$(ip -n "$NS" rule show | grep -cE "from $TUN0 lookup (tun0|200)\b" || true) \
$(ip -n "$NS" -6 rule show | grep -cE "from $v6 lookup (tun0|200)\b" || true)"
}

# The SNMP answers that show the stored settings, from SOURCE (retried while the path comes up).
wait_snmp_settings() {
  local end=$((SECONDS + IT_TIMEOUT)) out
  until out=$(snmp_from "$1" "$COMMUNITY" 1.3.6.1.2.1.1.4.0 1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.6.0) &&
    [[ $out == *'.1.3.6.1.2.1.1.5.0 = STRING'* ]]; do
    ((SECONDS < end)) || it_fail "no SNMP answer for $1: $out"
    it_sleep 0.5
  done
  assert_match '\.1\.3\.6\.1\.2\.1\.1\.4\.0 = STRING: "noc@example\.net"' "$out" "sysContact"
  assert_match "\\.1\\.3\\.6\\.1\\.2\\.1\\.1\\.5\\.0 = STRING: \"$ROUTER_NAME\"" "$out" "sysName"
  assert_match '\.1\.3\.6\.1\.2\.1\.1\.6\.0 = STRING: "Hall 2, rack 4"' "$out" "sysLocation"
}

case_service_settings_survive_a_restart() {
  start_daemon
  it_wait_output node 'Done generating HTTPS SSL certificate$'
  it_wait_listening "$NS" 443
  # SNMP: texts, community and one denied source; the router name becomes sysName.
  it_cli node "$NS" "SET ROUTERLOGGINGSETTINGS.ROUTERNAME $ROUTER_NAME" \
    "SET ROUTERSERVICES.SNMP.COMMUNITY $COMMUNITY" "SET ROUTERSERVICES.SNMP.CONTACT noc@example.net" \
    "SET ROUTERSERVICES.SNMP.LOCATION Hall 2, rack 4" "SET ROUTERSERVICES.SNMP.ENABLED True" \
    "EXECUTE ROUTERSERVICES.SNMP.ACLS.DENYACL.ADDITEM refused" \
    "SET ROUTERSERVICES.SNMP.ACLS.DENYACL.REFUSED.NETWORK $REFUSED/32" \
    "SET ROUTERSERVICES.SNMP.ACLS.DENYACL.REFUSED.FROMVPN False" \
    "SET ROUTERSERVICES.SNMP.APPLYSETTINGS True"
  # SSH: the LAN source admitted, the plain colour scheme.
  it_cli node "$NS" "EXECUTE ROUTERSERVICES.SSHCLI.ACLS.ALLOWACL.ADDITEM admitted" \
    "SET ROUTERSERVICES.SSHCLI.ACLS.ALLOWACL.ADMITTED.NETWORK $ALLOWED/32" \
    "SET ROUTERSERVICES.SSHCLI.ACLS.ALLOWACL.ADMITTED.FROMVPN False" \
    "SET ROUTERSERVICES.SSHCLI.COLORSCHEME Plain" "SET ROUTERSERVICES.SSHCLI.APPLYSETTINGS True"
  # Web administration: the other source denied on HTTPS.
  it_cli node "$NS" "EXECUTE ROUTERSERVICES.HELMBOARD.HTTPSACLS.DENYACL.ADDITEM refused" \
    "SET ROUTERSERVICES.HELMBOARD.HTTPSACLS.DENYACL.REFUSED.NETWORK $REFUSED/32" \
    "SET ROUTERSERVICES.HELMBOARD.APPLYSETTINGS True"

  wait_snmp_settings "$ALLOWED"
  local before=$IT_TMP/before.pem fingerprint_before
  wait_presented "$ALLOWED" "$before"
  it_ssh_known_host node "$NS" "$TUN0"
  echo "$REPLY" >"$CLIENT_DIR/known_hosts"
  fingerprint_before=$(grep -oE 'SSH CLI host key fingerprint: SHA256:[A-Za-z0-9+/]+' "$(it_out node)" | tail -n 1)

  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
  start_daemon
  it_wait_listening "$NS" 443

  # SNMP as it was set, the denied source and the default community unanswered.
  wait_snmp_settings "$ALLOWED"
  assert_match 'Timeout' "$(snmp_from "$REFUSED" "$COMMUNITY" 1.3.6.1.2.1.1.5.0)" "SNMP for the denied $REFUSED"
  local out
  out=$(snmp_from "$ALLOWED" public 1.3.6.1.2.1.1.5.0)
  [[ $out != *'= STRING'* ]] || it_fail "the default community answers after the restart: $out"

  # SSH: the host key the client already knows, plain output, the other source unanswered.
  it_sshcli_address node
  assert_eq "$TUN0" "$REPLY" "the SSH command line's address"
  assert_eq "$fingerprint_before" \
    "$(grep -oE 'SSH CLI host key fingerprint: SHA256:[A-Za-z0-9+/]+' "$(it_out node)" | tail -n 1)" \
    "the logged host key after the restart"
  local end=$((SECONDS + IT_TIMEOUT))
  until ssh_from "$ALLOWED" PWD && ((REPLY == 0)); do
    ((SECONDS < end)) || it_fail "ssh from $ALLOWED after the restart: $SSH_ERR"
    it_sleep 0.5
  done
  assert_eq 'OK 0 lines following; Current path is '$'\r' "$SSH_OUT" "PWD in the plain colour scheme"
  ssh_from "$REFUSED" PWD
  assert_match 'timed out' "$SSH_ERR" "ssh from $REFUSED, not on the list (status $REPLY)"

  # Web administration: the same certificate, the denied source unanswered.
  local after=$IT_TMP/after.pem
  wait_presented "$ALLOWED" "$after"
  assert_eq "$(fingerprint "$before")" "$(fingerprint "$after")" "the presented certificate after the restart"
  ! grep -q 'Generating HTTPS SSL certificate' "$(it_out node)" || it_fail "the certificate was made again"
  presented "$REFUSED" "$IT_TMP/refused.pem"
  [[ ! -s $IT_TMP/refused.pem ]] || it_fail "the denied $REFUSED got a certificate"

  # Two starts in this namespace, one policy rule per family.
  rule_counts
  assert_eq "1 1" "$REPLY" "tun0's source rules (IPv4, IPv6) after two starts"

  ! grep -q 'PRIVATE KEY' "$(it_out node)" || it_fail "a private key reached the log"
  # Write-only: refused to every reader, root too.
  it_run secrets --netns "$NS" -- python3 "$IT_SOURCE_DIR/tests/integration/cliclient.py" "USER root" \
    "PASSWORD $(it_read node etc/corvalin-rootpassword)" "SHOW ROUTERSERVICES.SSHCLI.HOSTKEY" \
    "SHOW ROUTERSERVICES.HELMBOARD.PRIVATEKEY" "EXIT"
  out=$(cat "$(it_out secrets)")
  assert_eq 2 "$(grep -c 'ERROR 110 No read permission' <<<"$out")" "the secrets' listings: $out"
  [[ $out != *"PRIVATE KEY"* ]] || it_fail "a private key was shown: $out"
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

case_a_new_lan_address_renews_the_served_certificate() {
  # The certificate made for 10.68.0.1 at the first case's start is kept.
  start_daemon
  it_wait_listening "$NS" 443
  local first=$IT_TMP/first.pem renewed=$IT_TMP/renewed.pem shown=$IT_TMP/shown.pem out
  wait_presented "$ALLOWED" "$first"
  assert_match 'DNS:10\.68\.0\.1(,|$)' "$(openssl x509 -in "$first" -noout -ext subjectAltName)"

  # The LAN moves to another address; the host follows it.
  it_cli node "$NS" "SET LANSETTINGS.IPADDRESS 10.68.0.9/24" "SET LANSETTINGS.APPLYSETTINGS True"
  ip -n "$LAN" route replace default via 10.68.0.9
  it_cli node "$NS" "SET ROUTERSERVICES.HELMBOARD.APPLYSETTINGS True"
  it_wait_output node 'Generating HTTPS SSL certificate for 10\.68\.0\.9, previous 10\.68\.0\.1 - '
  it_wait_output node 'Done generating HTTPS SSL certificate$'

  # The running listener presents the new certificate, the one the settings hold.
  local end=$((SECONDS + IT_TIMEOUT))
  until presented "$ALLOWED" "$renewed" && [[ -s $renewed && $(fingerprint "$renewed") != "$(fingerprint "$first")" ]]; do
    ((SECONDS < end)) || it_fail "the listener still presents the old certificate"
    it_sleep 0.5
  done
  it_settings_certificate node "$NS" "$shown"
  assert_eq "$(fingerprint "$shown")" "$(fingerprint "$renewed")" "the presented certificate"
  assert_match 'DNS:10\.68\.0\.9(,|$)' "$(openssl x509 -in "$renewed" -noout -ext subjectAltName)"
  assert_match 'Public-Key: \(2048 bit\)' "$(openssl x509 -in "$renewed" -noout -text)"
  out=$(in_lan openssl s_client -connect "$TUN0:443" -servername admin.test -CAfile "$shown" \
    -verify_return_error </dev/null 2>&1 || true)
  assert_match 'Verify return code: 0 \(ok\)' "$out" "the renewed chain verifies"
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_service_settings_survive_a_restart case_a_new_lan_address_renews_the_served_certificate
