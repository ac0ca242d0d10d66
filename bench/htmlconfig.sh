#!/usr/bin/env bash
# Pages/s of the HTML configurator beside nginx, same namespace, same run: the daemon in a
# sandbox (its own namespace) answers an object page built for a logged-in session
# ("generated"); the same bytes saved to a file are served by the daemon's web root
# ("static, ours") and by nginx over TLS 1.2 with a certificate of its own
# ("static, nginx"). wrk drives each from the namespace, 16 keep-alive connections (the
# daemon admits at most 26 from one address), 2 threads.
#
#   bench/htmlconfig.sh [SECONDS_PER_CASE]
#
# Prints requests/s and the 99th percentile latency per row, and each row's share of
# nginx's requests/s. Needs root, a built tree and scripts/setup's wrk and nginx.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"
# shellcheck source=webbench.sh
source "$IT_SOURCE_DIR/bench/webbench.sh"

webbench_sandbox_init htmlbench "${1:-10}"
OBJECT=ROUTERLOGGINGSETTINGS

in_ns() {
  ip netns exec "$NS" "$@"
}

webbench_daemon_config web "$PASSWORD"

# The daemon caches its web root at start: the page is saved by a first run and
# served by the second.
start_and_login() {
  webbench_daemon_start web "$NS"
  SESSION=$(in_ns curl -sk -D - -o /dev/null --data-urlencode module=config --data-urlencode action=login \
    --data-urlencode nick=root --data-urlencode "pass=$PASSWORD" "https://$ADDR/exec" |
    sed -n 's/^Set-Cookie: sessionid=\([^;]*\);.*/\1/p' | tr -d '\r')
  [[ -n $SESSION ]] || it_fail "the login set no session"
  GENERATED="https://$ADDR/exec?module=config&sessionid=$SESSION&inspect=$OBJECT"
}
start_and_login
in_ns curl -sk "$GENERATED" >"$ROOT/page.html"
grep -q 'Router name' "$ROOT/page.html" || it_fail "the object page was not served"
it_stop web
start_and_login
SIZE=$(stat -c %s "$ROOT/page.html")

webbench_nginx "$NS" "$ROOT"
# Both static rows serve the page's bytes before anything is measured.
webbench_same_bytes "$NS" "$ROOT/page.html" "https://$ADDR/page.html" "$NGINX/page.html"

read -r ng_rps ng_p99 ng_err <<<"$(webbench_wrk "$NS" "$NGINX/page.html")"
read -r st_rps st_p99 st_err <<<"$(webbench_wrk "$NS" "https://$ADDR/page.html")"
read -r gen_rps gen_p99 gen_err <<<"$(webbench_wrk "$NS" "$GENERATED")"
webbench_table "static, nginx|$ng_rps|$ng_p99|$ng_err" "static, ours|$st_rps|$st_p99|$st_err" \
  "generated|$gen_rps|$gen_p99|$gen_err"
echo "(object page $OBJECT of $SIZE bytes; wrk -t2 -c16, ${SECONDS_PER_CASE} s per row, one namespace, no pinning)"
it_stop nginx
it_stop web
