#!/usr/bin/env bash
# The browser's download test and connectivity diagnostics against real servers: nginx
# serves test files over HTTP and HTTPS (a certificate of a CA made here, trusted by the
# test process only) on a link shaped with tbf, the tool bound to its end of the link;
# openssl s_server offers an expired certificate and one signed by a certificate that is
# no CA; hostile servers on the same host send a chunked reply without length and a
# gappy body whose x-edge-ip header is a shell command. The cases themselves are the
# sandbox cases of webui_tests (tests/webui/ajaxdownloadsandbox_test.cpp): shaped rates,
# the relay byte-exact or 204, the refusal texts, and a diagnostics run whose loss
# verdict leads to a traceroute that never meets the header.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

TESTS=$IT_BUILD_DIR/tests/webui_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"
command -v nginx >/dev/null || it_fail "nginx is missing (scripts/setup installs it)"
source "$IT_SOURCE_DIR/tests/integration/clidownload_link.sh"

RATE_MBIT=20

# A certificate for download.test signed by the test CA that expired yesterday, and
# one signed by a certificate of the test CA that is no CA itself.
make_refused_certificates() {
  local dir=$1
  cd "$dir" || it_fail "no $dir"
  printf 'subjectAltName=DNS:download.test\nbasicConstraints=CA:FALSE\n' >leaf.ext
  for name in expired leaf leafsigned; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=download.test" -keyout "$name.key" -out "$name.csr" 2>/dev/null
  done
  openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 -extfile leaf.ext \
    -out expired.pem 2>/dev/null
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext \
    -out leaf.pem 2>/dev/null
  openssl x509 -req -in leafsigned.csr -CA leaf.pem -CAkey leaf.key -CAcreateserial -days 2 -extfile leaf.ext \
    -out leafsigned.pem 2>/dev/null
  cd - >/dev/null || true
}

case_download_tool_on_the_shaped_link() {
  dl_link_up "$IT_TMP/dl" "$(it_netns tool)" "$(it_netns server)" "$RATE_MBIT"
  make_refused_certificates "$DL_DIR"
  # Long enough for a dozen whole seconds at the shaped rate.
  head -c $((30 * 1024 * 1024)) /dev/urandom >"$DL_DIR/www/testfile30mb.bin"
  it_start nginx --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- nginx -c "$DL_DIR/nginx.conf" -g 'daemon off;'
  it_start hostile --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- \
    python3 "$IT_SOURCE_DIR/tests/integration/hostilehttp.py" "$DL_SERVER" 8080
  it_start expired --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- openssl s_server -quiet -www \
    -accept "$DL_SERVER:8443" -cert "$DL_DIR/expired.pem" -key "$DL_DIR/expired.key"
  it_start leafsigned --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- openssl s_server -quiet -www \
    -accept "$DL_SERVER:8444" -cert "$DL_DIR/leafsigned.pem" -key "$DL_DIR/leafsigned.key" \
    -cert_chain "$DL_DIR/leaf.pem"
  dl_wait_listening 80 443 8080 8443 8444

  mkdir -p "$IT_TMP/work"
  it_run tool --netns "$DL_TOOL_NS" --bind "$IT_TMP" -- bash -c "cd '$IT_TMP/work' && exec env ${DL_ENV[*]} \
    CORVALIN_SANDBOX_DOWNLOAD_RATE_MBIT=$RATE_MBIT CORVALIN_SANDBOX_DOWNLOAD_FILES='$DL_DIR/www' \
    '$TESTS' --gtest_filter='AjaxDownloadInSandbox.*'"
  assert_eq 0 "$REPLY" "sandbox cases (output: $(tail -80 "$(it_out tool)"))"
  assert_match '\[  PASSED  \] 4 tests' "$(cat "$(it_out tool)")" "the cases ran instead of skipping"
  [[ ! -e $IT_TMP/work/pwned && ! -e $IT_TMP/work/pwned2 ]] || it_fail "a server's header ran a command"
  grep -h 'mean' "$(it_out tool)" >&2 || true

  it_stop nginx
  it_stop hostile
  it_stop expired
  it_stop leafsigned
}

it_cases case_download_tool_on_the_shaped_link
