#!/usr/bin/env bash
# The AJAX configurator's small replies beside nginx, same namespace, same run: the daemon
# in a sandbox answers "welcome" and "infoheader" for a logged-in session ("generated");
# the "welcome" reply's bytes saved to a file are served by the daemon's web root
# ("static, ours") and by nginx over TLS 1.2 with a certificate of its own ("static,
# nginx"). wrk drives each from the namespace, 16 keep-alive connections, 2 threads.
#
#   bench/ajaxconfig.sh [SECONDS_PER_CASE]
#
# Prints requests/s and the 99th percentile latency per row, and each row's share of
# nginx's requests/s. Needs root, a built tree and scripts/setup's wrk and nginx.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"
# shellcheck source=webbench.sh
source "$IT_SOURCE_DIR/bench/webbench.sh"

webbench_sandbox_init ajaxbench "${1:-10}"

in_ns() {
  ip netns exec "$NS" "$@"
}

webbench_daemon_config web "$PASSWORD"

# The daemon caches its web root at start: the reply is saved by a first run and
# served by the second.
start_and_login() {
  webbench_daemon_start web "$NS"
  webbench_ajax_login
  WELCOME="https://$ADDR/exec?module=ajaxconfig&sessionid=$SESSION&action=welcome"
  HEADER="https://$ADDR/exec?module=ajaxconfig&sessionid=$SESSION&action=infoheader"
}
start_and_login
in_ns curl -sk "$WELCOME" >"$ROOT/welcome.html"
grep -q '"welcomemsg"' "$ROOT/welcome.html" || it_fail "no welcome: $(head -c 200 "$ROOT/welcome.html")"
in_ns curl -sk "$HEADER" | grep -q 'Logged in as: root' || it_fail "the header names nobody"
it_stop web
start_and_login
webbench_nginx "$NS" "$ROOT"
webbench_same_bytes "$NS" "$ROOT/welcome.html" "https://$ADDR/welcome.html" "$NGINX/welcome.html" "$WELCOME"

read -r ng_rps ng_p99 ng_err <<<"$(webbench_wrk "$NS" "$NGINX/welcome.html")"
read -r st_rps st_p99 st_err <<<"$(webbench_wrk "$NS" "https://$ADDR/welcome.html")"
read -r wel_rps wel_p99 wel_err <<<"$(webbench_wrk "$NS" "$WELCOME")"
read -r hdr_rps hdr_p99 hdr_err <<<"$(webbench_wrk "$NS" "$HEADER")"
webbench_table "static, nginx|$ng_rps|$ng_p99|$ng_err" "static, ours|$st_rps|$st_p99|$st_err" \
  "welcome|$wel_rps|$wel_p99|$wel_err" "infoheader|$hdr_rps|$hdr_p99|$hdr_err"
echo "(welcome reply of $(stat -c %s "$ROOT/welcome.html") bytes; wrk -t2 -c16, ${SECONDS_PER_CASE} s per row," \
  "one namespace, no pinning; load $(cut -d' ' -f1-3 /proc/loadavg))"
it_stop nginx
it_stop web
