#!/usr/bin/env bash
# The daemon's web server in a sandbox: https://<tun0 address>/ serves the web root
# with the device's certificate (openssl s_client with a server name verifies the chain
# against it; curl fetches the pages), keep-alive and pipelined requests on one connection,
# plain HTTP on port 80, a slow client that does not hold the others up, and the
# connections of one address beyond its limit closed at accept.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v curl >/dev/null || it_fail "curl missing (scripts/setup installs it)"

NS=$(it_netns web)
ADDR=""
PAGE="<html><head><title>Corvalin test page $$</title></head><body>served</body></html>"

in_ns() {
  ip netns exec "$NS" "$@"
}

start_daemon() {
  it_install_daemon web
  local root
  root=$(it_state web)/opt/corvalin/webspace
  mkdir -p "$root"
  printf '%s\n' "$PAGE" >"$root/index.html"
  # An installed front end: the start page is the web root's, not the login redirect.
  : >"$root/app-main.js"
  head -c 300000 /dev/urandom | base64 >"$root/big.txt"
  it_start web --netns "$NS" -- "$REPLY" -DEBUG
  it_wait_output web '\] Running services$'
  it_wait_listening "$NS" 443
  it_wait_listening "$NS" 80
  it_tun0_ipv4 "$NS"
  ADDR=$REPLY
}

case_https_serves_the_web_root_with_the_device_certificate() {
  start_daemon
  local cert=$IT_TMP/device.pem out
  in_ns openssl s_client -connect "$ADDR:443" -servername appliance.test -showcerts </dev/null 2>/dev/null |
    openssl x509 >"$cert"
  [[ -s $cert ]] || it_fail "s_client got no certificate"
  # The device's certificate names no host: the chain is checked against it by
  # s_client, the pages are fetched by curl without the name check.
  out=$(in_ns openssl s_client -connect "$ADDR:443" -servername appliance.test -CAfile "$cert" \
    -verify_return_error </dev/null 2>&1 || true)
  assert_match 'Verify return code: 0 \(ok\)' "$out" "the chain verifies against the device certificate"
  out=$(in_ns curl -sS --max-time 5 -k -L "https://$ADDR/")
  assert_eq "$PAGE" "$out" "the start page over HTTPS"
  out=$(in_ns curl -sS --max-time 5 --http1.0 -k -L "https://$ADDR/")
  assert_eq "$PAGE" "$out" "HTTP/1.0 over HTTPS"
  # Port 80 speaks plain HTTP, 443 does not.
  out=$(in_ns curl -sS --max-time 5 -L "http://$ADDR/")
  assert_eq "$PAGE" "$out" "the start page over HTTP"
  out=$(in_ns curl -s --max-time 5 "http://$ADDR:443/" || true)
  assert_eq "" "$out" "plain HTTP on the TLS port"
  # Three requests on one connection: curl reuses it ("Re-using existing connection").
  out=$(in_ns curl -sS -v --max-time 10 -k -H 'Connection: keep-alive' "https://$ADDR/index.html" \
    "https://$ADDR/big.txt" "https://$ADDR/index.html" 2>&1 >/dev/null)
  assert_eq 2 "$(grep -ci 're-using existing connection' <<<"$out")" "keep-alive reuse (curl said: $out)"
}

# Every server name, and none, gets the device's certificate (the daemon has one web host);
# TLS 1.2 opens a session, TLS 1.0 is refused.
case_server_names_get_the_device_certificate() {
  local want got name out
  want=$(openssl x509 -in "$IT_TMP/device.pem" -noout -fingerprint -sha256)
  for name in appliance.test other.example.test "$ADDR" ""; do
    local sni=(-servername "$name")
    [[ -n $name ]] || sni=(-noservername)
    got=$(in_ns openssl s_client -connect "$ADDR:443" "${sni[@]}" </dev/null 2>/dev/null |
      openssl x509 -noout -fingerprint -sha256 2>/dev/null || true)
    assert_eq "$want" "$got" "the certificate for server name '${name:-(none)}'"
  done
  out=$(in_ns openssl s_client -connect "$ADDR:443" -servername appliance.test -tls1_2 </dev/null 2>&1 || true)
  assert_match 'Protocol *: *TLSv1\.2' "$out" "a TLS 1.2 session"
  # TLS 1.1 stays: VPN channels arriving on this port speak it.
  out=$(in_ns openssl s_client -connect "$ADDR:443" -servername appliance.test -tls1 \
    -cipher 'DEFAULT:@SECLEVEL=0' </dev/null 2>&1 || true)
  if grep -Eq 'Protocol *: *TLSv1$' <<<"$out" && ! grep -q 'Cipher is (NONE)' <<<"$out"; then
    it_fail "a TLS 1.0 session was opened: $out"
  fi
  assert_match 'alert protocol version|no protocols available|Cipher is \(NONE\)' "$out" "TLS 1.0 refused"
}

# The web server answers on tun0's IPv6 address too, when tun0 has one.
case_the_tunnel_ipv6_address_serves_too() {
  local addr6 out
  addr6=$(in_ns ip -6 -o addr show dev tun0 scope global | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  [[ -n $addr6 ]] || it_fail "tun0 has no IPv6 address"
  # The redirect to the index file names the address in its brackets.
  out=$(in_ns curl -sS --max-time 5 -g -k -L "https://[$addr6]/")
  assert_eq "$PAGE" "$out" "the start page over HTTPS on [$addr6]"
  out=$(in_ns curl -sS --max-time 5 -g -L "http://[$addr6]/")
  assert_eq "$PAGE" "$out" "the start page over HTTP on [$addr6]"
  in_ns ss -Hltn "sport = :443" | grep -qF "[$addr6]:443" || it_fail "nothing listens on [$addr6]:443"
}

# Raw pipelined requests and the per-address limit, from a small Python client.
case_pipelining_slow_clients_and_the_address_limit() {
  in_ns python3 - "$ADDR" <<'PY' || it_fail "the raw client case failed"
import socket, ssl, sys, time
addr = sys.argv[1]
context = ssl._create_unverified_context()

def connect():
    raw = socket.create_connection((addr, 443), timeout=5)
    return context.wrap_socket(raw, server_hostname="appliance.test")

def read_all(s):
    data = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    except (socket.timeout, ssl.SSLError, ConnectionError):
        pass
    return data

# Two requests in one write: both answered, in order, on one connection.
s = connect()
s.sendall(b"GET /index.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /big.txt HTTP/1.1\r\n\r\n")
data = read_all(s)
assert data.count(b"HTTP/1.1 200 OK") == 2, data[:400]
s.close()

# A client trickling its head does not hold the others up.
slow = socket.create_connection((addr, 80), timeout=5)
slow.sendall(b"GET / HT")
s = socket.create_connection((addr, 80), timeout=5)
s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
assert read_all(s).startswith(b"HTTP/1.1 200 OK")
# Served while the slow client still waits for its head time-out.
slow.setblocking(False)
try:
    slow.recv(1)
    raise AssertionError("the slow client's time-out came before the other was served")
except BlockingIOError:
    pass
slow.close()

# One address holds 26 web connections at once; the next is closed unanswered.
time.sleep(0.5)
held = []
for i in range(26):
    c = socket.create_connection((addr, 80), timeout=5)
    held.append(c)
    time.sleep(0.02)
time.sleep(0.5)
# Closed at accept: the reset may already meet the client's connect.
try:
    extra = socket.create_connection((addr, 80), timeout=5)
    extra.sendall(b"GET / HTTP/1.0\r\n\r\n")
    assert read_all(extra) == b"", "the 27th connection was served"
except ConnectionError:
    pass
for c in held:
    c.close()
# The server sees the closes in its own time on a busy machine.
deadline = time.monotonic() + 30
while True:
    try:
        s = socket.create_connection((addr, 80), timeout=5)
        s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        if read_all(s).startswith(b"HTTP/1.1 200 OK"):
            break
    except ConnectionError:
        pass
    assert time.monotonic() < deadline, "no slot came back"
    time.sleep(0.2)
PY
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_https_serves_the_web_root_with_the_device_certificate \
  case_server_names_get_the_device_certificate case_the_tunnel_ipv6_address_serves_too \
  case_pipelining_slow_clients_and_the_address_limit
