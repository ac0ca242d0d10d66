#!/usr/bin/env bash
# The web administration's HTTPS certificate of the running daemon, read through the socket
# command line (serviceacl_test checks what the HTTPS listener presents): none while the LAN has no
# name, generated for the LAN host name once one is stored, with the log lines around it,
# checked with openssl x509 and openssl verify (RSA 2048, the name as subject alternative name,
# 3560 days); the private key is never shown nor logged; a restart keeps the certificate, and a
# host name changed while the daemon was down yields a new certificate for that name.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v openssl >/dev/null || it_fail "openssl missing: run scripts/setup"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
NS=$(it_netns helmboard)
CLIENTS=0
PASSWORD=

start_daemon() {
  it_start_serving node "$NS" "$DAEMON"
  PASSWORD=$(it_read node etc/corvalin-rootpassword)
  [[ -n $PASSWORD ]] || it_fail "no initial root password"
}

# Runs the client as root with the command lines given; every reply in CLI_OUT.
cli() {
  CLIENTS=$((CLIENTS + 1))
  it_run "client$CLIENTS" --netns "$NS" -- python3 "$CLIENT" "USER root" "PASSWORD $PASSWORD" "$@" "EXIT"
  assert_eq 0 "$REPLY" "the client's status; stderr: $(cat "$(it_err "client$CLIENTS")")"
  CLI_OUT=$(cat "$(it_out "client$CLIENTS")")
}

# The presented certificate, as the command line shows it, into FILE.
fetch_certificate() {
  cli "SHOW ROUTERSERVICES.HELMBOARD.CERTIFICATE"
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' <<<"$CLI_OUT" | tr -d '\r' >"$1"
  grep -q -- '-----END CERTIFICATE-----' "$1" || it_fail "no certificate shown: $CLI_OUT"
}

case_generated_certificate_follows_the_lan_name() {
  start_daemon
  # A fresh device has no LAN name yet (zeroconf): nothing to make a certificate for.
  ! grep -q 'Generating HTTPS SSL certificate' "$(it_out node)" || it_fail "generated without a LAN name"
  cli "SET LANSETTINGS.HOSTNAME router-it.corvalin.test"
  assert_match 'Property value set' "$CLI_OUT"
  it_stop node

  # Stored while the daemon was down, the name takes effect at the next start.
  start_daemon
  it_wait_output node 'Generating HTTPS SSL certificate for router-it\.corvalin\.test, previous  - the HTTPS web interface will be unavailable until the certificate is ready!$'
  it_wait_output node 'Done generating HTTPS SSL certificate$'
  local pem=$IT_TMP/first.pem text
  fetch_certificate "$pem"
  text=$(openssl x509 -in "$pem" -noout -text)
  assert_match 'Public-Key: \(2048 bit\)' "$text"
  assert_match 'DNS:router-it\.corvalin\.test' "$text"
  assert_match 'TLS Web Server Authentication' "$text"
  assert_match 'O = Corvalin ' "$text"
  assert_eq "$pem: OK" "$(openssl verify -CAfile "$pem" "$pem" 2>&1)" "openssl verify of the self-signed certificate"
  local start end
  start=$(date -d "$(openssl x509 -in "$pem" -noout -startdate | cut -d= -f2)" +%s)
  end=$(date -d "$(openssl x509 -in "$pem" -noout -enddate | cut -d= -f2)" +%s)
  assert_eq 3560 $(((end - start) / 86400)) "days of validity"

  # The private key is a secret: neither shown nor logged.
  cli "SHOW ROUTERSERVICES.HELMBOARD.PRIVATEKEY"
  [[ $CLI_OUT != *"PRIVATE KEY"* ]] || it_fail "the private key was shown"
  ! grep -q 'PRIVATE KEY' "$(it_out node)" || it_fail "a private key reached the log"

  # Without a change, a restart presents the stored certificate.
  it_stop node
  start_daemon
  it_wait_output node 'The supplied LAN SSL certificate/private key is self signed$'
  local second=$IT_TMP/second.pem
  fetch_certificate "$second"
  assert_eq "$(cat "$pem")" "$(cat "$second")" "the certificate after a restart without a change"
  ! grep -q 'Generating HTTPS SSL certificate' "$(it_out node)" || it_fail "generated again"

  # A new name: a new certificate for it at the next start.
  cli "SET LANSETTINGS.HOSTNAME admin.corvalin.test"
  it_stop node
  start_daemon
  it_wait_output node 'Generating HTTPS SSL certificate for admin\.corvalin\.test, previous router-it\.corvalin\.test - '
  it_wait_output node 'Done generating HTTPS SSL certificate$'
  local third=$IT_TMP/third.pem
  fetch_certificate "$third"
  assert_match 'DNS:admin\.corvalin\.test' "$(openssl x509 -in "$third" -noout -ext subjectAltName)"
  it_stop node
}

it_cases case_generated_certificate_follows_the_lan_name
