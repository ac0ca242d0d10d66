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

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v wrk >/dev/null || it_fail "wrk missing: run scripts/setup"
command -v nginx >/dev/null || it_fail "nginx missing: run scripts/setup"
SECONDS_PER_CASE=${1:-10}
NS=$(it_netns htmlbench)
OBJECT=ROUTERLOGGINGSETTINGS
PASSWORD=bench-$RANDOM$RANDOM

in_ns() {
  ip netns exec "$NS" "$@"
}

mkdir -p "$(it_state web)/etc"
cat >"$(it_state web)/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <ADMINRIGHTS>
    <USERS><OBJECT__0><USERNAME>root</USERNAME><PASSWORD>$PASSWORD</PASSWORD></OBJECT__0></USERS>
    <GROUPS><OBJECT__0><GROUPNAME>root</GROUPNAME><MEMBERS><LINE INDEX="0">root</LINE></MEMBERS></OBJECT__0></GROUPS>
  </ADMINRIGHTS>
</CONFIGURATION>
XML
ROOT=$(it_state web)/opt/corvalin/webspace
mkdir -p "$ROOT" "$IT_TMP/nginx/logs" "$IT_TMP/nginx/tmp"

# The daemon caches its web root at start: the page is saved by a first run and
# served by the second.
start_and_login() {
  it_install_daemon web
  it_start web --netns "$NS" -- "$REPLY" -DEBUG
  it_wait_output web '\] Running services$'
  it_wait_listening "$NS" 443
  it_tun0_ipv4 "$NS"
  ADDR=$REPLY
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

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench.test -days 2 \
  -keyout "$IT_TMP/key.pem" -out "$IT_TMP/cert.pem" 2>/dev/null
cat >"$IT_TMP/nginx/nginx.conf" <<CONF
master_process off;
daemon off;
pid $IT_TMP/nginx/nginx.pid;
error_log $IT_TMP/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $IT_TMP/nginx/tmp;
  proxy_temp_path $IT_TMP/nginx/tmp;
  fastcgi_temp_path $IT_TMP/nginx/tmp;
  uwsgi_temp_path $IT_TMP/nginx/tmp;
  scgi_temp_path $IT_TMP/nginx/tmp;
  keepalive_requests 1000000;
  types { text/html html; }
  server {
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $IT_TMP/cert.pem;
    ssl_certificate_key $IT_TMP/key.pem;
    ssl_protocols TLSv1.2;
    root $ROOT;
  }
}
CONF
ip -n "$NS" link set lo up
it_start nginx --netns "$NS" --bind "$IT_TMP" -- nginx -p "$IT_TMP/nginx" -c "$IT_TMP/nginx/nginx.conf"
it_wait_listening "$NS" 8443

# Both static rows serve the page's bytes before anything is measured.
for url in "https://$ADDR/page.html" "https://127.0.0.1:8443/page.html"; do
  [[ $(in_ns curl -sk "$url" | md5sum) == "$(md5sum <"$ROOT/page.html")" ]] || it_fail "$url differs"
done

# URL: prints "<requests/s> <p99 ms> <errors>"
run_wrk() {
  local out
  out=$(in_ns wrk -t2 -c16 -d"${SECONDS_PER_CASE}s" --latency --timeout 10s -H 'Connection: keep-alive' "$1")
  webbench_summary <<<"$out"
}

read -r ng_rps ng_p99 ng_err <<<"$(run_wrk "https://127.0.0.1:8443/page.html")"
read -r st_rps st_p99 st_err <<<"$(run_wrk "https://$ADDR/page.html")"
read -r gen_rps gen_p99 gen_err <<<"$(run_wrk "$GENERATED")"
printf "%-16s %12s %10s %10s %s\n" row requests/s "p99 ms" "of nginx" notes
for row in "static, nginx|$ng_rps|$ng_p99|$ng_err" "static, ours|$st_rps|$st_p99|$st_err" \
  "generated|$gen_rps|$gen_p99|$gen_err"; do
  IFS='|' read -r name rps p99 err <<<"$row"
  printf "%-16s %12s %10s %9s%% %s\n" "$name" "$rps" "$p99" "$(awk -v a="$rps" -v b="$ng_rps" 'BEGIN { printf "%.0f", (b > 0 ? a * 100 / b : 0) }')" "$err"
done
echo "(object page $OBJECT of $SIZE bytes; wrk -t2 -c16, ${SECONDS_PER_CASE} s per row, one namespace, no pinning)"
it_stop nginx
it_stop web
