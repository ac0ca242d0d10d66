#!/usr/bin/env bash
# The captive portal of the running daemon, seen with curl over HTTPS: "redirect" sends a
# browser that asked for http://example.test/page to the portal with that address (tagged),
# "cportal" shows the login page carrying it, a login with the root password answers 302 to
# the address, a wrong password 403 "Credentials are invalid" after the delay, and an
# address the redirect did not hand out (or a javascript: one) is never followed. The
# password never reaches the log. Headless chromium (driven by portalbrowser.py, every name
# resolved to the appliance) makes the same round trip: the redirect, the portal's form filled
# in and sent, and the browser lands on the address it first asked for.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v curl >/dev/null || it_fail "curl missing: run scripts/setup"
NS=$(it_netns cportal)
ADDR=""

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

case_portal_round_trip_in_chromium() {
  it_chromium || return 0
  local chromium=$REPLY out
  [[ -n $ADDR ]] || start_daemon
  mkdir -p "$IT_TMP/profile" "$IT_TMP/home"
  out=$(in_ns env HOME="$IT_TMP/home" PORTAL_PASSWORD="$(it_read cportal etc/corvalin-rootpassword)" timeout 120 \
    python3 "$IT_SOURCE_DIR/tests/integration/portalbrowser.py" "$chromium" "$IT_TMP/profile" "$ADDR" \
    "http://example.test/exec?module=redirect" root 2>"$IT_TMP/portalbrowser.err") ||
    it_fail "the browser's round trip: $out $(tail -5 "$IT_TMP/portalbrowser.err")"
  assert_match '^portal http://captiveportal/exec\?module=cportal&uri=[A-Za-z0-9_~-]+&port=80&sig=[0-9a-f]{40}'$'\n' \
    "$out" "the page the redirect showed"
  assert_match $'\nlanded http://example\.test/exec$' "$out" "where the login took the browser"
  ! grep -qF -- "$(it_read cportal etc/corvalin-rootpassword)" "$(it_out cportal)" ||
    it_fail "the password reached the log"
  it_stop cportal
}

it_cases case_portal_round_trip case_portal_round_trip_in_chromium
