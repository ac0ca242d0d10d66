#!/usr/bin/env bash
# The traffic accounting's report upload with the daemon's classes and HTTP
# client (build/tools/corvalin-trafficreport, bound to lo) against a Python
# reporting server in the sandbox's own network namespace: the kept requests
# parse with Python's email parser as one multipart form field with five
# fields per line, the password travels only in the request URL and never in
# the log, a 500 answer keeps the backlog and the next 200 clears it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

REPORT=$IT_BUILD_DIR/tools/corvalin-trafficreport
[[ -x $REPORT ]] || it_fail "build $REPORT first"
SERVER=$IT_SOURCE_DIR/tests/integration/reportserver.py
CHECK=$IT_SOURCE_DIR/tests/integration/reportcheck.py
CLIENT=$IT_SOURCE_DIR/tests/integration/trafficreport_client.sh

case_a_500_keeps_the_backlog_and_a_200_clears_it() {
  it_run report -- bash "$CLIENT" "$SERVER" "$CHECK" "$REPORT"
  local out parsed=$IT_TMP/requests
  out=$(cat "$(it_out report)")
  assert_eq 0 "$REPLY" "uploader failed: $out $(tail -5 "$(it_err report)")"
  # Two pairs per minute; the 500 keeps both entries, the 200 takes all four.
  assert_match $'minute 0 backlog 2\n' "$out"
  assert_match $'minute 1 backlog 0\n' "$out"
  assert_match 'minute 2 backlog 0' "$out"
  assert_match 'log 1 Unable to submit traffic accounting data to server with URL http://127\.0\.0\.1:[0-9]+/report\.php\?act=put&account=acct\+%26\+co&password=XXXXXXXX&serial=CV-TEST-0001, webserver reported the following error: 500 Internal Server Error' "$out"
  assert_match 'Committed 4 traffic accounting entries to server' "$out"
  assert_match 'Committed 2 traffic accounting entries to server' "$out"
  [[ $(grep '^log ' <<<"$out") != *p%40ss* && $(grep '^log ' <<<"$out") != *"p@ss"* ]] ||
    it_fail "the password reached the log: $out"

  local n
  for n in 0 1 2; do
    grep "^request $n " <<<"$out" | sed "s/^request $n //" >"$parsed.$n"
    assert_file_match '^status 0$' "$parsed.$n" "request $n parses as one multipart form field"
    assert_file_match '^target /report\.php\?act=put&account=acct\+%26\+co&password=p%40ss\+word&serial=CV-TEST-0001$' "$parsed.$n"
    assert_file_match '^header User-Agent Corvalin Traffic Accounting$' "$parsed.$n"
    assert_file_match '^header Accept text/html,text/plain$' "$parsed.$n"
    assert_file_match '^header Connection close$' "$parsed.$n"
    assert_file_match '^field traffic traffic.txt text/plain$' "$parsed.$n"
    # yyyymmddhhnnss, the URL-encoded names, gross and net bytes.
    if grep '^line ' "$parsed.$n" | grep -Evq '^line [0-9]{14} (LAN|Paris\+Office) (LAN|Paris\+Office) [0-9]+ [0-9]+$'; then
      it_fail "request $n has a malformed line: $(cat "$parsed.$n")"
    fi
  done
  assert_eq 2 "$(grep -c '^line ' "$parsed.0")" "lines of the refused upload"
  assert_eq 4 "$(grep -c '^line ' "$parsed.1")" "lines of the upload after the refusal"
  assert_eq 2 "$(grep -c '^line ' "$parsed.2")" "lines of the next upload"
  # The refused minute goes out again, unchanged, before the next one.
  assert_eq "$(grep '^line ' "$parsed.0")" "$(grep '^line ' "$parsed.1" | head -2)" "the kept entries"
  assert_file_match '^line [0-9]{14} LAN Paris\+Office 1541 1501$' "$parsed.1"
  assert_file_match '^line [0-9]{14} Paris\+Office LAN 640 600$' "$parsed.2"
}

it_cases case_a_500_keeps_the_backlog_and_a_200_clears_it
