#!/usr/bin/env bash
# Hostile web clients against the daemon in a sandbox (tests/integration/httphostile_client.py
# holds the table of cases): 5 000 idle connections from ten addresses, a trickling head,
# half-open TLS, a download nobody reads, 1 MiB and 10 000-byte heads, 51 header lines,
# malformed request lines, the HTTP/2 preface, TLS garbage and TLS 1.0 clients, websocket
# upgrade floods. Each gets its status, a close or a refusal at accept within its bound,
# while a normal curl from another address gets the start page every time; afterwards the
# daemon's thread count is back where it started and its memory near it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
command -v curl >/dev/null || it_fail "curl missing (scripts/setup installs it)"
CLIENT=$IT_SOURCE_DIR/tests/integration/httphostile_client.py

NS=$(it_netns hostile)
NORMAL=10.250.0.1
HOSTILE=()
for i in $(seq 1 17); do HOSTILE+=("10.250.1.$i"); done

in_ns() {
  ip netns exec "$NS" "$@"
}

# The daemon's process in the namespace (REPLY).
daemon_pid() {
  local pid
  for pid in $(ip netns pids "$NS"); do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == corvalind ]]; then
      REPLY=$pid
      return 0
    fi
  done
  it_fail "no daemon process in $NS"
}

status_field() {
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

case_hostile_clients_leave_the_server_serving() {
  it_install_daemon web
  local daemon=$REPLY root
  root=$(it_state web)/opt/corvalin/webspace
  mkdir -p "$root"
  echo "<html><head><title>hostile</title></head><body>served</body></html>" >"$root/index.html"
  # An installed front end: the start page is the web root's, not the login redirect.
  : >"$root/app-main.js"
  head -c $((16 << 20)) /dev/urandom >"$root/big.bin"
  it_start web --netns "$NS" -- "$daemon" -DEBUG
  it_wait_output web '\] Running services$'
  it_wait_listening "$NS" 443
  it_wait_listening "$NS" 80
  local addr
  it_tun0_ipv4 "$NS"
  addr=$REPLY
  ip -n "$NS" link set lo up
  ip -n "$NS" addr add "$NORMAL/32" dev lo
  local a
  for a in "${HOSTILE[@]}"; do ip -n "$NS" addr add "$a/32" dev lo; done
  assert_eq 200 "$(in_ns curl -s -o /dev/null -w '%{http_code}' --max-time 5 --interface "$NORMAL" "http://$addr/index.html")" \
    "the start page before the clients come"

  daemon_pid
  local pid=$REPLY threads rss
  threads=$(status_field "$pid" Threads)
  rss=$(status_field "$pid" VmRSS)

  local status=0
  in_ns timeout 240 /usr/bin/python3 "$CLIENT" "$addr" "$NORMAL" "${HOSTILE[@]}" >"$IT_TMP/client.out" 2>&1 ||
    status=$?
  sed 's/^/    /' "$IT_TMP/client.out" >&2
  assert_eq 0 "$status" "hostile cases failed: $(grep '^FAIL' "$IT_TMP/client.out" || tail -3 "$IT_TMP/client.out")"

  # Every connection thread has ended once the server saw the closes.
  local end=$((SECONDS + IT_TIMEOUT)) now
  while now=$(status_field "$pid" Threads) && ((now > threads && SECONDS < end)); do
    it_sleep 0.5
  done
  ((now <= threads)) || it_fail "the daemon has $now threads after the clients, $threads before"
  local after
  after=$(status_field "$pid" VmRSS)
  # Freed memory is not always given back to the system at once: within 32 MiB.
  ((after <= rss + 32768)) || it_fail "resident memory grew from $rss kB to $after kB"

  # The refusals are counted in rate-limited lines, not one per connection.
  local drops
  drops=$(grep -c 'was dropped$' "$(it_out web)" || true)
  ((drops < 100)) || it_fail "$drops log lines for dropped connections"
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_hostile_clients_leave_the_server_serving
