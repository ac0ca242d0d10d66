#!/usr/bin/env bash
# The traffic accounting of a node in the two-site topology under real
# traffic: iperf3 from the hub's LAN host to the node's for 90 s, then every
# figure the node shows of it against iperf3's byte count and against each
# other: the tunnel's traffic counter in the configuration tree, the pair
# samples the node reports each minute to nginx on the hub's LAN host
# (through the tunnel), the SNMP interface octets of the tunnel, the LAN
# port's counter against `ip -s link`, and the tunnel's channel bandwidth in
# the live statistics stream read with `curl -N`.
#
# 90 s of traffic: the samples are whole minutes, so the transfer spans at
# least one minute tick with traffic on both sides of it, and the sum of the
# samples is checked across ticks, not only within one minute. The test then
# waits for the first report of a minute after the transfer (at most a minute
# more), so it runs about three and a half minutes; it runs alone, as the
# other two-site tests do.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/twosite.sh"
source "$(dirname "${BASH_SOURCE[0]}")/reportnginx.sh"

[[ -x $IT_BUILD_DIR/corvalind ]] || it_fail "build $IT_BUILD_DIR/corvalind first"
[[ -x $IT_BUILD_DIR/tools/corvalin-delayline ]] || it_fail "build corvalin-delayline first"
for tool in snmpget iperf3 nginx curl jq; do
  command -v "$tool" >/dev/null || it_fail "$tool missing (scripts/setup installs it)"
done

TS_BUILD=$IT_BUILD_DIR
# The LAN port's kernel counters are checked against the packets the tunnel
# brought, frame for packet: a run of TCP segments joined into one frame
# would be one frame to the kernel, with one set of headers.
export TS_LAN_TSO=off
ts_init "$IT_TMP/twosite"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
COMMUNITY=it-community-$$
REPORT_PASSWORD="acct-secret-$$"
WEB=$IT_TMP/web
SECONDS_OF_TRAFFIC=${ACCOUNTING_TEST_SECONDS:-90}
PIDS=()
PASSWORD=""
AGENT=""

accounting_test_exit() {
  local status=$?
  ts_kill_wait "${PIDS[@]}"
  ts_down
  (exit "$status")
  it_cleanup
}
trap accounting_test_exit EXIT

node_cli() {
  CLI_OUT=$(ts_netns node python3 "$CLIENT" "USER root" "PASSWORD $PASSWORD" "$@" "EXIT" 2>&1)
}

# One value of the node's configuration tree.
node_show() {
  node_cli "SHOW $1"
  awk 'found { print; exit } /Showing value/ { found = 1 }' <<<"$CLI_OUT"
}

# The agent's value of OID (it refreshes its rows at most once a second).
snmp_value() {
  ts_netns node snmpget -On -Oqv -t 2 -r 2 -v2c -c "$COMMUNITY" "$AGENT" "$1" 2>&1
}

# The node's LAN port as the kernel counts it: "tx_bytes tx_packets".
node_lan_tx() {
  ts_netns node ip -j -s link show dev eth0 | jq -r '.[0].stats64.tx | "\(.bytes) \(.packets)"'
}

# "in_bytes in_packets out_bytes out_packets" of the tunnel's counter.
tunnel_counter() {
  local c=TUNNELLIST.$TS_TUNNEL.TRAFFICCOUNTER
  echo "$(node_show $c.INCOMINGBYTES) $(node_show $c.INCOMINGPACKETS) $(node_show $c.OUTGOINGBYTES)" \
    "$(node_show $c.OUTGOINGPACKETS)"
}

numbers() {
  local v
  for v in "$@"; do
    [[ $v =~ ^[0-9]+$ ]] || return 1
  done
}

case_counters_samples_and_stream_agree_with_iperf() {
  ts_up || it_fail "topology set-up failed"
  ts_start_daemons || it_fail "daemons did not start"
  ts_wait_connected || it_fail "channels not connected"
  PASSWORD=$(cat "$TS_DIR/node/etc/corvalin-rootpassword")
  AGENT=$(ts_netns node ip -4 -o addr show dev tun0 | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
  [[ -n $PASSWORD && -n $AGENT ]] || it_fail "no root password or tun0 address of the node"

  # The reporting server on the hub's LAN host, reached through the tunnel.
  report_nginx_conf "$WEB" 192.168.20.2 8080
  # nginx hands each request to its own answering block on the host's
  # address, which goes through the namespace's loopback.
  ts_netns lanh ip link set lo up
  ts_netns lanh nginx -c "$WEB/nginx.conf" -g 'daemon off;' >"$WEB/nginx.out" 2>&1 &
  PIDS+=($!)
  ts_wait_listening lanh "$IT_TIMEOUT" 8080 8081 || it_fail "nginx did not start: $(cat "$WEB/error.log")"

  node_cli "SET ROUTERSERVICES.SNMP.COMMUNITY $COMMUNITY" "SET ROUTERSERVICES.SNMP.ENABLED True" \
    "SET ROUTERSERVICES.SNMP.APPLYSETTINGS True" \
    "SET TRAFFICACCOUNTING.REPORTINGSERVERURL http://192.168.20.2:8080/report.php" \
    "SET TRAFFICACCOUNTING.REPORTINGSERVERUSERNAME site-node" \
    "SET TRAFFICACCOUNTING.REPORTINGSERVERPASSWORD $REPORT_PASSWORD" \
    "SET TRAFFICACCOUNTING.COMMITINTERVAL 1" "SET TRAFFICACCOUNTING.SERVERREPORTINGENABLED True"
  assert_match 'Property value set' "$CLI_OUT"
  assert_eq True "$(node_show TRAFFICACCOUNTING.SERVERREPORTINGENABLED)" "reporting switched on"
  assert_file_match 'Traffic accounting reports go to a plain http:// URL' "$TS_DIR/node.out"
  local end=$((SECONDS + IT_TIMEOUT)) out
  until out=$(snmp_value 1.3.6.1.2.1.31.1.1.1.6.1000) && [[ $out =~ ^[0-9]+$ ]]; do
    ((SECONDS < end)) || it_fail "the agent does not answer: $out"
    it_sleep 0.5
  done

  # The stream at level 3 (the tunnel's totals are detail values), each
  # line stamped with the time it arrived.
  ts_netns node curl -sS -k -N --max-time 400 -G \
    "https://$AGENT/exec?module=interfacestats&username=root&action=data&group=$TS_TUNNEL&version=3" \
    --data-urlencode "password=$PASSWORD" 2>"$IT_TMP/stream.err" |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "${line%$'\r'}"; done >"$IT_TMP/stream" &
  PIDS+=($!)
  local total_from="$TS_TUNNEL.Current+Total+Channel+Bandwidth+from+WAN+%28KBit%2Fs%29"
  end=$((SECONDS + IT_TIMEOUT))
  until grep -qF " N " "$IT_TMP/stream" && grep -q " $total_from\$" "$IT_TMP/stream"; do
    ((SECONDS < end)) || it_fail "no tunnel total in the stream: $(head -c 2000 "$IT_TMP/stream") $(cat "$IT_TMP/stream.err")"
    it_sleep 0.2
  done

  local tun_before lan_before kernel_before snmp_in_before snmp_out_before
  tun_before=$(tunnel_counter)
  lan_before=$(node_show LANSETTINGS.TRAFFICCOUNTER.OUTGOINGBYTES)
  kernel_before=$(node_lan_tx)
  snmp_in_before=$(snmp_value 1.3.6.1.2.1.31.1.1.1.6.1000)
  snmp_out_before=$(snmp_value 1.3.6.1.2.1.31.1.1.1.10.1000)

  ts_netns lanh iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  PIDS+=($!)
  ts_wait_listening lanh "$IT_TIMEOUT" 5201 || it_fail "iperf3 server did not start"
  local started=$EPOCHREALTIME
  ts_netns lann iperf3 -c 192.168.20.2 -p 5201 -R -t "$SECONDS_OF_TRAFFIC" -J >"$IT_TMP/iperf.json" 2>&1 ||
    it_fail "iperf3 through the tunnel failed: $(head -c 600 "$IT_TMP/iperf.json")"
  local ended=$EPOCHREALTIME

  local tun_after lan_after kernel_after snmp_in_after snmp_out_after
  tun_after=$(tunnel_counter)
  lan_after=$(node_show LANSETTINGS.TRAFFICCOUNTER.OUTGOINGBYTES)
  kernel_after=$(node_lan_tx)
  local taken
  taken=$(date +%Y%m%d%H%M%S)
  it_sleep 1.1 # the agent's refresh
  snmp_in_after=$(snmp_value 1.3.6.1.2.1.31.1.1.1.6.1000)
  snmp_out_after=$(snmp_value 1.3.6.1.2.1.31.1.1.1.10.1000)

  local moved sent
  moved=$(jq -r '.end.sum_received.bytes | floor' "$IT_TMP/iperf.json")
  sent=$(jq -r '(.end.sum_sent.bytes | floor) + (.end.sum_sent.retransmits // 0) * 1500' "$IT_TMP/iperf.json")
  numbers "$moved" "$sent" && ((moved > 10000000)) || it_fail "iperf3 moved only '$moved' bytes"

  local in0 inp0 out0 outp0 in1 inp1 out1 outp1
  read -r in0 inp0 out0 outp0 <<<"$tun_before"
  read -r in1 inp1 out1 outp1 <<<"$tun_after"
  numbers $in0 $inp0 $out0 $outp0 $in1 $inp1 $out1 $outp1 || it_fail "tunnel counters unreadable: $tun_before / $tun_after"
  local counted=$((in1 - in0)) packets=$((inp1 - inp0))
  it_log "iperf3 received $moved, sent $sent; the tunnel counted $counted in $packets packets"
  # The counter sees whole IP packets: at least what the client received, at
  # most what the server wrote with TCP/IP headers (52 of 1500 bytes at this
  # MSS, under 4 %), iperf3's control connection and the report uploads'
  # answers to the node itself.
  ((counted >= moved && counted <= sent + sent / 25 + 100000)) ||
    it_fail "the tunnel counted $counted bytes in; iperf3 received $moved and sent $sent"

  # SNMP: the tunnel's octets are its counter's, read at the agent's refresh
  # a second later (only control messages, net 0 bytes, flow meanwhile).
  numbers "$snmp_in_before" "$snmp_in_after" "$snmp_out_before" "$snmp_out_after" ||
    it_fail "SNMP octets unreadable: $snmp_in_before $snmp_in_after $snmp_out_before $snmp_out_after"
  local snmp_in=$((snmp_in_after - snmp_in_before)) snmp_out=$((snmp_out_after - snmp_out_before))
  it_log "SNMP: in $snmp_in, out $snmp_out; the tunnel's counter: out $((out1 - out0))"
  ((snmp_in_after >= in1 && snmp_in_after - in1 < 20000)) ||
    it_fail "ifHCInOctets.1000 $snmp_in_after, the tunnel's counter $in1"
  ((snmp_out_after >= out1 && snmp_out_after - out1 < 20000)) ||
    it_fail "ifHCOutOctets.1000 $snmp_out_after, the tunnel's counter $out1"
  ((snmp_in >= moved && snmp_in <= sent + sent / 25 + 120000)) ||
    it_fail "ifHCInOctets.1000 grew by $snmp_in; iperf3 received $moved and sent $sent"

  # The LAN port: the raw counter is the kernel's, and the kernel counts each
  # packet the tunnel handed it with its 14-byte Ethernet header.
  local ktx0 ktxp0 ktx1 ktxp1
  read -r ktx0 ktxp0 <<<"$kernel_before"
  read -r ktx1 ktxp1 <<<"$kernel_after"
  numbers "$lan_before" "$lan_after" "$ktx0" "$ktx1" || it_fail "LAN counters unreadable"
  local kernel=$((ktx1 - ktx0)) shown=$((lan_after - lan_before))
  it_log "eth0: ip -s link $kernel bytes in $((ktxp1 - ktxp0)) packets, the counter $shown"
  ((shown - kernel < 20000 && kernel - shown < 20000)) || it_fail "eth0: the counter grew by $shown, ip -s link by $kernel"

  # The pair samples: wait for a report whose minute began after the
  # counters were read, so the samples cover the whole transfer.
  local requests=$IT_TMP/requests count n last=""
  end=$((SECONDS + 90 + IT_TIMEOUT))
  while :; do
    rm -rf "$requests"
    count=$(report_nginx_requests "$WEB" "$requests")
    last=$(cat "$requests"/*.request 2>/dev/null | grep -aoE '^[0-9]{14} ' | sort | tail -n 1)
    [[ -n $last && ${last% } > $taken ]] && break
    ((SECONDS < end)) || it_fail "no report of a minute after $taken: $count requests, last entry '$last'"
    it_sleep 1
  done
  local samples=$IT_TMP/samples
  : >"$samples"
  for ((n = 0; n < count; n++)); do
    python3 "$IT_SOURCE_DIR/tests/integration/reportcheck.py" "$requests/$n.request" >"$requests/$n.parsed" ||
      it_fail "request $n is no multipart report: $(cat "$requests/$n.parsed")"
    assert_eq 200 "$(cat "$requests/$n.status")" "nginx's answer to request $n"
    # URL-encoded: every byte but letters and digits as %XX.
    assert_file_match "^target /report\\.php\\?act=put&account=site%2Dnode&password=${REPORT_PASSWORD//-/%2D}&serial=01-10020-00-20002\$" \
      "$requests/$n.parsed"
    sed -n 's/^line //p' "$requests/$n.parsed" >>"$samples"
  done
  # time source destination gross net: five fields on every line.
  ! awk 'NF != 5' "$samples" | grep -q . || it_fail "a report line without five fields: $(cat "$samples")"
  local pair_gross pair_net back_gross back_net
  read -r pair_gross pair_net <<<"$(awk -v s="$TS_TUNNEL" '$2 == s && $3 == "LAN" { g += $4; n += $5 } END { print g + 0, n + 0 }' "$samples")"
  read -r back_gross back_net <<<"$(awk -v s="$TS_TUNNEL" '$2 == "LAN" && $3 == s { g += $4; n += $5 } END { print g + 0, n + 0 }' "$samples")"
  it_log "pair $TS_TUNNEL>LAN gross $pair_gross net $pair_net; LAN>$TS_TUNNEL gross $back_gross net $back_net"
  # Everything the tunnel brought in went to the LAN but the uploads' answers
  # to the node itself (a few hundred bytes each, one upload a minute).
  ((counted - pair_net < 20000 && pair_net - counted < 20000)) ||
    it_fail "the pair samples sum to $pair_net net bytes, the tunnel counted $counted"
  # Packets the routing core hands from the tunnel to the LAN carry no tunnel
  # bytes of their own: gross is net.
  assert_eq "$pair_net" "$pair_gross" "gross and net bytes from the tunnel to the LAN"
  # The kernel: the same packets, each with its 14-byte Ethernet header.
  # (The tunnel's incoming packets also count its channels' control
  # messages, which carry no net bytes and never reach the LAN.)
  local framed=$((pair_net + 14 * (ktxp1 - ktxp0)))
  ((kernel >= framed - 20000 && kernel - framed < 20000)) ||
    it_fail "ip -s link counted $kernel bytes in $((ktxp1 - ktxp0)) packets; the samples $pair_net net bytes"
  ((packets >= ktxp1 - ktxp0)) || it_fail "the tunnel counted $packets packets in, eth0 sent $((ktxp1 - ktxp0))"
  # Towards the tunnel (iperf3's acknowledgements, the uploads) each packet
  # counts 40 bytes of tunnel overhead on top of its length: gross minus
  # net is a whole number of packets of 40 to 1500 bytes, no more than the
  # tunnel sent (its count also holds the channels' control messages).
  local acks=$((outp1 - outp0)) to_tunnel
  ((back_net > 0 && (back_gross - back_net) % 40 == 0)) ||
    it_fail "LAN>$TS_TUNNEL: gross $back_gross, net $back_net"
  local overhead_packets=$(((back_gross - back_net) / 40))
  ((overhead_packets <= acks && back_net >= 40 * overhead_packets && back_net <= 1500 * overhead_packets)) ||
    it_fail "LAN>$TS_TUNNEL: $back_net net bytes with overhead for $overhead_packets packets; the tunnel sent $acks"
  # Everything the tunnel sent, by the pairs that end in it.
  to_tunnel=$(awk -v d="$TS_TUNNEL" '$3 == d { n += $5 } END { print n + 0 }' "$samples")
  ((to_tunnel - (out1 - out0) < 20000 && (out1 - out0) - to_tunnel < 20000)) ||
    it_fail "the pairs into the tunnel sum to $to_tunnel net bytes, the tunnel counted $((out1 - out0)) out"

  # The stream: the tunnel's channel bandwidth from the WAN, added up over
  # the transfer. The channels count the payload of their tunnel packets,
  # where the TCP/IP headers travel compressed, so the sum lies between
  # iperf3's bytes and the whole packets the tunnel counted; 10 % either way
  # for a rate of 100 ms ticks that the stream samples every 100 ms.
  local id carried
  id=$(awk -v name="$total_from" '$2 == "N" && $4 == name { print $3; exit }' "$IT_TMP/stream")
  [[ -n $id ]] || it_fail "the stream never named $total_from"
  carried=$(awk -v id="$id" -v from="$started" -v to="$ended" '
    $2 == "V" && $3 == id {
      t = $1 + 0
      if (have && t > from) { a = (last > from ? last : from); b = (t < to ? t : to); if (b > a) bytes += value * 125 * (b - a) }
      last = t; value = $4 + 0; have = 1 }
    END { if (have && to > last) { a = (last > from ? last : from); bytes += value * 125 * (to - a) } printf "%d\n", bytes }' "$IT_TMP/stream")
  it_log "the stream's from-WAN bandwidth adds up to $carried bytes"
  ((carried >= moved * 9 / 10 && carried <= counted * 11 / 10)) ||
    it_fail "the stream's bandwidth adds up to $carried bytes; iperf3 received $moved, the tunnel counted $counted"

  # The report password travels only in the request URL, never in the log.
  ! grep -qF -- "$REPORT_PASSWORD" "$TS_DIR/node.out" || it_fail "the report password is in the node's log"
  assert_file_match 'Committed [0-9]+ traffic accounting entries to server' "$TS_DIR/node.out"
}

it_cases case_counters_samples_and_stream_agree_with_iperf
