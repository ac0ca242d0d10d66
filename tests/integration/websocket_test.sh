#!/usr/bin/env bash
# Websocket endpoints with a real client: python3-websockets and raw frames
# against the "echo" subprotocol of corvalin-webserve --websocket-echo in the
# sandbox's own network namespace: echo of long text (sent back in 1024-byte
# fragments), binary and fragmented messages, ping, the close handshake, an
# unknown subprotocol (404), and the close statuses of hostile frames
# (unmasked, bad opcode, bad UTF-8, long ping, stray continuation, above
# 1 MiB).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SERVE=$IT_BUILD_DIR/tools/corvalin-webserve
[[ -x $SERVE ]] || it_fail "build $SERVE first"
CLIENT=$IT_SOURCE_DIR/tests/integration/websocket_client.py

case_python_websockets_against_the_endpoint() {
  it_run ws -- bash -c '
    set -u
    work=$(mktemp -d)
    trap "kill \$server 2>/dev/null; wait 2>/dev/null; rm -rf \"\$work\"" EXIT
    echo "<html>root</html>" >"$work/index.html"
    "$1" "$work" --websocket-echo >"$work/out" 2>"$work/err" &
    server=$!
    for _ in $(seq 100); do grep -q "^listening" "$work/out" && break; sleep 0.1; done
    port=$(sed -n "s/^listening on 127.0.0.1://p" "$work/out")
    # The Debian interpreter: python3-websockets is installed for it.
    timeout 60 /usr/bin/python3 "$2" "$port"
    status=$?
    kill -0 $server || { echo "FAIL server_alive"; status=1; }
    exit $status
  ' _ "$SERVE" "$CLIENT"
  local out
  out=$(cat "$(it_out ws)")
  assert_eq 0 "$REPLY" "checks failed: $(grep -v '^ok ' <<<"$out" || true) $(tail -5 "$(it_err ws)")"
  assert_match 'ok long_text_echoed' "$out"
  assert_match 'ok oversized_1009' "$out"
  assert_match 'ok unmasked_1002' "$out"
  echo "$out" | sed 's/^/    /' >&2
}

it_cases case_python_websockets_against_the_endpoint
