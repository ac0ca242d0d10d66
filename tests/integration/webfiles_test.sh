#!/usr/bin/env bash
# The web server's file replies and download test with real clients: curl
# (--compressed, -z, If-None-Match, -I, --path-as-is), gzip -t on the served
# gzip copies and md5sum against the entity tags, from the cache and from
# disk, over the tests' plain listener (build/tools/corvalin-webserve) in the
# sandbox's own network namespace.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SERVE=$IT_BUILD_DIR/tools/corvalin-webserve
[[ -x $SERVE ]] || it_fail "build $SERVE first"
CLIENT=$IT_SOURCE_DIR/tests/integration/webfiles_client.sh

case_real_clients_get_the_web_root() {
  it_run web -- bash "$CLIENT" "$SERVE"
  local out
  out=$(cat "$(it_out web)")
  assert_eq 0 "$REPLY" "checks failed: $(grep -v '^ok ' <<<"$out" || true) $(tail -5 "$(it_err web)")"
  assert_match 'ok cached_gzip_test' "$out"
  assert_match 'ok disk_large_md5' "$out"
  assert_match 'ok download_size' "$out"
  echo "$out" | sed 's/^/    /' >&2
}

it_cases case_real_clients_get_the_web_root
