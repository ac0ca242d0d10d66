#!/usr/bin/env bash
# The plain HTML tool windows of the running daemon over HTTPS ("configtools"): curl -N
# reads the streaming pages (401 without a session, 404 for an unknown name, the frame and
# form, real ping and traceroute lines against a LAN host with exactly the arguments asked
# for, the port views, a backup downloaded and restored unchanged, a wrong password refused,
# an offline package installed through the firmware window: unsigned refused unless ticked,
# unpacked, local-update's "downloaded" starting install-update, no upload left behind, one
# just over 256 MiB refused; the connectivity diagnostics' form and a run whose sides fail,
# the traffic statistics window and its stylesheet); a
# table of hostile hosts starts nothing and comes back escaped; the
# log watcher shows a line the test makes the daemon log, escaped; a window that stops
# reading stays bounded (its page ends with the drop notice) while a reading window gets
# every line. Then headless chromium opens the ping window linked from the LAN object page,
# the download, diagnostics, backup, firmware and traffic statistics windows and the log
# watcher (screenshots kept in the build folder's artifacts/).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in ping traceroute python3 curl; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns tools)
LAN=$(it_netns toolhost)
STATE=$(it_state web)
PROGRAMS=$STATE/programs.log
PASSWORD=tools-$RANDOM$RANDOM
LOGGING=ROUTERLOGGINGSETTINGS
ARTIFACTS=$IT_BUILD_DIR/artifacts
ADDR=
SESSION=

it_lan_port "$NS" "$LAN" "$STATE"
ip -n "$LAN" addr add 10.68.0.2/24 dev eth0
ip -n "$LAN" route replace default via 10.68.0.1
cat >"$STATE/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <LANSETTINGS><IPADDRESS>10.68.0.1/24</IPADDRESS></LANSETTINGS>
$(it_admin_rights "$PASSWORD")
</CONFIGURATION>
XML

it_program_wrappers "$STATE" ping traceroute
# The checkout's web root (the stylesheets the windows name).
mkdir -p "$STATE/opt/corvalin/webspace"
cp -rf "$IT_SOURCE_DIR/webspace/." "$STATE/opt/corvalin/webspace/"

in_ns() {
  ip netns exec "$NS" "$@"
}

fetch() {
  in_ns curl -sS -k -D - --max-time 60 "$@"
}

# A tool page: tool name, object, then further query text.
tool() {
  fetch -N "https://$ADDR/exec?module=configtools&sessionid=$SESSION&tool=$1&sourceobject=$2${3:+&$3}"
}

start_daemon() {
  it_start_wrapped_daemon web "$NS" "$LAN"
  ADDR=$REPLY
  local out
  out=$(fetch -d module=config -d action=login -d nick=root --data-urlencode "pass=$PASSWORD" \
    "https://$ADDR/exec")
  SESSION=$(sed -n 's/^Set-Cookie: sessionid=\([^;]*\);.*/\1/p' <<<"$out" | tr -d '\r')
  [[ -n $SESSION ]] || it_fail "the login set no session cookie: $out"
}

# Makes the daemon log COUNT lines at once: one post with the session's form token and
# COUNT values the web server refuses (each is logged).
log_lines() {
  local count=$1 prefix=${2:-} page token body i
  page=$(fetch "https://$ADDR/exec?module=config&sessionid=$SESSION&inspect=$LOGGING.ROUTERNAME")
  token=$(grep -o 'name="token" value="[0-9a-f]*"' <<<"$page" | head -1 | sed 's/.*value="\([^"]*\)"/\1/')
  [[ -n $token ]] || it_fail "no form token: $page"
  body="module=config&sessionid=$SESSION&inspect=$LOGGING&update=true&token=$token"
  for ((i = 1; i <= count; i++)); do
    body+="&flood$prefix$i=%3C"
  done
  printf '%s' "$body" >"$IT_TMP/flood.txt"
  fetch --data-binary "@$IT_TMP/flood.txt" "https://$ADDR/exec" >/dev/null
}

# Waits until FILE holds COUNT of the flood's lines.
wait_flood_lines() {
  local file=$1 count=$2 end=$((SECONDS + 60))
  until (($(grep -c 'Value for flood[b0-9]* refused' "$file") >= count)); do
    ((SECONDS < end)) || it_fail "$(grep -c 'Value for flood[b0-9]* refused' "$file") of $count lines in $file"
    it_sleep 0.2
  done
}

case_curl_reads_the_streaming_pages() {
  start_daemon
  local out
  out=$(fetch -N "https://$ADDR/exec?module=configtools&tool=ping&sourceobject=LANSETTINGS")
  assert_match 'HTTP/1.1 401' "$out" "no session"
  assert_match 'You are unauthorized to use this tool due to your Session ID being invalid or outdated' "$out" \
    "the 401 text"
  out=$(tool Ping LANSETTINGS)
  assert_match 'HTTP/1.1 404' "$out" "a name in another letter case"
  assert_match 'No such tool' "$out" "the 404 text"
  out=$(tool logwatcher LANSETTINGS)
  assert_match 'HTTP/1.1 404' "$out" "a tool the object does not offer"

  # The first opening: the frame and the form, nothing run.
  out=$(tool ping LANSETTINGS)
  assert_match 'HTTP/1.1 200' "$out" "the ping page's status"
  assert_match 'Connection: close' "$out" "the streamed page closes the connection"
  assert_match '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN"' "$out" "the document type"
  assert_match '<h1>ICMP Ping through LAN</h1>' "$out" "the heading"
  assert_match "name=\"sessionid\" value=\"$SESSION\"" "$out" "the form's session"
  [[ $out != *Result* ]] || it_fail "the first opening ran something: $out"

  out=$(tool ping LANSETTINGS "host=10.68.0.2&pingcount=2&databytes=2000")
  assert_match $'<h2>Result</h2>\r\n<pre>\r\nPING 10\\.68\\.0\\.2 ' "$out" "ping's first line"
  assert_match '2 packets transmitted, 2 received' "$out" "ping's summary"
  assert_match $'</pre>\r\n</body>\r\n</html>' "$out" "the page's end"
  assert_eq "ping -I $ADDR -c 2 -s 1500 -- 10.68.0.2" "$(tail -n 1 "$PROGRAMS")" "ping's arguments"
  out=$(tool traceroute LANSETTINGS "host=10.68.0.2&useicmp=1&numerical=1")
  assert_match '10\.68\.0\.2' "$out" "traceroute's hop"
  assert_eq "traceroute -s $ADDR -I -n -- 10.68.0.2" "$(tail -n 1 "$PROGRAMS")" "traceroute's arguments"
  it_no_programs_left "$NS" ping traceroute

  out=$(tool interfaceinfo LANSETTINGS)
  assert_match '<h1>Ethernet Info for LAN Interface</h1>' "$out" "the port's heading"
  assert_match 'inet 10\.68\.0\.1  netmask 255\.255\.255\.0' "$out" "the LAN address"
  out=$(tool arptable LANSETTINGS)
  assert_match $'<h1>ARP table for LAN Interface</h1>' "$out" "the ARP heading"
  assert_match $'10\\.68\\.0\\.2 +[0-9a-f:]{17}' "$out" "the LAN host's entry"

  # The diagnostics window: its form; a URL that may not be fetched; a run whose two sides
  # fail at once (nothing listens on the LAN host's port, and this box has no eth1).
  out=$(tool connectivitydiagnostics "$LOGGING")
  assert_match '<h1>Connectivity Diagnostics tool</h1>' "$out" "the diagnostics heading"
  assert_match '<input type="hidden" name="start" value="1">' "$out" "the diagnostics form"
  out=$(tool connectivitydiagnostics "$LOGGING" "start=1&method=url&url=ftp://10.68.0.2/x")
  assert_match 'Error while trying to download: Invalid URL' "$out" "an ftp URL"
  out=$(tool connectivitydiagnostics "$LOGGING" "start=1&method=url&url=http://10.68.0.2:9/x")
  assert_match '\| LAN: Trying to download 1MB from http://10\.68\.0\.2:9/x\.\.\.' "$out" "the LAN side"
  assert_match $'Testing WAN interface performance\\.\\.\\.\r\n' "$out" "the WAN side"
  assert_match '\| \[ERROR\] Error while trying to download: Unable to bind to IP/interface' "$out" \
    "the WAN side's bind failure"
  assert_match $'End of test\\.\r\n<script type="text/javascript">doscroll\\(\\);</script></pre>\r\n</body>' \
    "$out" "the report's end"

  # The traffic statistics window and the stylesheet its bars need.
  out=$(tool trafficstats TRAFFICACCOUNTING)
  assert_match '<h1>Traffic statistics</h1>' "$out" "the traffic statistics heading"
  assert_match '<link rel="stylesheet" type="text/css" href="/admin/trafficbars.css">' "$out" \
    "the bars' stylesheet"
  assert_match '<input type=submit value="Refresh">' "$out" "the refresh button"
  out=$(fetch "https://$ADDR/admin/trafficbars.css")
  assert_match 'HTTP/1.1 200' "$out" "the stylesheet is served"
  assert_match '\.barR100 ' "$out" "the bars' classes"

  # A backup comes back "unchanged"; a wrong password changes nothing.
  out=$(tool backup "$LOGGING")
  assert_match '<h1>Configuration backup</h1>' "$out" "the backup form"
  out=$(tool backup "$LOGGING" "download=1&cryptpassword1=pw1&cryptpassword2=pw2")
  assert_match '<h1>Passwords do not match</h1>' "$out" "different passwords"
  fetch -o "$IT_TMP/backup.bin" \
    "https://$ADDR/exec?module=configtools&sessionid=$SESSION&tool=backup&sourceobject=$LOGGING&download=1&cryptpassword1=pw&cryptpassword2=pw" \
    >"$IT_TMP/backup.head"
  assert_match 'filename="[^"]*_config_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}\.bin"' "$(cat "$IT_TMP/backup.head")" \
    "the backup's file name"
  local restore="https://$ADDR/exec?module=configtools&sessionid=$SESSION&tool=restore&sourceobject=$LOGGING"
  out=$(fetch -F cryptpassword=guess -F "file=@$IT_TMP/backup.bin" "$restore")
  assert_match 'Decryption error: Bad password given, unable to decrypt backup' "$out" "a wrong password"
  out=$(fetch -F cryptpassword=pw -F "file=@$IT_TMP/backup.bin" "$restore")
  assert_match '<h1>Configuration unchanged</h1>' "$out" "the running configuration uploaded"

  # The firmware window: an unsigned package is refused unless the box is ticked; then the
  # local update script's result hands over to the driver and install-update starts.
  local firmware="https://$ADDR/exec?module=configtools&sessionid=$SESSION&tool=localupdate"
  firmware+="&sourceobject=$LOGGING.FIRMWAREUPDATES"
  out=$(fetch "$firmware")
  assert_match 'Choose Firmware: <input type="file" name="file"' "$out" "the firmware form"
  # One byte over 256 MiB (a sparse file: no disk on this side) is refused in plain words,
  # and what the daemon had stored of it is gone.
  truncate -s $((256 * 1048576 + 1)) "$IT_TMP/huge.bin"
  out=$(fetch -F allowunsigned=1 -F "file=@$IT_TMP/huge.bin" "$firmware" || true)
  rm -f "$IT_TMP/huge.bin"
  assert_match 'HTTP/1.1 413' "$out" "an upload over 256 MiB"
  assert_match 'The request body is larger than this request allows' "$out" "the refusal's text"
  [[ -z $(find "$STATE" -name 'Helmboard_Uploaded_File_*') ]] ||
    it_fail "an upload was left: $(find "$STATE" -name 'Helmboard_Uploaded_File_*')"
  printf 'new image\n' >"$IT_TMP/image.img"
  python3 "$IT_SOURCE_DIR/tests/integration/updatepackage.py" "$IT_TMP/fw.bin" \
    --file "image.img=$IT_TMP/image.img" --version 4.4.0 --min-version 0 >/dev/null
  out=$(fetch -F "file=@$IT_TMP/fw.bin" "$firmware")
  assert_match '<h1>Update file is not signed\.' "$out" "an unsigned package"
  printf '#!/bin/sh\necho downloaded >/tmp/update.status\n' >"$STATE/hooks/local-update"
  chmod 755 "$STATE/hooks/local-update"
  out=$(fetch -F allowunsigned=1 -F "file=@$IT_TMP/fw.bin" "$firmware")
  assert_match 'The firmware was successfully verified and will be installed now' "$out" "the hand-over"
  grep -qx '/usr/local/bin/install-update' "$STATE/commands.log" ||
    it_fail "install-update was not started: $(tail -n 3 "$STATE/commands.log")"
  assert_eq "new image" "$(cat "$STATE/tmp/localupdate/image.img")" "the unpacked file"
  [[ -z $(find "$STATE/tmp" -maxdepth 1 -name 'Helmboard_Uploaded_File_*') ]] ||
    it_fail "an upload was left: $(ls "$STATE/tmp")"

  # Hostile hosts: nothing runs; what comes back is escaped (a value with markup is
  # taken out by the web server before any tool sees it).
  local before host
  before=$(wc -l <"$PROGRAMS")
  for host in '%3Breboot' 'a%20b' '-f' '--help' '%24(reboot)' '%60id%60' 'x%7Cid' 'a%0Ab' \
    '%22%20onmouseover%3D%22alert(1)' '%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E'; do
    out=$(tool ping LANSETTINGS "host=$host")
    [[ $out != *'<pre>'* && $out != *'<script'* && $out != *'" onmouseover'* ]] ||
      it_fail "host $host: $out"
    out=$(tool traceroute LANSETTINGS "host=$host")
    [[ $out != *'<pre>'* && $out != *'<script'* && $out != *'" onmouseover'* ]] ||
      it_fail "host $host: $out"
  done
  out=$(tool ping LANSETTINGS 'host=%22%20onmouseover%3D%22alert(1)')
  assert_match 'value="&quot; onmouseover=&quot;alert\(1\)"' "$out" "the echoed host, escaped"
  assert_eq "$before" "$(wc -l <"$PROGRAMS")" "programs run for hostile hosts: $(tail -n 3 "$PROGRAMS")"
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

case_log_watchers_follow_the_log_and_a_stalled_one_stays_bounded() {
  start_daemon
  # The daemon gives its namespace's sockets buffers of up to 16 MiB; small ones make a
  # window that stops reading fill them after a few hundred lines rather than 90,000.
  in_ns sysctl -qw net.ipv4.tcp_wmem="4096 16384 65536"
  local url="/exec?module=configtools&sessionid=$SESSION&tool=logwatcher&sourceobject=$LOGGING"
  in_ns curl -sS -k -N --max-time 120 "https://$ADDR$url" >"$IT_TMP/watch.html" 2>&1 &
  local curl_pid=$!
  it_wait_line "$IT_TMP/watch.html" 'scrollTop=document' "" 30
  # A failed login under a user name with HTML characters: its line is escaped.
  fetch -d module=config -d action=login --data-urlencode 'nick=x"&y' -d pass=wrong "https://$ADDR/exec" >/dev/null
  it_wait_line "$IT_TMP/watch.html" '\[x&quot;&amp;y@' "" 30
  [[ $(cat "$IT_TMP/watch.html") != *'[x"&y@'* ]] || it_fail "a log line went out unescaped"
  assert_match '<h1>Realtime logfile viewer</h1>' "$(cat "$IT_TMP/watch.html")" "the heading"

  # A window that stops reading while 3,000 lines are logged at once.
  it_start stalled --netns "$NS" -- python3 "$IT_SOURCE_DIR/tests/integration/logwatch_client.py" "$ADDR" \
    "$url" /run/sandbox/go
  it_wait_output stalled '^ready$' 30
  # 3,000 lines in bursts of 500 (a burst beyond a window's 1,000 queued lines may overflow
  # a reading window too, before its thread wakes): the reading window gets every line
  # while the other is stalled.
  local burst
  for burst in 1 2 3 4 5 6; do
    log_lines 500 "b$burst"
    wait_flood_lines "$IT_TMP/watch.html" $((burst * 500))
  done
  assert_eq 3000 "$(grep -c 'Value for flood[b0-9]* refused' "$IT_TMP/watch.html")" "lines in the reading window"
  : >"$(it_state stalled)/go"
  it_wait_exit stalled 90
  local report
  report=$(cat "$(it_out stalled)")
  assert_match $'\ndropped' "$report" "the stalled window's drop notice: $report"
  local refused
  refused=$(sed -n 's/^refused //p' <<<"$report")
  ((refused < 3000)) || it_fail "the stalled window got every line: $report"
  it_wait_output web 'A log watcher window did not keep up with the log and was closed' 30
  kill "$curl_pid" 2>/dev/null || true
  wait "$curl_pid" 2>/dev/null || true
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

# Chromium opens the ping window as the LAN object page links it, with a host, and the log
# watcher, where a line the test logs appears.
case_chromium_opens_the_ping_window_and_the_log_watcher() {
  it_chromium || return 0
  local chromium=$REPLY
  start_daemon
  mkdir -p "$IT_TMP/home" "$IT_TMP/profile" "$ARTIFACTS"
  it_device_spki "$NS" "$ADDR"
  local spki=$REPLY
  browse() {
    in_ns env HOME="$IT_TMP/home" timeout 90 "$chromium" --headless=new --no-sandbox --disable-gpu \
      --no-first-run --disable-extensions --disable-background-networking --disable-sync \
      --user-data-dir="$IT_TMP/profile" --ignore-certificate-errors-spki-list="$spki" \
      --window-size=790,580 "$@" 2>>"$IT_TMP/chromium.err"
  }
  local page link dom url
  page=$(fetch "https://$ADDR/exec?module=config&sessionid=$SESSION&inspect=LANSETTINGS")
  link=$(grep -o 'href="/exec?module=configtools[^"]*tool=ping[^"]*"' <<<"$page" | head -1 |
    sed 's/^href="//; s/"$//; s/&amp;/\&/g')
  [[ -n $link ]] || it_fail "the LAN page links no ping window: $page"
  dom=$(browse --virtual-time-budget=15000 --dump-dom "https://$ADDR$link&host=10.68.0.2&pingcount=2") ||
    it_fail "chromium failed: $(tail -5 "$IT_TMP/chromium.err")"
  assert_match 'ICMP Ping through LAN' "$dom" "the ping window's heading in the DOM"
  assert_match '2 packets transmitted, 2 received' "$dom" "ping's summary in the DOM"
  browse --virtual-time-budget=15000 --screenshot="$ARTIFACTS/htmltools_ping.png" \
    "https://$ADDR$link&host=10.68.0.2&pingcount=2" >/dev/null || true
  [[ -s $ARTIFACTS/htmltools_ping.png ]] || it_fail "no screenshot of the ping window"

  # The other windows render: their heading in the DOM; a screenshot of the two newest.
  local name query heading
  while IFS='|' read -r name query heading; do
    url="https://$ADDR/exec?module=configtools&sessionid=$SESSION&tool=$name&$query"
    dom=$(browse --virtual-time-budget=5000 --dump-dom "$url") ||
      it_fail "chromium failed on $name: $(tail -5 "$IT_TMP/chromium.err")"
    assert_match "$heading" "$dom" "the $name window's heading in the DOM"
    [[ $name == connectivitydiagnostics || $name == trafficstats ]] || continue
    browse --virtual-time-budget=5000 --screenshot="$ARTIFACTS/htmltools_$name.png" "$url" >/dev/null || true
    [[ -s $ARTIFACTS/htmltools_$name.png ]] || it_fail "no screenshot of the $name window"
  done <<WINDOWS
downloadtest|sourceobject=LANSETTINGS|<h1>Download test through LAN</h1>
connectivitydiagnostics|sourceobject=$LOGGING&start=1&method=url&url=http://10.68.0.2:9/x|End of test\.
backup|sourceobject=$LOGGING|<h1>Configuration backup</h1>
localupdate|sourceobject=$LOGGING.FIRMWAREUPDATES|Choose Firmware
trafficstats|sourceobject=TRAFFICACCOUNTING|<h1>Traffic statistics</h1>
WINDOWS

  # The log watcher never ends its page: chromium stops loading after --timeout and
  # shows what came; the test logs its line once the window is open.
  url="https://$ADDR/exec?module=configtools&sessionid=$SESSION&tool=logwatcher&sourceobject=$LOGGING"
  (browse --timeout=12000 --dump-dom "$url" >"$IT_TMP/watch.dom") &
  local browser=$!
  local end=$((SECONDS + 30))
  until in_ns ss -Htn state established "( sport = :443 )" | grep -q .; do
    ((SECONDS < end)) || it_fail "chromium never connected"
    it_sleep 0.1
  done
  it_sleep 2
  fetch -d module=config -d action=login -d nick=chromium-marker -d pass=wrong "https://$ADDR/exec" >/dev/null
  wait "$browser" || it_fail "chromium failed: $(tail -5 "$IT_TMP/chromium.err")"
  dom=$(cat "$IT_TMP/watch.dom")
  assert_match 'Realtime logfile viewer' "$dom" "the log watcher's heading in the DOM"
  assert_match '\[chromium-marker@' "$dom" "the test's line in the log watcher"
  # Headless chromium paints no screenshot of a page that never finishes loading (nor of
  # one that scrolls itself): the window's DOM as it stood is rendered without its scripts.
  python3 -c 'import re, sys; print(re.sub(r"<script.*?</script>", "", sys.stdin.read(), flags=re.S))' \
    <"$IT_TMP/watch.dom" >"$ARTIFACTS/htmltools_logwatcher.html"
  browse --virtual-time-budget=3000 --screenshot="$ARTIFACTS/htmltools_logwatcher.png" \
    "file://$ARTIFACTS/htmltools_logwatcher.html" >/dev/null || true
  (($(stat -c %s "$ARTIFACTS/htmltools_logwatcher.png" 2>/dev/null || echo 0) > 10000)) ||
    it_fail "no screenshot of the log watcher's lines"
  it_stop web
  assert_eq 0 "$REPLY" "the daemon's exit status"
}

it_cases case_curl_reads_the_streaming_pages case_log_watchers_follow_the_log_and_a_stalled_one_stays_bounded \
  case_chromium_opens_the_ping_window_and_the_log_watcher
