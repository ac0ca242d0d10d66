#!/usr/bin/env bash
# The traffic accounting's report upload with the daemon's classes and HTTP
# client (build/tools/corvalin-trafficreport, bound to lo) against a Python
# reporting server in the sandbox's own network namespace: the kept requests
# parse with Python's email parser as one multipart form field with five
# fields per line, the password travels only in the request URL and never in
# the log, a 500 answer keeps the backlog and the next 200 clears it. Over
# HTTPS with a test CA that only the uploader's process trusts; hostile
# servers (a certificate of an untrusted CA or for another name, no answer,
# an endless 2 GiB body, a redirect loop) each end with a message in bounded
# time and memory and keep the backlog. The same upload against nginx from
# Debian, over HTTP and HTTPS, with the bodies nginx kept in files parsed the
# same way. The Python server stays for what nginx does not show: the request
# head exactly as it arrived.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

REPORT=$IT_BUILD_DIR/tools/corvalin-trafficreport
[[ -x $REPORT ]] || it_fail "build $REPORT first"
command -v nginx >/dev/null || it_fail "nginx is missing (scripts/setup installs it)"
SERVER=$IT_SOURCE_DIR/tests/integration/reportserver.py
CHECK=$IT_SOURCE_DIR/tests/integration/reportcheck.py
CLIENT=$IT_SOURCE_DIR/tests/integration/trafficreport_client.sh
HOSTILE=$IT_SOURCE_DIR/tests/integration/trafficreport_hostile.sh
NGINX=$IT_SOURCE_DIR/tests/integration/trafficreport_nginx.sh

# parsed_request OUTPUT N FILE: request N of OUTPUT as reportcheck.py read it, into FILE,
# checked as one multipart form field with the uploader's request line, headers and lines.
parsed_request() {
  local out=$1 n=$2 file=$3
  grep "^request $n " <<<"$out" | sed "s/^request $n //" >"$file"
  assert_file_match '^status 0$' "$file" "request $n parses as one multipart form field"
  assert_file_match '^target /report\.php\?act=put&account=acct\+%26\+co&password=p%40ss\+word&serial=CV-TEST-0001$' "$file"
  assert_file_match '^header User-Agent Corvalin Traffic Accounting$' "$file"
  assert_file_match '^header Accept text/html,text/plain$' "$file"
  assert_file_match '^header Connection close$' "$file"
  assert_file_match '^field traffic traffic.txt text/plain$' "$file"
  # yyyymmddhhnnss, the URL-encoded names, gross and net bytes.
  if grep '^line ' "$file" | grep -Evq '^line [0-9]{14} (LAN|Paris\+Office) (LAN|Paris\+Office) [0-9]+ [0-9]+$'; then
    it_fail "request $n has a malformed line: $(cat "$file")"
  fi
}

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
    parsed_request "$out" "$n" "$parsed.$n"
  done
  assert_eq 2 "$(grep -c '^line ' "$parsed.0")" "lines of the refused upload"
  assert_eq 4 "$(grep -c '^line ' "$parsed.1")" "lines of the upload after the refusal"
  assert_eq 2 "$(grep -c '^line ' "$parsed.2")" "lines of the next upload"
  # The refused minute goes out again, unchanged, before the next one.
  assert_eq "$(grep '^line ' "$parsed.0")" "$(grep '^line ' "$parsed.1" | head -2)" "the kept entries"
  assert_file_match '^line [0-9]{14} LAN Paris\+Office 1541 1501$' "$parsed.1"
  assert_file_match '^line [0-9]{14} Paris\+Office LAN 640 600$' "$parsed.2"
}

case_https_with_a_test_ca_and_hostile_servers() {
  it_run hostile -- bash "$HOSTILE" "$SERVER" "$IT_SOURCE_DIR/tests/integration/hostilehttp.py" "$REPORT"
  local out run
  out=$(cat "$(it_out hostile)")
  assert_eq 0 "$REPLY" "uploader runs failed: $out $(tail -5 "$(it_err hostile)")"
  assert_match $'https log 6 Committed 2 traffic accounting entries to server\nhttps minute 0 backlog 0\n' "$out"
  assert_match 'https-kept 0\.request' "$out" "the request the HTTPS server kept"
  # Refused certificates: nothing is sent, the backlog stays.
  [[ $out != *other-kept* ]] || it_fail "the server with another name's certificate got a request: $out"
  assert_match 'untrusted log 1 Unable to submit .*, the following error occured: SSL negotiation failed' "$out"
  assert_match 'wrongname log 1 Unable to submit .*, the following error occured: SSL negotiation failed' "$out"
  assert_match 'silent log 1 Unable to submit .*, the following error occured: Unable to talk to remote server' "$out"
  assert_match 'huge log 1 Unable to submit .*, the following error occured: Unable to talk to remote server' "$out"
  assert_match 'loop log 1 Unable to submit .*, webserver reported the following error: 302 Found' "$out"
  for run in untrusted wrongname silent huge loop; do
    assert_match "$run minute 0 backlog 2"$'\n' "$out" "the backlog after the $run server"
  done
  # A 200 without a length takes the upload; the body it never ends is not read.
  assert_match 'endless log 6 Committed 2 traffic accounting entries' "$out"
  # Bounded: each run within the uploader's own limits (a 50 s head, a 16 MiB body) and far
  # below the 2 GiB the huge server offers.
  for run in https untrusted wrongname silent huge loop endless; do
    local seconds rss
    seconds=$(sed -n "s/^$run seconds //p" <<<"$out")
    rss=$(sed -n "s/^$run maxrss //p" <<<"$out")
    [[ -n $seconds && -n $rss ]] || it_fail "run $run printed no bounds: $out"
    ((seconds <= 60)) || it_fail "run $run took $seconds s"
    ((rss < 131072)) || it_fail "run $run grew to $rss KB"
  done
  ! grep -q 'p@ss\|p%40ss' <(grep ' log ' <<<"$out") || it_fail "the password reached the log: $out"
}

case_nginx_keeps_the_bodies_over_http_and_https() {
  it_run nginx -- bash "$NGINX" "$CHECK" "$REPORT"
  local out parsed=$IT_TMP/nginx logs n
  out=$(cat "$(it_out nginx)")
  assert_eq 0 "$REPLY" "nginx runs failed: $out $(tail -5 "$(it_err nginx)")"
  # The 500 keeps the minute's two entries, the next 200 takes all four.
  assert_match $'http minute 0 backlog 2\n' "$out"
  assert_match $'http minute 1 backlog 0\n' "$out"
  assert_match $'http minute 2 backlog 0\n' "$out"
  assert_match 'http log 1 Unable to submit traffic accounting data to server with URL http://127\.0\.0\.1:8080/report\.php\?act=put&account=acct\+%26\+co&password=XXXXXXXX&serial=CV-TEST-0001, webserver reported the following error: 500 Internal Server Error' "$out"
  assert_match 'http log 6 Committed 4 traffic accounting entries to server' "$out"
  assert_match 'http log 6 Committed 2 traffic accounting entries to server' "$out"
  assert_match 'http log 4 Traffic accounting reports go to a plain http:// URL: the reporting server.s password travels in clear' "$out"
  assert_match $'https log 6 Committed 2 traffic accounting entries to server\nhttps minute 0 backlog 0\n' "$out"
  [[ $out != *"https log 4 Traffic accounting reports go to a plain"* ]] || it_fail "the https URL was warned of: $out"
  # Every log line: the password only ever as XXXXXXXX.
  logs=$(grep -E '^https? log ' <<<"$out")
  [[ $logs != *p%40ss* && $logs != *"p@ss"* ]] || it_fail "the password reached the log: $logs"

  local answers=(500 200 200 200) lines=(2 4 2 2)
  for n in 0 1 2 3; do
    parsed_request "$out" "$n" "$parsed.$n"
    assert_file_match "^answer ${answers[n]}\$" "$parsed.$n" "nginx's answer to request $n"
    assert_eq "${lines[n]}" "$(grep -c '^line ' "$parsed.$n")" "lines of request $n"
  done
  # The refused minute goes out again, unchanged, before the next one.
  assert_eq "$(grep '^line ' "$parsed.0")" "$(grep '^line ' "$parsed.1" | head -2)" "the kept entries"
  assert_file_match '^line [0-9]{14} LAN Paris\+Office 1541 1501$' "$parsed.1"
  assert_file_match '^line [0-9]{14} Paris\+Office LAN 640 600$' "$parsed.2"
}

it_cases case_a_500_keeps_the_backlog_and_a_200_clears_it case_https_with_a_test_ca_and_hostile_servers \
  case_nginx_keeps_the_bodies_over_http_and_https
