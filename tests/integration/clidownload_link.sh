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
      ip netns exec "$ns" tc qdisc add dev dl0 root tbf rate "${rate}mbit" burst 32kbit latency 40ms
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
