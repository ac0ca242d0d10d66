#!/usr/bin/env bash
# The AJAX configurator's two replies that grow with the configuration, beside nginx,
# same namespace, same run: the daemon in a sandbox holds 5,000 DNS records and answers
# "itemlist" of them (the grid store, ~0.64 MB of JSON) and "editors" of the LAN settings
# (the property form) for a logged-in session ("generated"); the same bytes saved to
# files are served by the daemon's web root ("static, ours") and by nginx over TLS 1.2
# with a certificate of its own ("static, nginx"). wrk drives each from the namespace,
# 16 keep-alive connections, 2 threads; the generated replies also over one connection.
#
#   bench/configforms.sh [SECONDS_PER_CASE]
#
# Prints requests/s and the 99th percentile latency per row, and each row's share of
# nginx's requests/s for the same reply. Needs root, a built tree and scripts/setup's
# wrk and nginx.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"
# shellcheck source=webbench.sh
source "$IT_SOURCE_DIR/bench/webbench.sh"

webbench_sandbox_init formbench "${1:-10}"
ITEMS=5000
GRID=ROUTERSERVICES.DNS.DNSRECORDS
FORM=LANSETTINGS

in_ns() {
  ip netns exec "$NS" "$@"
}

records=$(for ((i = 0; i < ITEMS; i++)); do
  echo "<OBJECT__$i><HOSTNAME>host$i</HOSTNAME><IPADDRESS>10.$((i / 65536)).$((i / 256 % 256)).$((i % 256))</IPADDRESS></OBJECT__$i>"
done)
webbench_daemon_config web "$PASSWORD" "<ROUTERSERVICES><DNS><DNSRECORDS>$records</DNSRECORDS></DNS></ROUTERSERVICES>"

# The daemon caches its web root at start: the replies are saved by a first run and
# served by the second.
start_and_login() {
  webbench_daemon_start web "$NS"
  webbench_ajax_login
  GRID_URL="https://$ADDR/exec?module=ajaxconfig&sessionid=$SESSION&action=itemlist&inspect=$GRID"
  FORM_URL="https://$ADDR/exec?module=ajaxconfig&sessionid=$SESSION&action=editors&inspect=$FORM"
}
start_and_login
in_ns curl -sk "$GRID_URL" >"$ROOT/itemlist.html"
in_ns curl -sk "$FORM_URL" >"$ROOT/editors.html"
rows=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["rows"]))' "$ROOT/itemlist.html") ||
  it_fail "the grid is no JSON: $(head -c 200 "$ROOT/itemlist.html")"
assert_eq "$ITEMS" "$rows" "the grid's rows"
grep -q "xtype" "$ROOT/editors.html" || it_fail "the form was not served: $(head -c 200 "$ROOT/editors.html")"
it_stop web
start_and_login
webbench_nginx "$NS" "$ROOT"
# Static rows serve the replies' bytes; the generated ones give them again.
webbench_same_bytes "$NS" "$ROOT/itemlist.html" "https://$ADDR/itemlist.html" "$NGINX/itemlist.html" "$GRID_URL"
webbench_same_bytes "$NS" "$ROOT/editors.html" "https://$ADDR/editors.html" "$NGINX/editors.html" "$FORM_URL"

for reply in itemlist editors; do
  url=$GRID_URL
  [[ $reply == editors ]] && url=$FORM_URL
  read -r ng_rps ng_p99 ng_err <<<"$(webbench_wrk "$NS" "$NGINX/$reply.html")"
  read -r st_rps st_p99 st_err <<<"$(webbench_wrk "$NS" "https://$ADDR/$reply.html")"
  read -r gen_rps gen_p99 gen_err <<<"$(webbench_wrk "$NS" "$url")"
  # One connection: a reply's own time, without waiting behind the others' replies.
  read -r one_rps one_p99 one_err <<<"$(webbench_wrk "$NS" "$url" 1)"
  webbench_table "$reply static, nginx|$ng_rps|$ng_p99|$ng_err" "$reply static, ours|$st_rps|$st_p99|$st_err" \
    "$reply generated|$gen_rps|$gen_p99|$gen_err" "$reply generated, 1 conn|$one_rps|$one_p99|$one_err"
  echo "($reply: $(stat -c %s "$ROOT/$reply.html") bytes)"
done
echo "(wrk -t2 -c16, ${SECONDS_PER_CASE} s per row, one namespace, no pinning; load $(cut -d' ' -f1-3 /proc/loadavg))"
it_stop nginx
it_stop web
