#!/usr/bin/env bash
# The live statistics stream of a node in the two-site topology, read the way
# monitoring programs read it: `curl -N` on the node's "interfacestats"
# module over HTTPS. "list" names the tunnel; "data" first replays what is
# known of the tunnel (each channel's status as "N id name" then "I id
# value"), then a channel switched off through the command line reaches the
# open stream as a new value. Wrong credentials get 403 and no stream; the
# password never reaches the log. At the daemons' stop every scheduled job ends
# before the services go.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/twosite.sh"

[[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
[[ -x $IT_BUILD_DIR/tools/corvalin-delayline ]] || it_fail "build corvalin-delayline first"
command -v curl >/dev/null || it_fail "curl missing: run scripts/setup"

TS_BUILD=$IT_BUILD_DIR
ts_init "$IT_TMP/twosite"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
STREAM_PID=

statsstream_test_exit() {
  local status=$?
  if [[ -n $STREAM_PID ]]; then
    kill "$STREAM_PID" 2>/dev/null || true
    wait "$STREAM_PID" 2>/dev/null || true
  fi
  ts_down
  (exit "$status")
  it_cleanup
}
trap statsstream_test_exit EXIT

PASSWORD=""
ADDR=""

node_cli() {
  ts_netns node python3 "$CLIENT" "USER root" "PASSWORD $PASSWORD" "$@" "EXIT" 2>&1
}

# The stream's lines end in CR LF.
# The id the stream gave the name ending in "$1" (a channel's key).
id_of() {
  awk -v suffix="$1" '{ sub(/\r$/, "") } $1 == "N" && index($3, suffix) && substr($3, length($3) - length(suffix) + 1) == suffix { print $2; exit }' "$2"
}

# The last value the stream sent for id $1 (a tunnel's own value or one of
# its channels').
last_value() {
  awk -v id="$1" '{ sub(/\r$/, "") } ($1 == "V" || $1 == "I") && $2 == id { $1 = ""; $2 = ""; sub(/^  /, ""); v = $0 } END { print v }' "$2"
}

# jobs_end_before_services LOG: the scheduled jobs of a daemon's run (the five the
# appliance always has among them) all ended in its stop, after "Shutting down services"
# (the tunnels' supervision goes with the tunnel listener, before the tunnels are
# disconnected, so nothing reconnects them) and by "Stopped scheduled Tasks", and the
# first service went only after.
jobs_end_before_services() {
  local log=$1 job verdict
  for job in "main thread heartbeat" "firmware update worker" "tunnel statistics feed" \
    "tunnel supervision" "VPN client supervision"; do
    grep -qF "Started scheduled job: $job" "$log" || it_fail "$log: the $job never started"
  done
  verdict=$(awk '
    /Started scheduled job: / { sub(/.*Started scheduled job: /, ""); running[$0] = 1; next }
    /Ended scheduled job: / {
      sub(/.*Ended scheduled job: /, "")
      if (!stopping || stopped) { print "ended outside the stop: " $0; exit }
      delete running[$0]; next }
    /Shutting down services$/ { stopping = 1; next }
    /Stopped scheduled Tasks$/ {
      if (!stopping) { print "stopped before the stop began"; exit }
      for (job in running) { print "still running at the end of the stop: " job; exit }
      stopped = 1; next }
    /Freeing ACL processor$/ { if (!stopped) { print "a service went before the jobs ended"; exit } freed = 1 }
    END { if (!freed && !stopped) print "no orderly stop" }' "$log")
  [[ -z $verdict ]] || it_fail "$log: $verdict"
  assert_file_match 'Freeing ACL processor$' "$log"
}

case_stream_replays_then_follows_the_channels() {
  ts_up || it_fail "topology set-up failed"
  ts_start_daemons || it_fail "daemons did not start"
  ts_wait_connected || it_fail "channels not connected"
  PASSWORD=$(cat "$TS_DIR/node/etc/corvalin-rootpassword")
  [[ -n $PASSWORD ]] || it_fail "no initial root password"
  ADDR=$(ts_netns node ip -4 -o addr show dev tun0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  [[ -n $ADDR ]] || it_fail "the node has no tun0 address"
  ts_wait_listening node "$IT_TIMEOUT" 443 || it_fail "nothing listens on the node's port 443"

  local base="https://$ADDR/exec?module=interfacestats&username=root" out
  out=$(ts_netns node curl -sS -k --max-time 10 -G "$base&action=list&type=tunnels" --data-urlencode "password=$PASSWORD")
  grep -qxF "$TS_TUNNEL" <<<"$out" || it_fail "the tunnel is not in the list: $out"

  out=$(ts_netns node curl -sS -k -D - -o /dev/null --max-time 10 -G "$base&action=data&group=$TS_TUNNEL" \
    --data-urlencode "password=wrong")
  assert_match '^HTTP/1.1 403' "$out" "a wrong password"

  # The stream stays open; its lines go to a file as they come.
  ts_netns node curl -sS -k -N --max-time 300 -G "$base&action=data&group=$TS_TUNNEL" \
    --data-urlencode "password=$PASSWORD" >"$IT_TMP/stream" 2>"$IT_TMP/stream.err" &
  STREAM_PID=$!

  # The replay: each channel's status, named once, with its value.
  local link id end2=$((SECONDS + IT_TIMEOUT))
  for link in link1 link2 link3; do
    until id=$(id_of "$link.Status" "$IT_TMP/stream") && [[ -n $id ]] &&
      [[ $(last_value "$id" "$IT_TMP/stream") == Connected ]]; do
      ((SECONDS < end2)) || it_fail "no Connected status of $link in the stream: $(head -c 2000 "$IT_TMP/stream")"
      kill -0 "$STREAM_PID" 2>/dev/null || it_fail "the stream ended: $(cat "$IT_TMP/stream.err")"
      it_sleep 0.2
    done
  done
  assert_eq 1 "$(tr -d '\r' <"$IT_TMP/stream" | grep -c '^N .*\.link1\.Status$')" "link1's status named once"

  # A change while the stream is open arrives on it.
  id=$(id_of "link1.Status" "$IT_TMP/stream")
  out=$(node_cli "SET TUNNELLIST.$TS_TUNNEL.TUNNELCHANNELLIST.LINK1.ENABLED False")
  assert_match 'Property value set' "$out" "switching link1 off"
  until [[ $(last_value "$id" "$IT_TMP/stream") == Disconnected ]]; do
    ((SECONDS < end2 + IT_TIMEOUT)) || it_fail "link1's new status never reached the stream: $(tail -c 2000 "$IT_TMP/stream")"
    kill -0 "$STREAM_PID" 2>/dev/null || it_fail "the stream ended: $(cat "$IT_TMP/stream.err")"
    it_sleep 0.2
  done
  # Still one name per id: the new value came under the id already given.
  assert_eq 1 "$(tr -d '\r' <"$IT_TMP/stream" | grep -c '^N .*\.link1\.Status$')" "link1's status named once"

  kill "$STREAM_PID" 2>/dev/null || true
  wait "$STREAM_PID" 2>/dev/null || true
  STREAM_PID=
  assert_file_match "Got Monitor connection for object $TS_TUNNEL" "$TS_DIR/node.out"
  if grep -qF -- "$PASSWORD" "$TS_DIR/node.out"; then
    it_fail "the password is in the node's log"
  fi

  # Both daemons' orderly stop: every scheduled job ends before the services go.
  ts_stop node hub 20
  jobs_end_before_services "$TS_DIR/node.out"
  jobs_end_before_services "$TS_DIR/hub.out"
}

it_cases case_stream_replays_then_follows_the_channels
