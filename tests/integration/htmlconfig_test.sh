#!/usr/bin/env bash
# The HTML configurator of the running daemon over HTTPS, with curl: the start page leads
# to the login form, a wrong password gets the one refusal, root opens the root page and an
# object page and changes the router name with the page's form token, which a restart
# keeps; posts without or with a wrong token change nothing, a reader gets no form and
# her forged post is refused, and a logged-out session id opens nothing. Then headless
# chromium logs in with a form post and shows the object page.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
NS=$(it_netns htmlcfg)
ADDR=
PASSWORD=html-$RANDOM$RANDOM
READER_PASSWORD=reader-$RANDOM$RANDOM
OBJECT=ROUTERLOGGINGSETTINGS
NAME_PATH=$OBJECT.ROUTERNAME

in_ns() {
  ip netns exec "$NS" "$@"
}

# root, and "reader" in the group "readers", which may read the logging settings only.
seed_configuration() {
  rm -rf "$(it_state web)"
  mkdir -p "$(it_state web)/etc"
  cat >"$(it_state web)/etc/config-ng.xml" <<XML
<CONFIGURATION>
$(it_logging_readers before-change)
$(it_admin_rights "$PASSWORD" reader "$READER_PASSWORD" readers)
</CONFIGURATION>
XML
}

start_daemon() {
  it_start_web_daemon web "$NS"
  ADDR=$REPLY
}

# curl in the namespace; headers and body on stdout.
fetch() {
  in_ns curl -sS -k -D - --max-time 10 "$@"
}

# POST to the module "config" with the name=value pairs given (each URL-encoded).
post() {
  local args=() pair
  for pair in "$@"; do
    args+=(--data-urlencode "$pair")
  done
  fetch -d module=config "${args[@]}" "https://$ADDR/exec"
}

page() {
  fetch "https://$ADDR/exec?module=config&sessionid=$1&inspect=$2"
}

# The session id a login's reply sets as its cookie (REPLY).
login() {
  local out
  out=$(post action=login "nick=$1" "pass=$2")
  REPLY=$(sed -n 's/^Set-Cookie: sessionid=\([^;]*\);.*/\1/p' <<<"$out" | tr -d '\r')
  [[ -n $REPLY ]] || it_fail "the login of $1 set no session cookie: $out"
  LOGIN_OUT=$out
}

# The form token of a page (REPLY).
form_token() {
  REPLY=$(grep -o 'name="token" value="[0-9a-f]*"' <<<"$1" | head -1 | sed 's/.*value="\([^"]*\)"/\1/')
  [[ -n $REPLY ]] || it_fail "no form token on the page: $1"
}

case_curl_through_login_pages_changes_and_logout() {
  seed_configuration
  start_daemon
  local out root token reader
  out=$(fetch "https://$ADDR/")
  assert_match 'HTTP/1.1 302' "$out" "the start page's status"
  assert_match 'Location: [^[:space:]]*/admin/index.html' "$out" "the start page's redirect"
  out=$(fetch "https://$ADDR/admin/index.html")
  assert_match 'name="nick"' "$out" "the login form's user field"
  assert_match 'name="action" value="login"' "$out" "the login form's action"

  out=$(post action=login nick=root pass=wrong)
  assert_match 'Wrong username or password' "$out" "a wrong password's answer"
  [[ $out != *Set-Cookie* ]] || it_fail "a refused login set a cookie: $out"
  out=$(post action=login nick=nobody pass=wrong)
  assert_match 'Wrong username or password' "$out" "an unknown user's answer"

  login root "$PASSWORD"
  root=$REPLY
  assert_match 'Set-Cookie: sessionid=[^;]+;.*HttpOnly' "$LOGIN_OUT" "the cookie is HttpOnly"
  assert_match 'Set-Cookie: sessionid=[^;]+;.*SameSite=Strict' "$LOGIN_OUT" "the cookie is SameSite=Strict"
  assert_match 'Set-Cookie: sessionid=[^;]+;.*Secure' "$LOGIN_OUT" "the cookie is Secure"
  assert_match 'Referrer-Policy: no-referrer' "$LOGIN_OUT" "the login page's Referrer-Policy"
  assert_match 'X-Frame-Options: DENY' "$LOGIN_OUT" "the login page's X-Frame-Options"
  assert_match 'Logged in as:<br><b>root</b>' "$LOGIN_OUT" "the side bar"

  out=$(page "$root" ROOT)
  assert_match 'HTTP/1.1 200' "$out" "the root page's status"
  assert_match "inspect=$OBJECT" "$out" "the root page links the logging settings"
  out=$(page "$root" "$OBJECT")
  assert_match 'Referrer-Policy: no-referrer' "$out" "the object page's Referrer-Policy"
  assert_match 'X-Frame-Options: DENY' "$out" "the object page's X-Frame-Options"
  assert_match 'Router name' "$out" "the object page's property caption"
  assert_match 'before-change' "$out" "the object page's value"
  out=$(page "$root" "$NAME_PATH")
  assert_match '<form' "$out" "root's editor form"
  form_token "$out"
  token=$REPLY

  # Without the token, and with another one, nothing changes.
  out=$(post "sessionid=$root" "inspect=$OBJECT" update=true "$NAME_PATH=no-token")
  assert_match 'Nothing was changed' "$out" "a post without the token"
  out=$(post "sessionid=$root" "inspect=$OBJECT" update=true "token=${token//?/0}" "$NAME_PATH=wrong-token")
  assert_match 'Nothing was changed' "$out" "a post with a wrong token"
  out=$(page "$root" "$OBJECT")
  assert_match 'before-change' "$out" "the value after the refused posts"

  out=$(post "sessionid=$root" "inspect=$OBJECT" update=true "token=$token" "$NAME_PATH=changed \"by\" root & co")
  assert_match 'HTTP/1.1 302' "$out" "the change's redirect"
  assert_match "Location: /exec\?module=config&sessionid=[^&[:space:]]+&inspect=$OBJECT" "$out" "the redirect's target"
  out=$(page "$root" "$OBJECT")
  assert_match 'changed &quot;by&quot; root &amp; co' "$out" "the changed value, escaped"

  # The reader sees the value but gets no form; a post with her own token changes nothing.
  login reader "$READER_PASSWORD"
  reader=$REPLY
  out=$(page "$reader" "$OBJECT")
  assert_match 'changed &quot;by&quot; root &amp; co' "$out" "the reader sees the value"
  out=$(page "$reader" "$NAME_PATH")
  [[ $out != *'<form'* ]] || it_fail "the reader got an editor form: $out"
  token=$(grep -o 'name="token" value="[0-9a-f]*"' <<<"$(page "$reader" ROOT)" | head -1 |
    sed 's/.*value="\([^"]*\)"/\1/' || true)
  out=$(post "sessionid=$reader" "inspect=$OBJECT" update=true "token=$token" "$NAME_PATH=forged")
  if [[ -n $token ]]; then
    assert_match 'you may not change it' "$out" "the reader's forged post"
  else
    assert_match 'Nothing was changed' "$out" "the reader's forged post"
  fi
  out=$(page "$root" "$OBJECT")
  [[ $out != *forged* ]] || it_fail "the reader's post changed the value"

  # After logout the id opens nothing.
  out=$(fetch "https://$ADDR/exec?module=config&sessionid=$root&action=logout")
  assert_match 'successfully logged out' "$out" "the logout page"
  out=$(page "$root" "$OBJECT")
  assert_match 'Invalid session-id' "$out" "the logged-out id"
  [[ $out != *'root &amp; co'* ]] || it_fail "the logged-out id still shows values"

  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
  start_daemon
  login root "$PASSWORD"
  out=$(page "$REPLY" "$OBJECT")
  assert_match 'changed &quot;by&quot; root &amp; co' "$out" "the change after a restart"

  local log
  log=$(it_read web tmp/Corvalin_log)
  assert_match "\[WEBCONFIG\] \[root@$ADDR\] Wrong password entered" "$log" "the refused login's line"
  assert_match "\[WEBCONFIG\] \[nobody@$ADDR\] Non-existing user" "$log" "the unknown user's line"
  assert_match "\[WEBCONFIG\] \[root@$ADDR\] Change without the session's form token refused" "$log" \
    "the refused post's line"
  [[ $log != *"$PASSWORD"* && $log != *"$READER_PASSWORD"* ]] || it_fail "a password reached the log"
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

# The browser posts the login form (a local page submits it) and lands on the object page
# the form names; its DOM holds the property's caption and the side bar.
case_chromium_logs_in_with_a_form_post() {
  it_chromium || return 0
  local chromium=$REPLY
  seed_configuration
  start_daemon
  mkdir -p "$IT_TMP/home" "$IT_TMP/profile"
  it_device_spki "$NS" "$ADDR"
  local spki=$REPLY
  cat >"$IT_TMP/login.html" <<HTML
<!DOCTYPE html>
<html><body onload="document.forms[0].submit()">
<form method="post" action="https://$ADDR/exec">
<input type="hidden" name="module" value="config">
<input type="hidden" name="action" value="login">
<input type="hidden" name="inspect" value="$OBJECT">
<input type="hidden" name="nick" value="root">
<input type="hidden" name="pass" value="$PASSWORD">
</form></body></html>
HTML
  local dom="" try
  # A loaded machine can end chromium's budget between the form's post and the answer's
  # document: it then dumps an empty DOM, the browser's outcome and not the daemon's (a
  # page the daemon got wrong is not empty), and it gets one more try.
  for try in 1 2; do
    dom=$(in_ns env HOME="$IT_TMP/home" timeout 90 "$chromium" --headless=new --no-sandbox --disable-gpu \
      --no-first-run --disable-extensions --disable-background-networking --disable-sync \
      --user-data-dir="$IT_TMP/profile" --ignore-certificate-errors-spki-list="$spki" \
      --virtual-time-budget=10000 --dump-dom "file://$IT_TMP/login.html" 2>"$IT_TMP/chromium.err") ||
      it_fail "chromium failed: $(tail -5 "$IT_TMP/chromium.err")"
    [[ -n $dom ]] && break
    echo "chromium dumped an empty DOM (try $try)" >&2
  done
  assert_match 'Router name' "$dom" "the object page's caption in the DOM"
  assert_match 'before-change' "$dom" "the object page's value in the DOM"
  assert_match 'Logged in as:<br><b>root</b>' "$dom" "the side bar in the DOM"
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_curl_through_login_pages_changes_and_logout case_chromium_logs_in_with_a_form_post
