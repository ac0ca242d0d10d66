#!/usr/bin/env bash
# The HTTP message layer with real clients: curl uploads of 0 B, 1 KiB and
# 100 MiB (memory and file roads), chunked uploads and bodies, 100 Continue,
# URL-encoded forms, and raw-socket heads that are split, too long, never
# ending or trying to smuggle a second body. A probe server over
# THTTPConnection (build/tools/corvalin-httpprobe) answers in the sandbox's
# own network namespace.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PROBE=$IT_BUILD_DIR/tools/corvalin-httpprobe
[[ -x $PROBE ]] || it_fail "build $PROBE first"
CLIENT=$IT_SOURCE_DIR/tests/integration/httpupload_client.sh
RAW=$IT_SOURCE_DIR/tests/integration/httprawclient.py

case_real_clients_reach_the_message_layer() {
  it_run web -- bash "$CLIENT" "$PROBE" "$RAW"
  local out
  out=$(cat "$(it_out web)")
  assert_eq 0 "$REPLY" "checks failed: $(grep -v '^ok ' <<<"$out" || true) $(tail -5 "$(it_err web)")"
  assert_match 'ok upload_large_road' "$out"
  assert_match 'ok raw_pipelined_two' "$out"
  echo "$out" | sed 's/^/    /' >&2
}

it_cases case_real_clients_reach_the_message_layer
