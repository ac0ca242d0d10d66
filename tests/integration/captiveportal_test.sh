#!/usr/bin/env bash
# The captive portal of the running daemon, seen with curl over HTTPS: "redirect" sends a
# browser that asked for http://example.test/page to the portal with that address (tagged),
# "cportal" shows the login page carrying it, a login with the root password answers 302 to
# the address, a wrong password 403 "Credentials are invalid" after the delay, and an
# address the redirect did not hand out (or a javascript: one) is never followed. The
# password never reaches the log. A host on the LAN port that asks over plain HTTP for any
# path of another host's name is sent to the portal; the appliance's own names, its address
# and sources that are not on the LAN are served as before, and a login releases its source.
# Headless chromium on that LAN host (driven by portalbrowser.py, every name resolved to the
# appliance) makes the round trip from a plain http://some.other.host/path: the redirect, the
# portal's form filled in and sent, and the browser lands on the address it first asked for.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v curl >/dev/null || it_fail "curl missing: run scripts/setup"
NS=$(it_netns cportal)
LAN=$(it_netns cportallan)
ADDR=""
it_lan_host "$NS" "$LAN" "$(it_state cportal)" 10.71.0

in_ns() {
  ip netns exec "$NS" "$@"
}

start_daemon() {
  it_start_web_daemon cportal "$NS"
  ADDR=$REPLY
}

# The reply's head and body of one request (extra curl arguments after the path).
ask() {
  local path=$1
  shift
  in_ns curl -sS -k -D - --max-time 10 "$@" "https://$ADDR$path"
}

location() {
  tr -d '\r' <<<"$1" | sed -n 's/^Location: //p'
}

case_portal_round_trip() {
  start_daemon
  local password out portal query start
  password=$(it_read cportal etc/corvalin-rootpassword)
  [[ -n $password ]] || it_fail "no initial root password"

  out=$(ask "/exec?module=redirect" -H "Host: example.test")
  assert_match '^HTTP/1.1 302' "$out" "the redirect's status"
  portal=$(location "$out")
  assert_match '^http://captiveportal/exec\?module=cportal&uri=[A-Za-z0-9_~-]+&port=443&sig=[0-9a-f]{40}$' "$portal"
  query=${portal#http://captiveportal/exec?}

  # The page carries the address it was given, in both forms.
  out=$(ask "/exec?$query")
  assert_match '^HTTP/1.1 200' "$out" "the portal page"
  local uri=${query#*uri=}
  uri=${uri%%&*}
  assert_eq 2 "$(grep -c "name=\"uri\" value=\"$uri\"" <<<"$out")" "hidden uri fields"
  assert_match 'LAN Authentication' "$out"

  # A wrong password: 403 after the failure delay, and no session.
  start=$SECONDS
  out=$(ask "/exec" --data "module=cportal&action=login&$query&username=root&password=wrong")
  assert_match '^HTTP/1.1 403' "$out" "a wrong password"
  assert_match 'Credentials are invalid' "$out"
  ((SECONDS - start >= 1)) || it_fail "a wrong password was answered at once"

  # The right one: on to the page first asked for.
  out=$(ask "/exec" --data-urlencode "password=$password" --data "module=cportal&action=login&$query&username=root")
  assert_match '^HTTP/1.1 302' "$out" "a good login"
  assert_eq "http://example.test/exec" "$(location "$out")" "where the login sends the browser"
  it_wait_output cportal 'User logged in$'

  # Addresses the redirect did not tag, and a tagged-looking javascript: one, are not followed.
  local evil
  evil=$(printf 'javascript:alert(1)' | base64 -w0 | tr '+/=' '-_~')
  out=$(ask "/exec" --data-urlencode "password=$password" \
    --data "module=cportal&action=login&username=root&uri=$evil&sig=${query##*sig=}")
  assert_match '^HTTP/1.1 200' "$out" "an untagged address"
  [[ -z $(location "$out") ]] || it_fail "followed an untagged address: $out"
  assert_match 'You may now access the Internet' "$out"

  ! grep -qF -- "$password" "$(it_out cportal)" || it_fail "the password reached the log"
}

# plain_reply NS HOST PATH: the status line and Location of a plain HTTP request from NS.
plain_reply() {
  ip netns exec "$1" curl -sS -D - -o /dev/null --max-time 10 -H "Host: $2" "http://$ADDR$3" | tr -d '\r' |
    sed -n '1p;s/^Location: //p'
}

case_other_hosts_pages_of_lan_guests_go_to_the_portal() {
  [[ -n $ADDR ]] || start_daemon
  it_wait_lan_answer "$LAN" "$ADDR"
  local out
  out=$(plain_reply "$LAN" some.other.host /path/page.html)
  assert_match '^HTTP/1.1 302' "$out" "a LAN guest's page of another host"
  assert_match '^http://captiveportal/exec\?module=cportal&uri=[A-Za-z0-9_~-]+&port=80&sig=[0-9a-f]{40}$' \
    "$(sed -n 2p <<<"$out")" "where the guest is sent"
  local uri=${out#*uri=}
  assert_eq "http://some.other.host/path/page.html" "$(tr -- '-_~' '+/=' <<<"${uri%%&*}" | base64 -d)" \
    "the address handed to the portal"
  # The appliance's own names and address, and a source that is not on the LAN: as before.
  local host
  for host in captiveportal helmboard "$ADDR"; do
    out=$(plain_reply "$LAN" "$host" /path/page.html)
    assert_match '^HTTP/1.1 404' "$out" "$host from the LAN"
  done
  out=$(plain_reply "$NS" some.other.host /path/page.html)
  assert_match '^HTTP/1.1 404' "$out" "the appliance's own address as a source"
}

case_portal_round_trip_in_chromium() {
  it_chromium || return 0
  local chromium=$REPLY out
  [[ -n $ADDR ]] || start_daemon
  mkdir -p "$IT_TMP/profile" "$IT_TMP/home"
  it_wait_lan_answer "$LAN" "$ADDR"
  out=$(ip netns exec "$LAN" env HOME="$IT_TMP/home" PORTAL_PASSWORD="$(it_read cportal etc/corvalin-rootpassword)" \
    timeout 120 python3 "$IT_SOURCE_DIR/tests/integration/portalbrowser.py" "$chromium" "$IT_TMP/profile" \
    "$ADDR" "http://some.other.host/path" root 2>"$IT_TMP/portalbrowser.err") ||
    it_fail "the browser's round trip: $out $(tail -5 "$IT_TMP/portalbrowser.err")"
  assert_match '^portal http://captiveportal/exec\?module=cportal&uri=[A-Za-z0-9_~-]+&port=80&sig=[0-9a-f]{40}'$'\n' \
    "$out" "the page the redirect showed"
  assert_match $'\nlanded http://some\.other\.host/path$' "$out" "where the login took the browser"
  # Released: the guest's pages are its own again.
  assert_match '^HTTP/1.1 404' "$(plain_reply "$LAN" some.other.host /path)" "a released guest's page"
  ! grep -qF -- "$(it_read cportal etc/corvalin-rootpassword)" "$(it_out cportal)" ||
    it_fail "the password reached the log"
  it_stop cportal
}

it_cases case_portal_round_trip case_other_hosts_pages_of_lan_guests_go_to_the_portal \
  case_portal_round_trip_in_chromium
