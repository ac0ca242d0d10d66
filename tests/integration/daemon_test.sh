#!/usr/bin/env bash
# corvalind as a program in the sandbox: its command-line switches, the turn into a
# background process, the configuration it starts with, and how each signal stops it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
[[ -x $DAEMON ]] || it_fail "build $DAEMON first"

# The lines a stop writes, in order (lines of other steps may come between). Services
# that do not run yet (tunnel listener, tunnels, scheduled jobs, ACL processor) have no
# line; the tunnels' session cache, made at the start, is freed with its line.
STOP_SEQUENCE=(
  "Shutting down services"
  "Shutting down threads registered with lifetime manager"
  "All managed threads are shut down"
  "Shutting down Corvalin services"
  "Freeing Tunnel SSL Session Pool"
  "All services are shut down"
  "Destroying Services"
  "All services are destroyed"
  "Stopping tasklet manager"
  "Freeing tasklet manager"
  "Final free"
)

# The message of the last line of FILE.
last_message() {
  local line
  line=$(tail -n 1 "$1")
  echo "${line#*] }"
}

start_daemon() {
  it_install_daemon "$1"
  it_start "$1" -- "$REPLY" "${2:--DEBUG}"
  it_wait_output "$1" '\] Running services$'
}

usage_text() {
  local rule=----------------------------------------
  printf '%s\n' "$rule" "Corvalin help" "$rule" "Corvalin /install   : install service" \
    "Corvalin /uninstall : uninstall service" "Corvalin /debug     : run in debug-mode" \
    "Corvalin /?         : this help"
}

case_help_prints_the_usage() {
  local sw
  for sw in /HELP -help '/?'; do
    it_install_daemon help
    it_run help -- "$REPLY" "$sw"
    assert_eq 0 "$REPLY" "exit status of $sw"
    assert_eq "$(usage_text)" "$(cat "$(it_out help)")" "usage text of $sw"
    assert_absent "$(it_state help)/tmp/Corvalin_log" "the help started the daemon"
  done
}

case_without_debug_it_goes_into_the_background() {
  # The sandbox ends with its command, the launching parent, and takes the daemon along.
  it_install_daemon bg
  it_run bg -- "$REPLY"
  assert_eq 0 "$REPLY" "the launching process's status"
  assert_eq "Corvalin is launching into background..." "$(cat "$(it_out bg)")"
}

case_sigterm_stops_in_order() {
  local s
  s=$(it_state term)
  start_daemon term
  assert_file_match '\] Creating default configuration after factory reset$' "$(it_out term)"
  assert_file_match '\] Init done, System ready for requests\.$' "$(it_out term)"
  # The router's web modules and the access lists' processor are made.
  assert_file_match '\] Creating router HTTP/HTTPS server modules$' "$(it_out term)"
  # The web administration's listener runs.
  assert_in_order "$(it_out term)" "Creating HTTP/HTTPS servers" "Starting HTTP/HTTPS servers"
  # The SNMP agent's thread runs; the agent itself stays off until switched on.
  assert_file_match '\] Starting SNMP service$' "$(it_out term)"
  ! grep -qF 'starting SNMP service' "$(it_out term)" || it_fail "the SNMP agent was switched on by default"
  # The LAN's next-hop resolution runs since the routing core provides it.
  assert_in_order "$(it_out term)" "Starting ARP resolver thread" "Starting route resolver thread"
  it_signal term TERM
  it_wait_exit term
  assert_eq 0 "$REPLY" "exit status after SIGTERM"
  assert_file_eq "exit 0" "$s/ended"
  assert_in_order "$s/tmp/Corvalin_log" "A server shutdown has been requested" "${STOP_SEQUENCE[@]}"
  assert_eq "Final free" "$(last_message "$s/tmp/Corvalin_log")" "the log's last line"
  assert_eq "Final free" "$(last_message "$(it_out term)")" "the console's last line"

  # What the start did to its machine: the default configuration stored encrypted only.
  assert_file_match '\] Corvalin .+ - Serial: .+ - Version: .+/.+$' "$s/tmp/Corvalin_log"
  assert_exists "$s/etc/config-ng.bin"
  assert_absent "$s/etc/config-ng.xml" "a plain configuration file stayed"
  assert_eq 600 "$(stat -c %a "$s/etc/config-ng.bin")" "mode of the stored configuration"
  ! grep -q GROUPNAME "$s/etc/config-ng.bin" || it_fail "the stored configuration is not encrypted"
  # No built-in administrator password: a random one, in a file only root may read.
  assert_eq 1 "$(grep -c 'creating one with a random initial password' "$s/tmp/Corvalin_log")"
  assert_eq 600 "$(stat -c %a "$s/etc/corvalin-rootpassword")" "mode of the initial password file"
  local password
  password=$(<"$s/etc/corvalin-rootpassword")
  [[ -n $password ]] || it_fail "empty initial password"
  ! grep -qF -- "$password" "$s/tmp/Corvalin_log" || it_fail "the initial password reached the log"
  if [[ -e $s/proc/sys/kernel/sysrq ]]; then
    assert_file_eq 1 "$s/proc/sys/kernel/sysrq" "system-request functions enabled at start-up"
  fi
  # The machine-wide tunables land in the state folder (those of the network namespace
  # go with it).
  local tunable value
  for tunable in rmem_max=16777216 wmem_max=16777216 rmem_default=524288 optmem_max=65535; do
    value=${tunable#*=}
    tunable=$s/proc/sys/net/core/${tunable%%=*}
    [[ ! -e $tunable ]] || assert_file_eq "$value" "$tunable"
  done

  # A second start finds the configuration it wrote, root user included.
  start_daemon term
  ! grep -q 'Creating default configuration' "$(it_out term)" || it_fail "the default was written again"
  ! grep -q 'random initial password' "$(it_out term)" || it_fail "a second initial password was made"
  assert_eq "$password" "$(<"$s/etc/corvalin-rootpassword")" "the initial password changed"
  it_stop term
  assert_eq 0 "$REPLY"
}

case_sigint_stops_like_sigterm() {
  local s
  s=$(it_state int)
  start_daemon int /debug
  it_signal int INT
  it_wait_exit int
  assert_eq 0 "$REPLY" "exit status after SIGINT"
  assert_in_order "$s/tmp/Corvalin_log" "A server shutdown has been requested" "${STOP_SEQUENCE[@]}"
}

case_sighup_stops_without_the_notice() {
  local s
  s=$(it_state hup)
  start_daemon hup
  it_signal hup HUP
  it_wait_exit hup
  assert_eq 0 "$REPLY" "exit status after SIGHUP"
  assert_in_order "$s/tmp/Corvalin_log" "${STOP_SEQUENCE[@]}"
  ! grep -q 'A server shutdown has been requested' "$s/tmp/Corvalin_log" || it_fail "SIGHUP logged the Notice"
}

case_second_sigterm_forces_the_end() {
  local s started
  s=$(it_state twice)
  # The start-up's "killall" hangs here, so that both signals come before the services
  # could stop in order.
  mkdir -p "$s/.sandbox/bin-upper"
  printf '#!/bin/sh\necho hanging >/tmp/killall-hangs\nexec sleep 600\n' >"$s/.sandbox/bin-upper/killall"
  chmod 755 "$s/.sandbox/bin-upper/killall"
  it_install_daemon twice
  it_start twice -- "$REPLY" -DEBUG
  it_wait_line "$s/tmp/killall-hangs" hanging twice
  it_signal twice TERM
  it_wait_output twice '\] A server shutdown has been requested$'
  it_now_us
  started=$REPLY
  it_signal twice TERM
  it_wait_exit twice
  assert_eq 0 "$REPLY" "exit status of the forced end"
  it_now_us
  ((REPLY - started >= 100000)) || it_fail "the process ended sooner than 100 ms after the second signal"
  assert_file_match '\] A server shutdown has been requested a second time, forcing process to end$' \
    "$s/tmp/Corvalin_log"
  ! grep -q 'Final free' "$s/tmp/Corvalin_log" || it_fail "the forced end ran the clean-up"
}

case_classic_configuration_is_converted() {
  local s
  s=$(it_state classic)
  mkdir -p "$s/etc"
  printf '<CONFIGURATION>\r\n  <ROUTERNAME>classic</ROUTERNAME>\r\n</CONFIGURATION>' >"$s/etc/config.xml"
  start_daemon classic
  it_stop classic
  assert_eq 0 "$REPLY"
  assert_file_match 'the configuration has been converted\.$' "$s/tmp/Corvalin_log"
  ! grep -q 'Creating default configuration' "$s/tmp/Corvalin_log" || it_fail "the default replaced the classic file"
  assert_exists "$s/etc/config-ng.bin"
  assert_absent "$s/etc/config-ng.xml" "the converted plain file stayed"
}

case_older_plain_configuration_is_converted() {
  local s
  s=$(it_state plain)
  mkdir -p "$s/etc"
  # An administrator of its own: had the file not become the configuration, the start
  # would create a root user with a random password.
  cat >"$s/etc/config-ng.xml" <<'XML'
<CONFIGURATION>
  <ADMINRIGHTS>
    <USERS>
      <OBJECT__0>
        <USERNAME>root</USERNAME>
        <PASSWORD>plain-file-secret</PASSWORD>
      </OBJECT__0>
    </USERS>
    <GROUPS>
      <OBJECT__0>
        <GROUPNAME>root</GROUPNAME>
        <MEMBERS>
        <LINE INDEX="0">root</LINE>
        </MEMBERS>
      </OBJECT__0>
    </GROUPS>
  </ADMINRIGHTS>
</CONFIGURATION>
XML
  start_daemon plain
  it_stop plain
  assert_eq 0 "$REPLY"
  ! grep -q 'Creating default configuration' "$s/tmp/Corvalin_log" || it_fail "the default replaced the .xml file"
  ! grep -q 'random initial password' "$s/tmp/Corvalin_log" || it_fail "the .xml file's root user was not loaded"
  assert_exists "$s/etc/config-ng.bin"
  assert_absent "$s/etc/config-ng.xml" "the converted plain file stayed"
  ! grep -q 'plain-file-secret' "$s/etc/config-ng.bin" || it_fail "the converted configuration is not encrypted"

  # The next start reads what the conversion stored.
  start_daemon plain
  it_stop plain
  assert_eq 0 "$REPLY"
  ! grep -q 'random initial password' "$(it_out plain)" || it_fail "the stored root user was lost"
  assert_absent "$s/etc/config-ng.xml"
}

case_caches_are_cleared_in_the_state_folder() {
  local s
  s=$(it_state caches)
  mkdir -p "$s/opt/corvalin/wanfirmware/sub" "$s/opt/corvalin/wwanimagescache"
  : >"$s/opt/corvalin/wanfirmware/sub/image.bin"
  : >"$s/opt/corvalin/wwanimagescache/image.bin"
  start_daemon caches
  assert_absent "$s/opt/corvalin/wanfirmware" "the WAN firmware cache beside the program"
  assert_absent "$s/opt/corvalin/wwanimagescache" "the WWAN image cache beside the program"
  [[ -d $s/opt/corvalin/webspace ]] || it_fail "the web root beside the program was not created"
  it_stop caches
}

it_cases case_help_prints_the_usage case_without_debug_it_goes_into_the_background \
  case_sigterm_stops_in_order case_sigint_stops_like_sigterm case_sighup_stops_without_the_notice \
  case_second_sigterm_forces_the_end case_classic_configuration_is_converted \
  case_older_plain_configuration_is_converted case_caches_are_cleared_in_the_state_folder
