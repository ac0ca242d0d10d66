#!/usr/bin/env bash
# Tunnels and channels in the daemon's configuration: a configuration with a tunnel and
# its channels is stored encrypted at the start and comes back at the next start.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"

start_daemon() {
  it_start "$1" -- "$DAEMON" -DEBUG
  it_wait_output "$1" '\] Running services$'
}

# The names carry a "!", which names may not hold: every load of the tunnel and of its
# channel says so with a critical line and goes on. That line is how the test sees
# that the objects were read, without a way to decrypt the stored file.
TUNNEL_LINE='The tunnel name branch!office contains illegal characters'
CHANNEL_LINE='The channel name lte!1 contains illegal characters'

case_tunnels_survive_a_save_and_a_restart() {
  local s
  s=$(it_state tunnels)
  mkdir -p "$s/etc"
  cat >"$s/etc/config-ng.xml" <<'XML'
<CONFIGURATION>
  <TUNNELLIST>
    <OBJECT__0>
      <TUNNELNAME>branch!office</TUNNELNAME>
      <HOSTNAME>hub.example.net</HOSTNAME>
      <PASSWORD>tunnel-file-secret</PASSWORD>
      <ENABLED>True</ENABLED>
      <MASTER>False</MASTER>
      <TUNNELCHANNELLIST>
        <OBJECT__0>
          <CHANNELNAME>lte!1</CHANNELNAME>
          <ENABLED>True</ENABLED>
          <COST>30</COST>
          <FINETUNING>
            <OPTIMALLATENCYMULTIPLIER>2,5</OPTIMALLATENCYMULTIPLIER>
          </FINETUNING>
        </OBJECT__0>
        <OBJECT__1>
          <CHANNELNAME>dsl</CHANNELNAME>
        </OBJECT__1>
      </TUNNELCHANNELLIST>
    </OBJECT__0>
  </TUNNELLIST>
</CONFIGURATION>
XML
  start_daemon tunnels
  it_stop tunnels
  assert_eq 0 "$REPLY"
  assert_file_match "$TUNNEL_LINE" "$(it_out tunnels)"
  assert_file_match "$CHANNEL_LINE" "$(it_out tunnels)"
  assert_exists "$s/etc/config-ng.bin"
  assert_absent "$s/etc/config-ng.xml" "the converted plain file stayed"
  ! grep -q 'tunnel-file-secret' "$s/etc/config-ng.bin" || it_fail "the tunnel password is stored in clear"
  ! grep -rq 'tunnel-file-secret' "$(it_out tunnels)" "$s/tmp" || it_fail "the tunnel password was logged"

  # The next start reads the tunnel and its channel from the stored file.
  start_daemon tunnels
  it_stop tunnels
  assert_eq 0 "$REPLY"
  assert_file_match "$TUNNEL_LINE" "$(it_out tunnels)"
  assert_file_match "$CHANNEL_LINE" "$(it_out tunnels)"
  ! grep -q 'tunnel-file-secret' "$(it_out tunnels)" || it_fail "the tunnel password was logged"
}

# A new device makes its certificate at the first start and keeps it, key and all, in
# the encrypted configuration; the next start presents the stored one (a hub would log
# its fingerprint again, this sandbox has no WAN port eth1, so the reuse shows by no
# second generation). Neither the key nor the certificate is in clear in the file, and
# the key never reaches the log.
case_generated_certificate_survives_a_restart() {
  local s fingerprint
  s=$(it_state cert)
  start_daemon cert
  it_stop cert
  assert_eq 0 "$REPLY"
  assert_eq 1 "$(grep -c '\] Generating VPN SSL certificate$' "$(it_out cert)")" "generations at the first start"
  fingerprint=$(sed -nE 's/.*\] Generated VPN SSL certificate has fingerprint ([0-9a-f]{40})$/\1/p' "$(it_out cert)")
  [[ -n $fingerprint ]] || it_fail "no fingerprint of the generated certificate"
  assert_in_order "$(it_out cert)" "Generated VPN SSL certificate has fingerprint $fingerprint" "Running services"
  assert_exists "$s/etc/config-ng.bin"
  ! grep -qa 'BEGIN CERTIFICATE\|PRIVATE KEY' "$s/etc/config-ng.bin" || it_fail "the certificate is stored in clear"
  ! grep -rqa 'PRIVATE KEY' "$(it_out cert)" "$s/tmp" || it_fail "the private key was logged"

  start_daemon cert
  it_stop cert
  assert_eq 0 "$REPLY"
  ! grep -q 'Generat.* VPN SSL certificate' "$(it_out cert)" || it_fail "the stored certificate was not reused"
  ! grep -q 'VPN SSL certificate/private key' "$(it_out cert)" || it_fail "the stored certificate did not load"
  ! grep -rqa 'PRIVATE KEY' "$(it_out cert)" "$s/tmp" || it_fail "the private key was logged"
}

# A tunnel's QoS classes and rules: read from a plain configuration at the first start,
# changed through the command line, and all of it back after a restart from the encrypted
# file. A class that logs every new flow warns at every load, under its tunnel's name.
# The command line shows and takes choices without their two-letter prefix.
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
QOS_NS=
QOS_CLIENTS=0
QOS_WARNING='\[VPN\] \[branch\] \[QoS Classes\] \[voice\] This QOS class has logging of all new flows enabled'

qos_start() {
  it_start qos --netns "$QOS_NS" -- "$DAEMON" /DEBUG
  it_wait_output qos '\] Running services$'
  it_wait_output qos 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
}

# Runs the command line client as root with the commands given; the replies are in QOS_OUT.
qos_cli() {
  QOS_CLIENTS=$((QOS_CLIENTS + 1))
  it_run "qosclient$QOS_CLIENTS" --netns "$QOS_NS" -- python3 "$CLIENT" "USER root" \
    "PASSWORD $(it_read qos etc/corvalin-rootpassword)" "$@" "EXIT"
  assert_eq 0 "$REPLY" "the client's status"
  QOS_OUT=$(cat "$(it_out "qosclient$QOS_CLIENTS")")
}

# SHOW of each path gives the value after it: qos_expect PATH VALUE [PATH VALUE]...
qos_expect() {
  local commands=() expected=() line rest
  while (($# > 0)); do
    commands+=("SHOW $1")
    expected+=("$2")
    shift 2
  done
  qos_cli "${commands[@]}"
  rest=$QOS_OUT
  for line in "${expected[@]}"; do
    [[ $rest == *"value"$'\n'"$line"* ]] || it_fail "value '$line' missing (in order) in: $QOS_OUT"
    rest=${rest#*"value"$'\n'"$line"}
  done
}

case_qos_classes_and_rules_survive_a_save_and_a_restart() {
  local s c=TUNNELLIST.BRANCH.TRAFFICCLASSES r=TUNNELLIST.BRANCH.TRAFFICRULES
  QOS_NS=$(it_netns qos)
  s=$(it_state qos)
  mkdir -p "$s/etc"
  cat >"$s/etc/config-ng.xml" <<'XML'
<CONFIGURATION>
  <TUNNELLIST>
    <OBJECT__0>
      <TUNNELNAME>branch</TUNNELNAME>
      <PASSWORD>tunnel-file-secret</PASSWORD>
      <TUNNELCHANNELLIST>
        <OBJECT__0><CHANNELNAME>lte1</CHANNELNAME></OBJECT__0>
      </TUNNELCHANNELLIST>
      <TRAFFICCLASSES>
        <OBJECT__0><NAME>Default</NAME></OBJECT__0>
        <OBJECT__1>
          <NAME>voice</NAME>
          <MAXBANDWIDTH>40%</MAXBANDWIDTH>
          <MINBANDWIDTH>512</MINBANDWIDTH>
          <FECLEVEL>pmSingleParity</FECLEVEL>
          <LOGNEWCONNECTIONS>True</LOGNEWCONNECTIONS>
        </OBJECT__1>
      </TRAFFICCLASSES>
      <TRAFFICRULES>
        <DEFAULTCLASS>voice</DEFAULTCLASS>
        <OBJECT__0>
          <NAME>sip</NAME>
          <IPPROTOCOLKIND>cpUDP</IPPROTOCOLKIND>
          <IPADDRESSKIND>caDestination</IPADDRESSKIND>
          <IPRANGE>192.168.7.0/24</IPRANGE>
          <TCPUDPPORTKIND>coDestination</TCPUDPPORTKIND>
          <PORTRANGE>5060-5061</PORTRANGE>
          <TARGETCLASS>voice</TARGETCLASS>
        </OBJECT__0>
      </TRAFFICRULES>
    </OBJECT__0>
  </TUNNELLIST>
</CONFIGURATION>
XML
  qos_start
  assert_file_match "$QOS_WARNING" "$(it_out qos)"
  qos_cli "EXECUTE $c.ADDITEM bulk" "SET $c.BULK.MAXBANDWIDTH 2000" "SET $c.BULK.EXCLUDEDCHANNELS lte1" \
    "EXECUTE $r.ADDITEM ssh" "SET $r.SSH.IPPROTOCOLKIND TCP" "SET $r.SSH.TOSKIND Equal" \
    "SET $r.SSH.TOS 46" "SET $r.SSH.TARGETCLASS bulk"
  it_stop qos
  assert_eq 0 "$REPLY"
  assert_absent "$s/etc/config-ng.xml" "the converted plain file stayed"
  ! grep -q 'cpUDP\|192\.168\.7\.0' "$s/etc/config-ng.bin" || it_fail "the rules are stored in clear"

  qos_start
  assert_file_match "$QOS_WARNING" "$(it_out qos)"
  qos_expect "$c.VOICE.MAXBANDWIDTH" "40%" "$c.VOICE.MINBANDWIDTH" "512" "$c.VOICE.FECLEVEL" "SingleParity" \
    "$c.BULK.MAXBANDWIDTH" "2000" "$c.BULK.EXCLUDEDCHANNELS" "lte1" \
    "$r.SIP.IPRANGE" "192.168.7.0/24" "$r.SIP.PORTRANGE" "5060-5061" "$r.SIP.TARGETCLASS" "voice" \
    "$r.SSH.IPPROTOCOLKIND" "TCP" "$r.SSH.TOSKIND" "Equal" "$r.SSH.TOS" "46" "$r.SSH.TARGETCLASS" "bulk" "$r.DEFAULTCLASS" "voice"
  it_stop qos
  assert_eq 0 "$REPLY"
}

it_cases case_tunnels_survive_a_save_and_a_restart case_generated_certificate_survives_a_restart \
  case_qos_classes_and_rules_survive_a_save_and_a_restart
