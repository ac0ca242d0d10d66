#!/usr/bin/env bash
# The capture tool's pcap download beside tcpdump in the same run: the daemon in a
# sandbox, a host in a namespace of its own on the LAN port, and a bounded UDP flood
# (iperf3, 64-byte datagrams at RATE packets/s for SECONDS, 100000 and 10 by default)
# from the appliance's tunnel address through the routing core to the host. Three runs:
# the flood alone (the routing core's forwarding baseline), the flood while the browser's
# capture tool downloads the LAN's traffic as pcap (ajaxclient.py; the flood leaves from the LAN
# address, so the appliance's own traffic is kept) and tcpdump -w records
# the host's end of the same veth, and the flood while only tcpdump records. Per run: the
# packets the flood sent and the host received, and the packets in each file.
# Needs root, a built tree and scripts/setup's packages.
# Usage: bench/capturetool.sh [RATE [SECONDS]]
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"

RATE=${1:-100000}
SECONDS_PER_RUN=${2:-10}
DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in iperf3 tcpdump jq python3; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
CLIENT=$IT_SOURCE_DIR/tests/integration/ajaxclient.py
NS=$(it_netns capb)
LAN=$(it_netns capbhost)
it_lan_host "$NS" "$LAN" "$(it_state capb)" 10.70.0
it_start_web_daemon capb "$NS"
ADDR=$REPLY
it_wait_lan_answer "$LAN" 10.70.0.1
PASSWORD=$(it_read capb etc/corvalin-rootpassword)

# One flood; its datagrams sent and received in FLOOD ("sent received").
flood() {
  it_start server --netns "$LAN" -- iperf3 -s -1 -p 5201
  local up=$((SECONDS + 10))
  until ip netns exec "$LAN" ss -ltn | grep -q ':5201 '; do
    ((SECONDS < up)) || it_fail "iperf3 server not listening"
    it_sleep 0.1
  done
  it_run flood --netns "$NS" -- iperf3 -c 10.70.0.2 -p 5201 -B "$ADDR" -u -l 64 \
    -b $((RATE * 64 * 8)) -t "$SECONDS_PER_RUN" --json
  it_try_wait server 20 || it_fail "iperf3 server did not end"
  FLOOD=$(jq -r '"\(.end.sum.packets) \(.end.sum.packets - .end.sum.lost_packets)"' "$(it_out flood)")
}

# Packets in a pcap file.
records() {
  tcpdump -n -r "$1" 2>/dev/null | wc -l
}

row() {
  printf '%-22s sent %9s  received %9s  capture tool %9s  tcpdump %9s\n' "$@"
}

echo "rate $RATE packets/s for $SECONDS_PER_RUN s, load: $(cut -d' ' -f1-3 /proc/loadavg)"
flood
read -r sent received <<<"$FLOOD"
row "flood alone" "$sent" "$received" - -

# The capture tool and tcpdump at once on the same traffic.
it_start dump --netns "$LAN" -- tcpdump -Z root -i eth0 -n -w /run/sandbox/tcpdump.pcap udp and port 5201
it_sleep 1
it_start tool --netns "$NS" -- python3 "$CLIENT" "$ADDR" root "$PASSWORD" capture LANSETTINGS 1 \
  $((SECONDS_PER_RUN + 4)) /run/sandbox/tool.pcap 10.70.0.0/24 0
it_sleep 2
flood
read -r sent received <<<"$FLOOD"
it_try_wait tool 60 || it_fail "the capture client did not end"
it_signal dump INT
it_try_wait dump 10 || it_fail "tcpdump did not end"
grep -q 'OK$' "$(it_out tool)" || it_fail "the capture client: $(tail -5 "$(it_out tool)") $(tail -5 "$(it_err tool)")"
row "tool + tcpdump" "$sent" "$received" "$(records "$(it_state tool)/tool.pcap")" "$(records "$(it_state dump)/tcpdump.pcap")"
grep 'Capture of LAN Interface ended' "$(it_out capb)" | tail -n 1

it_start dump2 --netns "$LAN" -- tcpdump -Z root -i eth0 -n -w /run/sandbox/tcpdump.pcap udp and port 5201
it_sleep 1
flood
read -r sent received <<<"$FLOOD"
it_signal dump2 INT
it_try_wait dump2 10 || it_fail "tcpdump did not end"
row "tcpdump alone" "$sent" "$received" - "$(records "$(it_state dump2)/tcpdump.pcap")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
it_stop capb
