#!/usr/bin/env bash
# HTTPS load on the web server beside nginx, same machine, same run: wrk drives both over
# TLS 1.2 (the highest our TLS engine speaks; nginx is held to it too, so both do the same
# work) on 127.0.0.1 with the same certificate (RSA 2048, made for the run) and the same
# files, 64 keep-alive connections ("Connection: keep-alive"), both servers pinned to the
# same two cores and wrk to two others:
#   page4k   a cached 4 KiB page
#   script1m a 1 MiB script asked for with gzip (our cache's gzip-9 copy, nginx's
#            gzip_static copy made with gzip -9 of the same file)
#   module   a module's short reply (nginx: a "return 200" of the same text)
#   newtls   the 4 KiB page with "Connection: close": every request a new TLS connection
# Ours is build/tools/corvalin-webserve --tls: the daemon's listener and connection
# threads, without the per-address limit (the daemon's limiter would admit 26 of the 64).
# nginx runs with its own configuration and prefix in a temporary folder, 127.0.0.1 only.
#
#   bench/httpload.sh [BUILD_DIR] [--quick]
#
# Prints requests/s and the 99th percentile latency (wrk --latency) per case and server,
# and ours as a share of nginx's.
set -euo pipefail
# shellcheck source=webbench.sh
source "$(dirname "${BASH_SOURCE[0]}")/webbench.sh"
webbench_init corvalin-httpload wrk nginx openssl taskset -- "$@"
SECONDS_PER_CASE=10
if ((QUICK)); then SECONDS_PER_CASE=3; fi
CPUS=$(nproc)
if ((CPUS >= 4)); then
  SERVER_CPUS=0,1
  CLIENT_CPUS=2,3
else
  SERVER_CPUS=0
  CLIENT_CPUS=0
fi
# nginx's workers run as an unprivileged user: they read the files too.
chmod 755 "$WORK"

ROOT=$WORK/root
mkdir -p "$ROOT" "$WORK/nginx/logs" "$WORK/nginx/tmp"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench.test -days 2 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
{
  echo "<!DOCTYPE html><html><head><title>load</title></head><body>"
  for i in $(seq 1 80); do echo "<p>line $i of the cached page, padding it out.</p>"; done
} | head -c 4096 >"$ROOT/index.html"
{
  i=0
  while (($(stat -c %s "$ROOT/app.js" 2>/dev/null || echo 0) < 1048576)); do
    for j in $(seq 1 200); do
      echo "function handler$((i * 200 + j))(event) { return event.value * $j + $i; }"
    done >>"$ROOT/app.js"
    i=$((i + 1))
  done
}
truncate -s 1048576 "$ROOT/app.js"
gzip -9 -k "$ROOT/app.js"

webbench_serve taskset -c "$SERVER_CPUS" "$SERVE" "$ROOT" --tls "$WORK/cert.pem" "$WORK/key.pem"
OURS=https://$REPLY

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WORKERS=$(($(tr ',' '\n' <<<"$SERVER_CPUS" | wc -l)))
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  keepalive_requests 1000000;
  types { text/html html; application/javascript js; }
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2;
    root $ROOT;
    gzip_static on;
    location = /exec { default_type text/plain; return 200 "hello from corvalin\n"; }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx.err" &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -sk -o /dev/null "https://127.0.0.1:$NGINX_PORT/index.html" && break
  sleep 0.1
done
NGINX=https://127.0.0.1:$NGINX_PORT

# Both serve the same bytes before anything is measured.
for path in /index.html /app.js; do
  a=$(curl -sk "$OURS$path" | md5sum)
  b=$(curl -sk "$NGINX$path" | md5sum)
  [[ $a == "$b" ]] || {
    echo "the servers differ on $path" >&2
    exit 1
  }
done
a=$(curl -sk -H 'Accept-Encoding: gzip' "$OURS/app.js" | gzip -dc | md5sum)
[[ $a == "$(md5sum <"$ROOT/app.js")" ]] || {
  echo "our gzip copy of app.js is wrong" >&2
  exit 1
}

# CASE URL-PATH HEADERS...: prints "<requests/s> <p99 ms> <errors>"
run_wrk() {
  local base=$1 path=$2 out
  shift 2
  out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c64 -d"${SECONDS_PER_CASE}s" --latency --timeout 10s "$@" "$base$path")
  webbench_summary <<<"$out"
}

printf "%-9s %-8s %12s %10s %s\n" case server requests/s "p99 ms" notes
declare -A CASES=(
  [page4k]="/index.html|-H|Connection: keep-alive"
  [script1m]="/app.js|-H|Connection: keep-alive|-H|Accept-Encoding: gzip"
  [module]="/exec?module=hello|-H|Connection: keep-alive"
  [newtls]="/index.html|-H|Connection: close"
)
for name in page4k script1m module newtls; do
  IFS='|' read -r -a spec <<<"${CASES[$name]}"
  path=${spec[0]}
  headers=("${spec[@]:1}")
  read -r ours_rps ours_p99 ours_err <<<"$(run_wrk "$OURS" "$path" "${headers[@]}")"
  read -r ng_rps ng_p99 ng_err <<<"$(run_wrk "$NGINX" "$path" "${headers[@]}")"
  printf "%-9s %-8s %12s %10s %s\n" "$name" corvalin "$ours_rps" "$ours_p99" "$ours_err"
  printf "%-9s %-8s %12s %10s %s\n" "$name" nginx "$ng_rps" "$ng_p99" "$ng_err"
  awk -v a="$ours_rps" -v b="$ng_rps" -v pa="$ours_p99" -v pb="$ng_p99" -v n="$name" \
    'BEGIN { if (b > 0 && pb > 0) printf "%-9s ours/nginx: %.0f %% of the requests/s, p99 %.2fx\n", n, a * 100 / b, pa / pb }'
done
echo "(servers on CPUs $SERVER_CPUS, wrk -t2 -c64 on CPUs $CLIENT_CPUS, ${SECONDS_PER_CASE} s per case)"
