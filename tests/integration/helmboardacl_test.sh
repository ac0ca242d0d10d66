#!/usr/bin/env bash
# Who reaches the web administration, from a host on the LAN port of a single daemon (its
# traffic to tun0's address goes through the routing core):
#   - the HTTPS listener presents the certificate the web administration settings made
#     for the LAN address (openssl s_client; the same certificate the command line shows);
#   - a fresh device lets both LAN sources reach HTTP and HTTPS; once a deny entry for one
#     of them is applied over the command line, that source gets no reply on either port
#     (and a warning naming it is logged) while the other is served as before.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)
ALLOWED=10.68.0.2
REFUSED=10.68.0.3

# The daemon's LAN port eth0 and the LAN host's eth0, one veth pair; the LAN script (a
# recording stand-in in the sandbox) puts the address of /etc/network.conf on the port.
it_lan_port "$NS" "$LAN" "$STATE"
ip -n "$LAN" addr add "$ALLOWED/24" dev eth0
ip -n "$LAN" addr add "$REFUSED/24" dev eth0
ip -n "$LAN" route add default via 10.68.0.1
echo '<CONFIGURATION><LANSETTINGS><IPADDRESS>10.68.0.1/24</IPADDRESS></LANSETTINGS></CONFIGURATION>' \
  >"$STATE/etc/config-ng.xml"

in_lan() {
  ip netns exec "$LAN" "$@"
}

# status SOURCE URL: the HTTP status the LAN host gets from SOURCE, 000 for no reply.
status() {
  in_lan curl -sk -o /dev/null -w '%{http_code}' --connect-timeout 3 --max-time 5 \
    --interface "$1" "$2" 2>/dev/null || true
}

# wait_status SOURCE URL: until SOURCE gets any reply (the LAN port comes up after the start).
wait_status() {
  local end=$((SECONDS + IT_TIMEOUT))
  until [[ $(status "$1" "$2") != 000 ]]; do
    ((SECONDS < end)) || it_fail "$1 gets no reply from $2"
    it_sleep 0.5
  done
}

case_the_admin_port_serves_its_certificate_and_applies_its_lists() {
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_wait_output node 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  it_wait_output node 'Done generating HTTPS SSL certificate$'
  it_wait_listening "$NS" 443
  it_tun0_ipv4 "$NS"
  local tun0=$REPLY out
  assert_match '\[ACL\] Helmboard HTTP/HTTPS Allow ACLs are empty - adding default policy' \
    "$(cat "$(it_out node)")"

  # Both sources reach both ports of a fresh device.
  wait_status "$ALLOWED" "https://$tun0/"
  local source url
  for source in "$ALLOWED" "$REFUSED"; do
    for url in "https://$tun0/" "http://$tun0/"; do
      [[ $(status "$source" "$url") != 000 ]] || it_fail "$source gets no reply from $url"
    done
  done

  # The certificate presented is the one the settings hold, made for the LAN address.
  it_cli node "$NS" "SHOW ROUTERSERVICES.HELMBOARD.CERTIFICATE"
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' <<<"$CLI_OUT" | tr -d '\r' \
    >"$IT_TMP/settings.pem"
  grep -q -- '-----END CERTIFICATE-----' "$IT_TMP/settings.pem" || it_fail "no certificate shown: $CLI_OUT"
  in_lan openssl s_client -connect "$tun0:443" -servername admin.test </dev/null 2>/dev/null |
    openssl x509 >"$IT_TMP/presented.pem" || true
  [[ -s $IT_TMP/presented.pem ]] || it_fail "s_client got no certificate"
  assert_eq "$(openssl x509 -in "$IT_TMP/settings.pem" -noout -fingerprint -sha256)" \
    "$(openssl x509 -in "$IT_TMP/presented.pem" -noout -fingerprint -sha256)" "the presented certificate"
  assert_match 'DNS:10\.68\.0\.1' "$(openssl x509 -in "$IT_TMP/presented.pem" -noout -ext subjectAltName)"
  out=$(in_lan openssl s_client -connect "$tun0:443" -servername admin.test -CAfile "$IT_TMP/settings.pem" \
    -verify_return_error </dev/null 2>&1 || true)
  assert_match 'Verify return code: 0 \(ok\)' "$out" "the chain verifies against the settings' certificate"

  # One source denied on both ports, with warnings.
  local list
  for list in HTTPACLS HTTPSACLS; do
    it_cli node "$NS" "EXECUTE ROUTERSERVICES.HELMBOARD.$list.DENYACL.ADDITEM refused" \
      "SET ROUTERSERVICES.HELMBOARD.$list.DENYACL.REFUSED.NETWORK $REFUSED/32" \
      "SET ROUTERSERVICES.HELMBOARD.$list.WARNONUNAUTHORIZEDACCESS True"
  done
  it_cli node "$NS" "SET ROUTERSERVICES.HELMBOARD.APPLYSETTINGS True"
  for url in "https://$tun0/" "http://$tun0/"; do
    assert_eq 000 "$(status "$REFUSED" "$url")" "the denied source at $url"
    [[ $(status "$ALLOWED" "$url") != 000 ]] || it_fail "the allowed source gets no reply from $url"
  done
  it_wait_output node "\\[ACL\\] Blocked unauthorized .*${REFUSED//./\\.}"

  # Kept across a restart.
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
  it_start node --netns "$NS" -- "$DAEMON" /DEBUG
  it_wait_output node '\] Running services$'
  it_wait_listening "$NS" 443
  wait_status "$ALLOWED" "https://$tun0/"
  assert_eq 000 "$(status "$REFUSED" "https://$tun0/")" "the denied source after a restart"
  ! grep -q 'Helmboard HTTP/HTTPS Allow ACLs are empty' "$(it_out node)" || it_fail "defaults added again"
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_the_admin_port_serves_its_certificate_and_applies_its_lists
