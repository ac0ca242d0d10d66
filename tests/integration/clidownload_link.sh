# shellcheck shell=bash
# The download test's link, shared by tests/integration/clidownload_test.sh and
# bench/clidownload.sh: two namespaces joined by a veth pair (dl0 on both ends), the
# server's side at 10.78.0.2 with nginx's configuration, a test CA and a certificate for
# download.test, test files of 1 and 10 MB (the load script adds its own); the tool's
# side at 10.78.0.1 without IPv6 and with iptables counters of what leaves it.
#
#   dl_link_up DIR TOOL_NS SERVER_NS RATE_MBIT   RATE_MBIT 0: no shaping
#   dl_wait_listening PORT...                    the server's ports accept (fails the test
#                                                otherwise; the servers' stderr shows at exit)
#   dl_packets_to_server / dl_packets_elsewhere  the counters
#   dl_summary_mbit FILE    Mbit/s of the tool's summary ("Download finished:" and the line
#                           after it) in FILE
#   dl_curl_bench URL MB    curl's download of URL (MB MiB) through dl0: DL_CURL_MBIT and
#                           DL_CURL_CPU (user + system seconds per MiB, by /usr/bin/time)
#   dl_bench_run LABEL RUN URL MB TESTS FILTER   one run of the tool (the sandbox case
#                           FILTER of test program TESTS, which prints its summary and
#                           "cpu-seconds: ") and of curl on URL; appends the result line to
#                           $DL_RESULTS
#   dl_bench_summary FILE   the means per label of the result lines the benches write
# DL_BURST_KBIT sets the shaper's burst (32 kbit by default; a fast link needs more to
# reach its rate).
# Sets DL_DIR, DL_TOOL_NS, DL_SERVER_NS, DL_SERVER, DL_ENV (the sandbox cases'
# environment). The namespaces are the caller's to remove. Sourced after lib.sh.

DL_SERVER=10.78.0.2

dl_link_up() {
  DL_DIR=$1 DL_TOOL_NS=$2 DL_SERVER_NS=$3
  local rate=$4 ns
  mkdir -p "$DL_DIR/www" "$DL_DIR/tmp"
  it_link_pair "$DL_TOOL_NS" 10.78.0.1 "$DL_SERVER_NS" "$DL_SERVER" dl0
  ip netns exec "$DL_TOOL_NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
    net.ipv6.conf.dl0.disable_ipv6=1
  for ns in "$DL_TOOL_NS" "$DL_SERVER_NS"; do
    # Frames of a real wire: no segmentation offload for tbf to meter in one piece.
    ip netns exec "$ns" ethtool -K dl0 tso off gso off gro off >/dev/null 2>&1 || true
    if ((rate > 0)); then
      ip netns exec "$ns" tc qdisc add dev dl0 root tbf rate "${rate}mbit" burst "${DL_BURST_KBIT:-32}kbit" \
        latency 40ms
    fi
  done
  ip netns exec "$DL_TOOL_NS" iptables -A OUTPUT -o lo -j ACCEPT
  ip netns exec "$DL_TOOL_NS" iptables -A OUTPUT -d "$DL_SERVER" -j ACCEPT
  ip netns exec "$DL_TOOL_NS" iptables -A OUTPUT -j ACCEPT

  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Download test CA" \
    -keyout "$DL_DIR/ca.key" -out "$DL_DIR/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=download.test" \
    -keyout "$DL_DIR/server.key" -out "$DL_DIR/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:download.test\n' >"$DL_DIR/server.ext"
  openssl x509 -req -in "$DL_DIR/server.csr" -CA "$DL_DIR/ca.pem" -CAkey "$DL_DIR/ca.key" \
    -CAcreateserial -days 2 -extfile "$DL_DIR/server.ext" -out "$DL_DIR/server.pem" 2>/dev/null
  head -c $((1024 * 1024)) /dev/urandom >"$DL_DIR/www/testfile1mb.bin"
  head -c $((10 * 1024 * 1024)) /dev/urandom >"$DL_DIR/www/testfile10mb.bin"
  cat >"$DL_DIR/nginx.conf" <<EOF
user root;
master_process off;
pid $DL_DIR/nginx.pid;
error_log $DL_DIR/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $DL_DIR/tmp/body;
  proxy_temp_path $DL_DIR/tmp/proxy;
  fastcgi_temp_path $DL_DIR/tmp/fastcgi;
  uwsgi_temp_path $DL_DIR/tmp/uwsgi;
  scgi_temp_path $DL_DIR/tmp/scgi;
  server {
    listen $DL_SERVER:80;
    listen $DL_SERVER:443 ssl;
    server_name download.test;
    ssl_certificate $DL_DIR/server.pem;
    ssl_certificate_key $DL_DIR/server.key;
    root $DL_DIR/www;
  }
}
EOF
  DL_ENV=(CORVALIN_SANDBOX_DOWNLOAD_SERVER="$DL_SERVER" CORVALIN_SANDBOX_DOWNLOAD_INTERFACE=dl0
    CORVALIN_SANDBOX_DOWNLOAD_CA="$DL_DIR/ca.pem")
}

dl_wait_listening() {
  local port
  for port in "$@"; do
    it_wait_listening "$DL_SERVER_NS" "$port"
  done
}

# Packets of the n-th OUTPUT rule of the tool's namespace.
dl_rule_packets() {
  ip netns exec "$DL_TOOL_NS" iptables -L OUTPUT -v -n -x | awk -v n="$(($1 + 2))" 'NR == n {print $1}'
}

dl_packets_to_server() {
  dl_rule_packets 2
}

dl_packets_elsewhere() {
  dl_rule_packets 3
}

# Mbit/s of a rate FormatBitRate wrote ("19.52 MBit/s", "850.00 KBit/s", "1.20 GBit/s").
dl_mbit() {
  awk -v v="$1" -v u="$2" 'BEGIN {
    f = 1e-6; if (u ~ /^K/) f = 1e-3; else if (u ~ /^M/) f = 1; else if (u ~ /^G/) f = 1e3
    printf "%.2f", v * f }'
}

dl_summary_mbit() {
  # "Download finished:" then "<ms> ms <size> <unit> <rate> <unit>".
  local out
  out=$(grep -A1 'Download finished:' "$1" | tail -n 1 | tr -d '\r')
  dl_mbit "$(awk '{print $5}' <<<"$out")" "$(awk '{print $6}' <<<"$out")"
}

dl_curl_bench() {
  local url=$1 megabytes=$2
  it_run curl --netns "$DL_TOOL_NS" --bind "$IT_TMP" -- /usr/bin/time -f '%U %S' -o "$IT_TMP/curl.time" \
    curl -s -o /dev/null --interface dl0 -w '%{speed_download}' "$url"
  [[ $REPLY == 0 ]] || it_fail "curl failed"
  DL_CURL_MBIT=$(awk '{printf "%.2f", $1 * 8 / 1e6}' "$(it_out curl)")
  DL_CURL_CPU=$(awk -v mb="$megabytes" '{printf "%.4f", ($1 + $2) / mb}' "$IT_TMP/curl.time")
}

dl_bench_run() {
  local label=$1 run=$2 url=$3 megabytes=$4 tests=$5 filter=$6 tool_mbit tool_cpu
  it_run tool --netns "$DL_TOOL_NS" --bind "$IT_TMP" -- env "${DL_ENV[@]}" CORVALIN_SANDBOX_DOWNLOAD_URL="$url" \
    "$tests" --gtest_filter="$filter"
  [[ $REPLY == 0 ]] || it_fail "the tool's run failed: $(tail -30 "$(it_out tool)")"
  tool_mbit=$(dl_summary_mbit "$(it_out tool)")
  tool_cpu=$(awk -v mb="$megabytes" '/^cpu-seconds: / {printf "%.4f", $2 / mb}' "$(it_out tool)")
  dl_curl_bench "$url" "$megabytes"
  printf '%-9s run %d  tool %8s Mbit/s %8s CPU s/MB   curl %8s Mbit/s %8s CPU s/MB\n' \
    "$label" "$run" "$tool_mbit" "$tool_cpu" "$DL_CURL_MBIT" "$DL_CURL_CPU" | tee -a "$DL_RESULTS"
}

# Result lines: "LABEL run N  tool R Mbit/s C CPU s/MB   curl R Mbit/s C CPU s/MB".
dl_bench_summary() {
  awk '{k = $1; n[k]++; t[k] += $5; tc[k] += $7; c[k] += $11; cc[k] += $13}
    END { for (k in n) printf "%-9s tool %.2f Mbit/s %.4f CPU s/MB   curl %.2f Mbit/s %.4f CPU s/MB   rate %.1f %% of curl\n",
      k, t[k] / n[k], tc[k] / n[k], c[k] / n[k], cc[k] / n[k], 100 * t[k] / c[k] }' "$1" | sort -n
}
