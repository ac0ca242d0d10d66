#!/usr/bin/env bash
# VPN clients against a hub daemon: corvalin-vpnclient in a network namespace of its own
# logs in over a veth pair to the hub's VPN client accounts. A wrong password, a missing
# and a wrong client certificate are refused; the account's certificate logs in and gets
# its address and DNS server; a handshake that ends before data mode gives its address
# back; a client in data mode holds the pool's only address, so the next client is refused
# until it goes. A client with a tun device carries ping and iperf3 both ways to a host on
# the hub's LAN, and the QoS templates copied to the clients put a flow on a VoIP port into
# the VoIP class. The host's links stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
CLIENT=$IT_BUILD_DIR/tools/corvalin-vpnclient
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"
[[ -x $CLIENT ]] || it_fail "build $CLIENT first"

HUB_NS=$(it_netns hub)
CLIENT_NS=$(it_netns client)
HUB_IP=10.78.0.1
CLIENT_IP=10.78.0.2

# Certificates of two laptops and the password files, in a folder the client sandboxes see.
CERTS=$IT_TMP/certs
make_certificates() {
  local dir=$CERTS name
  mkdir -p "$dir"
  for name in carol other; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$name.laptop" \
      -keyout "$dir/$name.key" -out "$dir/$name.pem" 2>/dev/null
  done
  printf 'alice-secret\n' >"$dir/alice.password"
  printf 'bob-secret\n' >"$dir/bob.password"
  printf 'carol-secret\n' >"$dir/carol.password"
  printf 'not-the-secret\n' >"$dir/wrong.password"
  CAROL_FINGERPRINT=$("$CLIENT" --print-fingerprint "$dir/carol.pem")
  [[ $CAROL_FINGERPRINT =~ ^[0-9a-f]{40}$ ]] || it_fail "no fingerprint: $CAROL_FINGERPRINT"
}

account() {
  printf '        <OBJECT__%s><USERNAME>%s</USERNAME><PASSWORD>%s</PASSWORD><ENABLED>True</ENABLED>%s</OBJECT__%s>\n' \
    "$1" "$2" "$3" "$4" "$1"
}

prepare_hub() {
  local s
  s=$(it_state hub)
  mkdir -p "$s/etc"
  echo 01-10020-11-00001 >"$s/etc/corvalin-serial"
  echo key-of-hub >"$s/etc/corvalin-authkey"
  cat >"$s/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <WANSETTINGS><IPADDRESS>$HUB_IP</IPADDRESS><NETMASK>255.255.255.0</NETMASK></WANSETTINGS>
  <VPNCLIENTSETTINGS>
    <IPPOOL>10.99.0.0/30</IPPOOL>
    <ACCOUNTS>
$(account 0 alice alice-secret "")
$(account 1 bob bob-secret "")
$(account 2 carol carol-secret "<REMOTEFINGERPRINT>$CAROL_FINGERPRINT</REMOTEFINGERPRINT>")
    </ACCOUNTS>
    <CLIENTROUTING><PRIMARYDNS>192.0.2.53</PRIMARYDNS></CLIENTROUTING>
  </VPNCLIENTSETTINGS>
</CONFIGURATION>
XML
  it_install_daemon hub
}

# Runs the client in its namespace: client NAME ACCOUNT PASSWORD-FILE [options]; status in
# REPLY, output in $(it_out NAME).
client() {
  local name=$1 account=$2 password=$3
  shift 3
  it_run "$name" --netns "$CLIENT_NS" --bind "$CERTS" -- "$CLIENT" --hub "$HUB_IP" \
    --account "$account" --password-file "$CERTS/$password.password" "$@"
}

case_clients_log_in_and_share_the_pool() {
  local host certs=$CERTS
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_link_pair "$HUB_NS" "$HUB_IP" "$CLIENT_NS" "$CLIENT_IP"
  make_certificates
  prepare_hub
  it_start hub --netns "$HUB_NS" -- "$REPLY" /DEBUG
  it_wait_output hub 'Init done, System ready for requests\.$'

  client wrongpassword alice wrong --no-data
  assert_eq 2 "$REPLY"
  assert_file_match '^refused: AUTHENTICATE: -ERROR Wrong password$' "$(it_out wrongpassword)"

  client nocertificate carol carol --no-data
  assert_eq 2 "$REPLY"
  assert_file_match '^refused: CLIENT: -ERROR Client certificate refused$' "$(it_out nocertificate)"
  client othercertificate carol carol --no-data --cert "$certs/other.pem" --key "$certs/other.key"
  assert_eq 2 "$REPLY"
  assert_file_match '^refused: CLIENT: -ERROR Client certificate refused$' "$(it_out othercertificate)"
  assert_file_match 'The VPN Client account carol requires a client certificate, but the client presented none\.' \
    "$(it_out hub)"
  assert_file_match 'The VPN Client account carol was refused: the client certificate.s fingerprint [0-9a-f]{40} differs' \
    "$(it_out hub)"

  # The right certificate: the address, then back to the pool as the handshake stops early.
  client carol carol carol --no-data --cert "$certs/carol.pem" --key "$certs/carol.key"
  assert_eq 0 "$REPLY"
  assert_file_match '^address 10\.99\.0\.2/30$' "$(it_out carol)"
  assert_file_match '^dns 192\.0\.2\.53$' "$(it_out carol)"
  it_wait_output hub 'Returning IP address 10\.99\.0\.2/30 of VPN Client carol as its handshake did not finish' 10

  # alice holds the only address in data mode; bob finds none until she goes.
  it_start alice --netns "$CLIENT_NS" --bind "$CERTS" -- "$CLIENT" --hub "$HUB_IP" \
    --account alice --password-file "$certs/alice.password" --hold 60
  it_wait_output alice '^connected$' 30
  assert_file_match '^address 10\.99\.0\.2/30$' "$(it_out alice)"
  it_wait_output hub 'Assigned IP address 10\.99\.0\.2/30 to VPN Client alice' 10
  # Past its ping test, so that the address is held by a connected client.
  it_wait_output hub '\[alice\] \[laptop\] Status changed to Connected$' 30
  client bob bob bob --no-data
  assert_eq 2 "$REPLY"
  assert_file_match '^refused: CLIENTASSIGNIP: -ERROR No IPs available to assign$' "$(it_out bob)"
  it_stop alice

  local tries
  for tries in $(seq 1 30); do
    client bob bob bob --no-data
    [[ $REPLY == 2 ]] || break
    sleep 1
  done
  assert_eq 0 "$REPLY"
  assert_file_match '^address 10\.99\.0\.2/30$' "$(it_out bob)"

  local secret
  for secret in alice-secret bob-secret carol-secret not-the-secret; do
    ! grep -q "$secret" "$(it_out hub)" || it_fail "a password was logged by the hub"
  done
  it_stop hub
  assert_eq 0 "$REPLY"
  it_assert_host_unchanged "$host"
}

# One value of the configuration tree through the command line of sandbox NAME in
# namespace NS: hub_show NAME NS PATH.
hub_show() {
  it_cli "$1" "$2" "SHOW $3"
  awk 'found { print; exit } /Showing value/ { found = 1 }' <<<"$CLI_OUT"
}

# A segmented group of VPN clients for the hub's configuration: segmented_group NAME POOL
# ROUTE ACCOUNTS-XML [EXTRA-XML]. EXTRA-XML goes into the group's object as it stands: a
# test that puts the group into a VLAN passes the group's segmentation there
# (<TUNNELSEGMENTATIONID>, naming a VLAN of the hub's VLAN settings).
segmented_group() {
  printf '      <OBJECT__0><NAME>%s</NAME><IPPOOL>%s</IPPOOL><ACCOUNTS>\n%s\n      </ACCOUNTS>' "$1" "$2" "$4"
  printf '<CLIENTROUTING><ROUTES><LINE INDEX="0">%s</LINE></ROUTES></CLIENTROUTING>%s</OBJECT__0>\n' "$3" "${5:-}"
}

LAN_PREFIX=192.168.68

# start_lan_hub NAME CLIENT-SETTINGS-XML: the hub sandbox ${NAME}hub with a host on its LAN port
# (namespace ${NAME}lan, $LAN_PREFIX.2) and a namespace for clients on its WAN side
# (${NAME}client), the VPN client settings given; sets hub_ns, lan_ns and client_ns, which the
# caller declares local.
start_lan_hub() {
  local state
  hub_ns=$(it_netns "$1hub")
  lan_ns=$(it_netns "$1lan")
  client_ns=$(it_netns "$1client")
  state=$(it_state "$1hub")
  it_lan_host "$hub_ns" "$lan_ns" "$state" "$LAN_PREFIX"
  ip netns add "$client_ns"
  it_veth "$hub_ns" "$HUB_IP" "$client_ns" "$CLIENT_IP"
  [[ -d $CERTS ]] || make_certificates
  echo 01-10020-11-00001 >"$state/etc/corvalin-serial"
  echo key-of-hub >"$state/etc/corvalin-authkey"
  cat >"$state/etc/config-ng.xml" <<XML
<CONFIGURATION>
  <LANSETTINGS><IPADDRESS>$LAN_PREFIX.1/24</IPADDRESS></LANSETTINGS>
  <WANSETTINGS><IPADDRESS>$HUB_IP</IPADDRESS><NETMASK>255.255.255.0</NETMASK></WANSETTINGS>
  <VPNCLIENTSETTINGS>
$2
  </VPNCLIENTSETTINGS>
</CONFIGURATION>
XML
  it_install_daemon "$1hub"
  it_start "$1hub" --netns "$hub_ns" -- "$REPLY" /DEBUG
  it_wait_output "$1hub" 'Init done, System ready for requests\.$'
  it_wait_lan_answer "$lan_ns" "$LAN_PREFIX.1"
}

# A client reaches the hub's LAN host through its tun device over the route the hub pushes.
case_a_client_carries_traffic_to_the_hubs_lan() {
  local hub_ns lan_ns client_ns
  start_lan_hub t "$(
    cat <<XML
    <IPPOOL>10.99.0.0/29</IPPOOL>
    <ACCOUNTS>
$(account 0 alice alice-secret "")
    </ACCOUNTS>
    <CLIENTROUTING><ROUTES><LINE INDEX="0">$LAN_PREFIX.0/24</LINE></ROUTES></CLIENTROUTING>
    <SEGMENTEDVPNCLIENTS>
$(segmented_group sales 10.98.0.0/29 10.98.50.0/24 "$(account 0 dave dave-secret "")")
    </SEGMENTEDVPNCLIENTS>
XML
  )"

  it_start talice --netns "$client_ns" --bind "$CERTS" -- "$CLIENT" --hub "$HUB_IP" \
    --account alice --password-file "$CERTS/alice.password" --hold 120 --tun vpn0
  it_wait_output talice '^connected$' 30
  assert_file_match "^route $LAN_PREFIX\\.0/24$" "$(it_out talice)"
  local address
  address=$(sed -n 's|^address \(.*\)/.*|\1|p' "$(it_out talice)")
  [[ $address == 10.99.0.* ]] || it_fail "no address from the pool: $address"
  it_wait_output thub '\[alice\] \[laptop\] Status changed to Connected$' 30

  # A client of the segmented group gets the group's pool and routes, not the main list's.
  printf 'dave-secret\n' >"$CERTS/dave.password"
  it_run tdave --netns "$client_ns" --bind "$CERTS" -- "$CLIENT" --hub "$HUB_IP" --account dave \
    --password-file "$CERTS/dave.password" --no-data
  assert_eq 0 "$REPLY" "dave's login: $(cat "$(it_out tdave)")"
  assert_file_match '^address 10\.98\.0\.2/29$' "$(it_out tdave)"
  assert_file_match '^route 10\.98\.50\.0/24$' "$(it_out tdave)"
  ! grep -q "^route $LAN_PREFIX" "$(it_out tdave)" || it_fail "dave got the main list's route"

  # ping both ways: the client to the LAN host, the LAN host to the client's address.
  local tries
  for tries in $(seq 1 20); do
    ip netns exec "$client_ns" ping -c 1 -W 1 "$LAN_PREFIX.2" >/dev/null 2>&1 && break
    ((tries < 20)) || it_fail "the client gets no answer from the LAN host"
  done
  ip netns exec "$client_ns" ping -c 5 -i 0.2 -W 2 "$LAN_PREFIX.2" >"$IT_TMP/ping-up.txt" ||
    it_fail "ping from the client: $(cat "$IT_TMP/ping-up.txt")"
  ip netns exec "$lan_ns" ping -c 5 -i 0.2 -W 2 "$address" >"$IT_TMP/ping-down.txt" ||
    it_fail "ping from the LAN host: $(cat "$IT_TMP/ping-down.txt")"

  # iperf3 both ways between the client and the LAN host, one single-test server per
  # direction (a server still ending its first test may ignore SIGTERM).
  local way bytes port=5201
  for way in "" -R; do
    it_start "tiperf$port" --netns "$lan_ns" -- iperf3 -s -1 -p "$port"
    it_wait_listening "$lan_ns" "$port" "tiperf$port"
    ip netns exec "$client_ns" timeout 60 iperf3 -J -t 3 -c "$LAN_PREFIX.2" -p "$port" $way \
      >"$IT_TMP/iperf$way.json" || it_fail "iperf3 ${way:-upload}: $(head -c 600 "$IT_TMP/iperf$way.json")"
    bytes=$(python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bytes"]))' \
      <"$IT_TMP/iperf$way.json")
    ((bytes > 0)) || it_fail "iperf3 ${way:-upload} carried nothing"
    it_log "iperf3 ${way:-upload} through the client: $bytes bytes in 3 s"
    it_wait_exit "tiperf$port"
    port=$((port + 1))
  done

  # The QoS templates copied to the clients' settings classify the client's traffic: a UDP
  # flow on Webex's port lands in the VoIP class, whose new flows are logged.
  local voip=VPNCLIENTSETTINGS.TRAFFICCLASSES.OBJECT__7
  it_cli thub "$hub_ns" "SET VPNCLIENTSETTINGS.COPYQOSTEMPLATETOSETTINGS True" "SET $voip.LOGNEWCONNECTIONS True"
  assert_eq "VoIP and Videoconferencing" "$(hub_show thub "$hub_ns" "$voip.NAME")"
  it_start tiperfvoip --netns "$lan_ns" -- iperf3 -s -1 -p 9000
  it_wait_listening "$lan_ns" 9000 tiperfvoip
  ip netns exec "$client_ns" timeout 60 iperf3 -u -b 2M -t 2 -R -c "$LAN_PREFIX.2" -p 9000 \
    >"$IT_TMP/iperf-voip.txt" || it_fail "iperf3 on the VoIP port: $(head -c 600 "$IT_TMP/iperf-voip.txt")"
  it_wait_exit tiperfvoip
  it_wait_output thub '\[VPN\] \[alice\] New QoS flow: .* Class VoIP and Videoconferencing ' 10

  it_stop talice
  assert_file_match '^ended: stopped$' "$(it_out talice)"
  local sent received
  sent=$(sed -n 's/^sent \([0-9]*\) packets.*/\1/p' "$(it_out talice)")
  received=$(sed -n 's/^received \([0-9]*\) packets.*/\1/p' "$(it_out talice)")
  ((sent > 10 && received > 10)) || it_fail "the client counted $sent packets sent, $received received"
  # The account's traffic counter on the hub: what the client sent came in, what it
  # received went out (give or take the hub's own few bytes of control traffic).
  local counter=VPNCLIENTSETTINGS.ACCOUNTS.alice.TRAFFICCOUNTER incoming outgoing
  incoming=$(hub_show thub "$hub_ns" "$counter.INCOMINGBYTES")
  outgoing=$(hub_show thub "$hub_ns" "$counter.OUTGOINGBYTES")
  [[ $incoming =~ ^[0-9]+$ && $outgoing =~ ^[0-9]+$ ]] || it_fail "the account's counter is unreadable: $CLI_OUT"
  local sent_bytes received_bytes
  sent_bytes=$(sed -n 's/^sent [0-9]* packets \([0-9]*\) bytes/\1/p' "$(it_out talice)")
  received_bytes=$(sed -n 's/^received [0-9]* packets \([0-9]*\) bytes/\1/p' "$(it_out talice)")
  it_log "the account counted $incoming bytes in, $outgoing out; the client sent $sent_bytes, received $received_bytes"
  ((incoming <= sent_bytes + sent_bytes / 100 && incoming >= sent_bytes * 9 / 10)) ||
    it_fail "the account counted $incoming bytes in, the client sent $sent_bytes"
  ((outgoing >= received_bytes)) || it_fail "the account counted $outgoing bytes out, the client received $received_bytes"
  [[ $(hub_show thub "$hub_ns" "$counter.INCOMINGPACKETS") =~ ^[1-9][0-9]*$ ]] || it_fail "no packets counted: $CLI_OUT"
  it_stop thub
  assert_eq 0 "$REPLY"
}

# A host in VLAN 5 on the hub's LAN (tagged frames from vlanhost.py: this kernel has no 802.1Q
# devices) reaches a client of the segmented group in VLAN 5; a host of the same network in
# VLAN 7, where the hub has no address, does not.
case_a_segmented_client_reaches_its_vlan() {
  local hub_ns lan_ns client_ns
  start_lan_hub v "$(
    cat <<XML
    <IPPOOL>10.99.0.0/29</IPPOOL>
    <SEGMENTEDVPNCLIENTS>
$(segmented_group sales 10.98.0.0/29 10.98.50.0/24 "$(account 0 dave dave-secret "")" \
      "<TUNNELSEGMENTATIONID>5</TUNNELSEGMENTATIONID>")
    </SEGMENTEDVPNCLIENTS>
XML
  )"
  printf 'dave-secret\n' >"$CERTS/dave.password"
  it_cli vhub "$hub_ns" "EXECUTE ROUTING.VLANS.ADDITEM 5" "EXECUTE ROUTING.VLANS.ADDITEM 7" \
    "EXECUTE LANSETTINGS.LANALIASES.ADDITEM v5" "SET LANSETTINGS.LANALIASES.V5.IPADDRESS 10.98.50.1/24" \
    "SET LANSETTINGS.LANALIASES.V5.VLANID 5" "SET LANSETTINGS.APPLYSETTINGS True"

  it_start vdave --netns "$client_ns" --bind "$CERTS" -- "$CLIENT" --hub "$HUB_IP" \
    --account dave --password-file "$CERTS/dave.password" --hold 120 --tun vpn0
  it_wait_output vdave '^connected$' 30
  assert_file_match '^address 10\.98\.0\.2/29$' "$(it_out vdave)"
  it_wait_output vhub '\[dave\] Segmentation ID 5$' 30
  it_wait_output vhub '\[dave\] \[laptop\] Status changed to Connected$' 30

  # The VLAN 5 host's ping reaches the client and the reply comes back tagged. (The client
  # cannot start a conversation with it yet: the hub finds no host in a VLAN by ARP without
  # the VLAN's device.)
  local vlan_out tries
  for tries in $(seq 1 20); do
    vlan_out=$(ip netns exec "$lan_ns" python3 "$IT_SOURCE_DIR/tests/integration/vlanhost.py" --wait 3 eth0 5 \
      10.98.50.2/24 10.98.50.1 ping 10.98.0.2) || it_fail "vlanhost.py failed: $vlan_out"
    [[ $vlan_out == *reply ]] && break
    ((tries < 20)) || it_fail "the VLAN 5 host gets no answer from the client: $vlan_out"
  done
  vlan_out=$(ip netns exec "$lan_ns" python3 "$IT_SOURCE_DIR/tests/integration/vlanhost.py" --wait 3 eth0 7 \
    10.98.50.2/24 10.98.50.1 ping 10.98.0.2) || it_fail "vlanhost.py failed: $vlan_out"
  assert_match 'silent$' "$vlan_out" "a host in VLAN 7"
  it_stop vdave
  it_stop vhub
  assert_eq 0 "$REPLY"
}

it_cases case_clients_log_in_and_share_the_pool case_a_client_carries_traffic_to_the_hubs_lan \
  case_a_segmented_client_reaches_its_vlan
