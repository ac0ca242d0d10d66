#!/usr/bin/env bash
# A real browser against the daemon's web server in a sandbox: headless chromium (a
# temporary profile that trusts only the device's own key) loads the start page over
# HTTPS from tun0's address, dumps its DOM, which must hold the page's title, and takes
# a screenshot, which must be a non-empty PNG.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
CHROMIUM=$(command -v chromium || true)
if [[ -z $CHROMIUM ]]; then
  it_log "SKIP: chromium is not installed (scripts/setup installs it)"
  exit 0
fi

NS=$(it_netns browser)
TITLE="Corvalin browser page $$"

in_ns() {
  ip netns exec "$NS" "$@"
}

# Headless chromium in the namespace; its own profile and home, nothing of the host's.
browse() {
  in_ns env HOME="$IT_TMP/home" timeout 90 "$CHROMIUM" --headless=new --no-sandbox --disable-gpu \
    --no-first-run --disable-extensions --disable-background-networking --disable-sync \
    --user-data-dir="$IT_TMP/profile" --ignore-certificate-errors-spki-list="$SPKI" "$@"
}

case_chromium_loads_the_start_page_over_https() {
  it_install_daemon web
  local daemon=$REPLY root
  root=$(it_state web)/opt/corvalin/webspace
  mkdir -p "$root" "$IT_TMP/home" "$IT_TMP/profile"
  cat >"$root/index.html" <<HTML
<!DOCTYPE html>
<html><head><title>$TITLE</title></head>
<body style="background:#204060;color:#fff"><h1 id="greeting">served over HTTPS</h1></body></html>
HTML
  # An installed front end: the start page is the web root's, not the login redirect.
  : >"$root/app-main.js"
  it_start web --netns "$NS" -- "$daemon" -DEBUG
  it_wait_output web '\] Running services$'
  it_wait_listening "$NS" 443
  ip -n "$NS" link set lo up
  local addr
  it_tun0_ipv4 "$NS"
  addr=$REPLY

  # The browser trusts the device's key and nothing else of it.
  in_ns openssl s_client -connect "$addr:443" -servername appliance.test </dev/null 2>/dev/null |
    openssl x509 >"$IT_TMP/device.pem"
  [[ -s $IT_TMP/device.pem ]] || it_fail "s_client got no certificate"
  SPKI=$(openssl x509 -in "$IT_TMP/device.pem" -noout -pubkey | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)

  local dom
  dom=$(browse --dump-dom "https://$addr/" 2>"$IT_TMP/chromium-dom.err") ||
    it_fail "chromium failed: $(tail -5 "$IT_TMP/chromium-dom.err")"
  assert_match "<title>$TITLE</title>" "$dom" "the page's title in the DOM"
  assert_match 'served over HTTPS' "$dom" "the page's body in the DOM"

  browse --screenshot="$IT_TMP/start.png" --window-size=640,480 "https://$addr/" \
    >/dev/null 2>"$IT_TMP/chromium-shot.err" || it_fail "chromium failed: $(tail -5 "$IT_TMP/chromium-shot.err")"
  [[ -s $IT_TMP/start.png ]] || it_fail "no screenshot"
  assert_eq $'\x89PNG' "$(head -c 4 "$IT_TMP/start.png")" "the screenshot is a PNG"
  # A rendered page, not an error page: the body's colour fills most of it.
  local size
  size=$(stat -c %s "$IT_TMP/start.png")
  ((size > 1000)) || it_fail "the screenshot holds $size bytes"

  # Without the device's key the browser refuses the page.
  dom=$(in_ns env HOME="$IT_TMP/home" timeout 90 "$CHROMIUM" --headless=new --no-sandbox --disable-gpu \
    --no-first-run --user-data-dir="$IT_TMP/profile2" --dump-dom "https://$addr/" 2>/dev/null || true)
  if grep -q "$TITLE" <<<"$dom"; then
    it_fail "chromium took the page without trusting the device's key"
  fi
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_chromium_loads_the_start_page_over_https
