#!/usr/bin/env bash
# The download test generator's achieved rates and CPU cost, measured with
# curl on loopback: 8 Kbit/s, 80 Mbit/s and 1 Gbit/s through
# build/tools/corvalin-webserve (the generator behind the tests' plain
# listener), and at 1 Gbit/s beside nginx serving a random file of the same
# size at the same rate (limit_rate), both in the same run. nginx runs with
# its own configuration and prefix in a temporary folder, on 127.0.0.1 only,
# as one process in the foreground; nothing of the host's nginx is used.
#
#   bench/testdatagen.sh [BUILD_DIR] [--quick]
#
# The rate is curl's %{speed_download} (bytes over the whole transfer, first
# byte included, so a short run reads high by one interval's chunk: the full
# run sends 50 intervals and more per rate). CPU is the server process's
# user + system time over the transfer, from /proc/PID/stat.
set -euo pipefail
# shellcheck source=webbench.sh
source "$(dirname "${BASH_SOURCE[0]}")/webbench.sh"
webbench_init corvalin-testdatagen nginx -- "$@"
TICKS=$(getconf CLK_TCK)

cpu_ticks() { # PID: user + system clock ticks of the process and its threads
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# LABEL PID URL: prints "<bit/s> <seconds> <bytes> <cpu seconds>"
measure() {
  local pid=$2 url=$3 before after out
  before=$(cpu_ticks "$pid")
  out=$(curl -sS -o /dev/null -w '%{speed_download} %{time_total} %{size_download}' "$url")
  after=$(cpu_ticks "$pid")
  awk -v o="$out" -v c=$((after - before)) -v t="$TICKS" \
    'BEGIN { split(o, f, " "); printf "%.0f %.2f %d %.2f\n", f[1] * 8, f[2], f[3], c / t }'
}

mkdir -p "$WORK/root" "$WORK/nginx/html"
webbench_serve "$SERVE" "$WORK/root" --disk
URL="http://$REPLY/exec?module=download"

if ((QUICK)); then
  CASES=("8K 11000" "80M 20000000" "1G 134217728")
else
  CASES=("8K 61000" "80M 104857600" "1G 671088640")
fi
declare -A REQUESTED=([8K]=8000 [80M]=80000000 [1G]=1000000000)
echo "download test generator, achieved rate (curl on loopback):"
GEN_1G=
for c in "${CASES[@]}"; do
  read -r speed size <<<"$c"
  read -r rate secs bytes cpu <<<"$(measure "$speed" "$SERVE_PID" "$URL&speed=$speed&size=$size")"
  dev=$(awk -v r="$rate" -v q="${REQUESTED[$speed]}" 'BEGIN { printf "%+.2f", (r - q) * 100 / q }')
  printf '  %-4s requested %10d bit/s  achieved %10d bit/s (%s %%)  %d bytes in %s s  CPU %s s\n' \
    "$speed" "${REQUESTED[$speed]}" "$rate" "$dev" "$bytes" "$secs" "$cpu"
  [[ $speed == 1G ]] && GEN_1G="$rate $secs $cpu $size"
done

# nginx: the same size at the same rate, one process, own prefix.
read -r _ _ _ SIZE_1G <<<"$GEN_1G"
head -c "$SIZE_1G" /dev/urandom >"$WORK/nginx/html/random.bin"
PORT=$((20000 + RANDOM % 20000))
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $WORK/nginx/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/nginx/html;
    location / { limit_rate 125000000; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off; master_process off;' &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.1
done
read -r nrate nsecs _ ncpu <<<"$(measure nginx "$NGINX_PID" "http://127.0.0.1:$PORT/random.bin")"
read -r grate gsecs gcpu _ <<<"$GEN_1G"
echo "CPU at 1 Gbit/s, $SIZE_1G bytes (server process, user + system):"
awk -v r="$grate" -v s="$gsecs" -v c="$gcpu" \
  'BEGIN { printf "  generator  %10d bit/s  %6.2f s CPU over %6.2f s = %5.1f %% of a core\n", r, c, s, c * 100 / s }'
awk -v r="$nrate" -v s="$nsecs" -v c="$ncpu" \
  'BEGIN { printf "  nginx      %10d bit/s  %6.2f s CPU over %6.2f s = %5.1f %% of a core\n", r, c, s, c * 100 / s }'
