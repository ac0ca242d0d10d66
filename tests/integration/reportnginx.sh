# shellcheck shell=bash
# nginx as a traffic accounting reporting server, for the tests that upload
# reports to it (trafficreport_nginx.sh inside a sandbox, accounting_test.sh
# on the hub's LAN host). Sourced; it only defines functions:
#
#   report_nginx_conf DIR ADDRESS HTTP_PORT [HTTPS_PORT CERT KEY]
#       writes DIR/nginx.conf: POSTs to /report.php on ADDRESS:HTTP_PORT (and
#       over TLS with CERT and KEY on HTTPS_PORT) are answered 200 "stored", or
#       500 while the file DIR/fail exists. Every request body is kept in its
#       own file under DIR/body (client_body_in_file_only) and named in the
#       access log DIR/requests.log, one tab-separated line per request.
#   report_nginx_requests DIR OUT
#       rebuilds each logged request as OUT/<n>.request (request line, the
#       header lines the uploader sets, an empty line, the body kept by nginx)
#       with its status in OUT/<n>.status, n from 0 in the order answered;
#       prints how many.
#
# The answer comes from a second server block that nginx proxies to: nginx
# reads (and so keeps) a body only for a request it hands on, while a
# "return" in the first block would discard it unread.

report_nginx_conf() {
  local dir=$1 address=$2 http=$3 https=${4:-} cert=${5:-} key=${6:-} tls=""
  mkdir -p "$dir/body" "$dir/tmp"
  if [[ -n $https ]]; then
    tls="listen $address:$https ssl; ssl_certificate $cert; ssl_certificate_key $key;"
  fi
  # One process as root (the test's files stay readable), no inherited
  # output: an orphaned worker would keep ctest's pipe open.
  cat >"$dir/nginx.conf" <<EOF
user root;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  log_format report '\$status\t\$request_method\t\$request_uri\t\$http_user_agent\t\$http_accept\t\$http_connection\t\$content_type\t\$content_length\t\$request_body_file';
  access_log off;
  client_body_temp_path $dir/body;
  client_body_in_file_only on;
  client_max_body_size 16m;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen $address:$http;
    $tls
    location = /report.php {
      access_log $dir/requests.log report;
      proxy_pass http://$address:$((http + 1))/answer;
    }
  }
  server {
    listen $address:$((http + 1));
    location = /answer {
      if (-f $dir/fail) { return 500 "failed\n"; }
      return 200 "stored\n";
    }
  }
}
EOF
}

report_nginx_requests() {
  local dir=$1 out=$2
  mkdir -p "$out"
  python3 - "$dir/requests.log" "$out" <<'PY'
import sys

log, out = sys.argv[1], sys.argv[2]
count = 0
try:
    lines = open(log, encoding="latin-1").read().splitlines()
except FileNotFoundError:
    lines = []
for line in lines:
    status, method, uri, agent, accept, connection, ctype, length, body = line.split("\t")
    data = open(body, "rb").read() if body != "-" else b""
    head = "%s %s HTTP/1.1\r\nUser-Agent: %s\r\nAccept: %s\r\nConnection: %s\r\n" \
        "Content-Type: %s\r\nContent-Length: %s\r\n\r\n" % (method, uri, agent, accept, connection, ctype, length)
    with open("%s/%d.request" % (out, count), "wb") as request:
        request.write(head.encode("latin-1") + data)
    with open("%s/%d.status" % (out, count), "w") as answer:
        answer.write(status + "\n")
    count += 1
print(count)
PY
}
