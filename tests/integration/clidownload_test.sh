#!/usr/bin/env bash
# The command line's download test against real servers: nginx serves test files over
# HTTP and HTTPS (a certificate of a CA made here, trusted by the test process only) on a
# link shaped with tbf (20 Mbit/s, 40 ms of queue), the tool bound to its end of the link;
# hostile servers on the same host (no length, an endless body, a gigabyte head line, a
# stall, a redirect loop) and a certificate asked for under another name end with their
# messages. An iptables counter in the tool's namespace shows that no packet left towards
# any address but the servers'. The cases themselves are the sandbox cases of cli_tests
# (tests/cli/clidownloadsandbox_test.cpp).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/cli_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"
command -v nginx >/dev/null || it_fail "nginx is missing (scripts/setup installs it)"
source "$IT_SOURCE_DIR/tests/integration/clidownload_link.sh"

case_downloads_and_hostile_servers_on_the_shaped_link() {
  dl_link_up "$IT_TMP/dl" "$(it_netns tool)" "$(it_netns server)" 20
  it_start nginx --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- nginx -c "$DL_DIR/nginx.conf" -g 'daemon off;'
  it_start hostile --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- \
    python3 "$IT_SOURCE_DIR/tests/integration/hostilehttp.py" "$DL_SERVER" 8080
  dl_wait_listening 80 443 8080

  it_run tool --netns "$DL_TOOL_NS" --bind "$IT_TMP" -- env "${DL_ENV[@]}" "$TESTS" \
    --gtest_filter='CLIDownloadInSandbox.*'
  assert_eq 0 "$REPLY" "sandbox cases (output: $(tail -60 "$(it_out tool)"))"
  assert_match '\[  PASSED  \] 3 tests' "$(cat "$(it_out tool)")" "the cases ran instead of skipping"

  local to_server elsewhere
  to_server=$(dl_packets_to_server)
  elsewhere=$(dl_packets_elsewhere)
  ((to_server > 1000)) || it_fail "the counter saw only $to_server packets to the servers"
  assert_eq 0 "$elsewhere" "packets towards any other address"
  it_stop nginx
  it_stop hostile
}

it_cases case_downloads_and_hostile_servers_on_the_shaped_link
