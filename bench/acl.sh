#!/usr/bin/env bash
# New TCP connections per second to the web administration's HTTP port from an allowed LAN
# address, with 100 rules in the way, once checked by the daemon's access lists and once by
# the same rules as an nft table, in one run and against the same daemon:
#   - "daemon": the HTTP lists hold 100 deny entries for other networks (none matches the
#     client, so every one is checked) before the allow entry "Anyone from everywhere";
#     a source in the first rule's network is checked to be refused before each run;
#   - "nft": the daemon's lists hold the allow entry only, and the LAN host's veth has an
#     nft output chain with the same 100 drop rules before its accept.
# Each connection is one request (wrk with "Connection: close"), so the first packet of every
# connection is checked. The runs alternate ROUNDS times (nft, daemon, nft, daemon, ...).
# Needs root, a built daemon and scripts/setup's packages (wrk, nftables).
#
#   bench/acl.sh [SECONDS] [ROUNDS]     defaults 10 and 2
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"

SECONDS_PER_RUN=${1:-10}
ROUNDS=${2:-2}
DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
for tool in wrk nft; do
  command -v "$tool" >/dev/null || it_fail "$tool missing: run scripts/setup"
done
NS=$(it_netns node)
LAN=$(it_netns lan)
STATE=$(it_state node)
it_lan_host "$NS" "$LAN" "$STATE" 10.68.0
RULES=100
LIST=ROUTERSERVICES.HELMBOARD.HTTPACLS

it_start node --netns "$NS" -- "$DAEMON" /DEBUG
it_wait_output node '\] Running services$'
it_wait_output node 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
it_tun0_ipv4 "$NS"
TUN0=$REPLY
it_wait_lan_answer "$LAN" 10.68.0.1
# A source inside the first rule's network: refused in both runs, proof the rules are in force.
PROBE=10.100.0.5
ip -n "$LAN" addr add "$PROBE/32" dev eth0
refused() {
  [[ $(ip netns exec "$LAN" curl -s -o /dev/null -w '%{http_code}' --connect-timeout 2 --interface "$PROBE" \
    "http://$TUN0/" 2>/dev/null || true) == 000 ]] || it_fail "$PROBE was let through ($1)"
}

# daemon_rules on|off: the 100 deny entries in the daemon's list, or none.
daemon_rules() {
  local lines=() i
  if [[ $1 == on ]]; then
    for ((i = 0; i < RULES; i++)); do
      lines+=("EXECUTE $LIST.DENYACL.ADDITEM r$i" "SET $LIST.DENYACL.R$i.NETWORK 10.$((100 + i / 250)).$((i % 250)).0/24")
    done
  else
    for ((i = 0; i < RULES; i++)); do lines+=("EXECUTE $LIST.DENYACL.DELETEITEM r$i"); done
  fi
  it_cli node "$NS" "${lines[@]}" "SET ROUTERSERVICES.HELMBOARD.APPLYSETTINGS True"
}

# nft_rules on|off: the same rules as an nft table on the LAN host's side of the veth.
nft_rules() {
  if [[ $1 == off ]]; then
    ip netns exec "$LAN" nft delete table inet acl
    return
  fi
  {
    echo "table inet acl {"
    echo "  chain out {"
    echo "    type filter hook output priority 0; policy accept;"
    local i
    for ((i = 0; i < RULES; i++)); do
      echo "    ip daddr $TUN0 tcp dport 80 ip saddr 10.$((100 + i / 250)).$((i % 250)).0/24 drop"
    done
    echo "    ip daddr $TUN0 tcp dport 80 accept"
    echo "  }"
    echo "}"
  } >"$IT_TMP/acl.nft"
  ip netns exec "$LAN" nft -f "$IT_TMP/acl.nft"
}

# run LABEL: wrk from the LAN host, one request per connection; prints LABEL connections/s.
run() {
  local out
  out=$(ip netns exec "$LAN" wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -H 'Connection: close' "http://$TUN0/" 2>&1)
  grep -q 'Requests/sec' <<<"$out" || it_fail "wrk: $out"
  printf '%-7s %10s connections/s  %s\n' "$1" "$(awk '/Requests\/sec/ { print $2 }' <<<"$out")" \
    "$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ' ' || true)"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; $RULES rules, ${SECONDS_PER_RUN} s per run"
for ((round = 0; round < ROUNDS; round++)); do
  nft_rules on
  refused nft
  run nft
  nft_rules off
  daemon_rules on
  refused daemon
  run daemon
  daemon_rules off
done
it_stop node
