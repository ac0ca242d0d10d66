#!/usr/bin/env bash
# What the web server benchmarks share (sourced by httpload.sh, testdatagen.sh, htmlconfig.sh,
# configforms.sh and ajaxconfig.sh):
#   webbench_init PREFIX TOOL... -- ARGS...
#       BUILD (build unless an argument names another), QUICK (1 with --quick), SERVE
#       (corvalin-webserve, which must be built), WORK (a new folder /tmp/PREFIX.XXXXXX);
#       exits 2 when a TOOL is missing. At exit the servers of SERVE_PID and NGINX_PID
#       are stopped and WORK is removed.
#   webbench_serve COMMAND...
#       starts COMMAND (corvalin-webserve, possibly behind taskset) in the background
#       as SERVE_PID, its output in WORK/serve.out and .err, and waits for its
#       "listening on" line; REPLY: its host:port. Exits 1 when it does not start.
#   webbench_summary <WRK_OUTPUT
#       "<requests/s> <p99 ms> <errors>" of a wrk --latency run ("-" when none).

webbench_init() {
  local prefix=$1 arg
  shift
  BUILD=build
  QUICK=0
  while (($#)) && [[ $1 != -- ]]; do
    command -v "$1" >/dev/null || {
      echo "$1 missing: run scripts/setup" >&2
      exit 2
    }
    shift
  done
  (($#)) && shift
  for arg in "$@"; do
    case $arg in
    --quick) QUICK=1 ;;
    *) BUILD=$arg ;;
    esac
  done
  SERVE=$BUILD/tools/corvalin-webserve
  [[ -x $SERVE ]] || {
    echo "build $SERVE first" >&2
    exit 2
  }
  WORK=$(mktemp -d "/tmp/$prefix.XXXXXX")
  SERVE_PID=
  NGINX_PID=
  trap webbench_cleanup EXIT
}

webbench_cleanup() {
  [[ -n $SERVE_PID ]] && kill "$SERVE_PID" 2>/dev/null
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

webbench_serve() {
  "$@" >"$WORK/serve.out" 2>"$WORK/serve.err" &
  SERVE_PID=$!
  for _ in $(seq 200); do
    grep -q '^listening' "$WORK/serve.out" && break
    sleep 0.1
  done
  REPLY=$(sed -n 's/^listening on //p' "$WORK/serve.out")
  [[ -n $REPLY ]] || {
    echo "corvalin-webserve did not start: $(tail -3 "$WORK/serve.err")" >&2
    exit 1
  }
}

webbench_summary() {
  awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; p99 = v }
    /Non-2xx|Socket errors/ { err = err $0 }
    END { printf "%.0f %.2f %s\n", rps, p99, (err == "" ? "-" : "errors") }'
}

# The benchmarks of the daemon's configurators (htmlconfig.sh, configforms.sh,
# ajaxconfig.sh) run the daemon in a sandbox with tests/integration/lib.sh sourced first:
#   webbench_sandbox_init NAME [SECONDS_PER_CASE]
#       fails without the built daemon, wrk or nginx; SECONDS_PER_CASE (10 by default),
#       NS (a namespace of the run), PASSWORD (root's, made for the run), ROOT (the web
#       root of the daemon "web", made)
#   webbench_daemon_config NAME PASSWORD [XML]
#       NAME's stored configuration: the user root with PASSWORD, then XML (more elements
#       of the root), the rest the daemon's defaults
#   webbench_daemon_start NAME NS
#       starts daemon NAME in namespace NS and waits for its HTTPS listener; ADDR: tun0's
#       address. The daemon reads its web root once at start: files saved into it are
#       served after the next start.
#   webbench_ajax_login
#       logs in to the AJAX configurator of the daemon at ADDR as root from NS; SESSION
#   webbench_nginx NS ROOT
#       nginx in NS on 127.0.0.1:8443, TLS 1.2 with a certificate of its own, serving ROOT
#       (one worker, as master_process off); NGINX: its base address
#   webbench_same_bytes NS FILE URL...
#       fails unless every URL serves FILE's bytes
#   webbench_wrk NS URL [CONNECTIONS]
#       "<requests/s> <p99 ms> <errors>" of wrk -t2 -c16 (the daemon admits 26 connections
#       of one address; CONNECTIONS 1: -t1 -c1) for SECONDS_PER_CASE seconds from NS
#   webbench_table "NAME|RPS|P99|ERR"...
#       the rows with each one's share of the first row's requests/s (the first is nginx's)

webbench_sandbox_init() {
  [[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
  command -v wrk >/dev/null || it_fail "wrk missing: run scripts/setup"
  command -v nginx >/dev/null || it_fail "nginx missing: run scripts/setup"
  SECONDS_PER_CASE=${2:-10}
  NS=$(it_netns "$1")
  PASSWORD=bench-$RANDOM$RANDOM
  ROOT=$(it_state web)/opt/corvalin/webspace
  mkdir -p "$ROOT"
}

webbench_ajax_login() {
  SESSION=$(ip netns exec "$NS" curl -sk -G --data-urlencode module=ajaxconfig --data-urlencode action=login \
    --data-urlencode username=root --data-urlencode "password=$PASSWORD" "https://$ADDR/exec" |
    sed -n "s/.*var CorvalinSessionId = '\([^']*\)';.*/\1/p")
  [[ -n $SESSION ]] || it_fail "the login gave no session"
}

webbench_daemon_config() {
  local name=$1 password=$2 extra=${3:-}
  mkdir -p "$(it_state "$name")/etc"
  cat >"$(it_state "$name")/etc/config-ng.xml" <<XML
<CONFIGURATION>
$(it_admin_rights "$password")
$extra
</CONFIGURATION>
XML
}

webbench_daemon_start() {
  it_start_web_daemon "$1" "$2"
  ADDR=$REPLY
}

webbench_nginx() {
  local ns=$1 root=$2
  mkdir -p "$IT_TMP/nginx/logs" "$IT_TMP/nginx/tmp"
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
  types { text/html html; application/json json; }
  server {
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $IT_TMP/cert.pem;
    ssl_certificate_key $IT_TMP/key.pem;
    ssl_protocols TLSv1.2;
    root $root;
  }
}
CONF
  ip -n "$ns" link set lo up
  it_start nginx --netns "$ns" --bind "$IT_TMP" -- nginx -p "$IT_TMP/nginx" -c "$IT_TMP/nginx/nginx.conf"
  it_wait_listening "$ns" 8443
  NGINX=https://127.0.0.1:8443
}

webbench_same_bytes() {
  local ns=$1 file=$2 url
  shift 2
  for url in "$@"; do
    [[ $(ip netns exec "$ns" curl -sk "$url" | md5sum) == "$(md5sum <"$file")" ]] || it_fail "$url differs"
  done
}

webbench_wrk() {
  local out connections=${3:-16} threads=2
  ((connections > 1)) || threads=1
  out=$(ip netns exec "$1" wrk -t$threads -c"$connections" -d"${SECONDS_PER_CASE}s" --latency --timeout 10s \
    -H 'Connection: keep-alive' "$2")
  webbench_summary <<<"$out"
}

webbench_table() {
  local base row name rps p99 err
  IFS='|' read -r _ base _ _ <<<"$1"
  printf "%-24s %12s %10s %10s %s\n" row requests/s "p99 ms" "of first" notes
  for row in "$@"; do
    IFS='|' read -r name rps p99 err <<<"$row"
    printf "%-24s %12s %10s %9s%% %s\n" "$name" "$rps" "$p99" \
      "$(awk -v a="$rps" -v b="$base" 'BEGIN { printf "%.0f", (b > 0 ? a * 100 / b : 0) }')" "$err"
  done
}
