#!/usr/bin/env bash
# Firmware updates end to end in the sandbox: the daemon installed in the state folder's
# opt/corvalin/ (the "installed image") drives the recording stand-ins of check-update,
# fetch-update and install-update, whose hooks write each result word, fail, hang or are
# killed; offline packages built from the layout (openssl enc, Python's zlib) go through
# the daemon's package reader, also onto a tmpfs that fills up. Every fault ends with the
# daemon running its old image (the program folder byte for byte as installed), the update
# status idle, the driver's log lines, and no reboot.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DAEMON=$IT_BUILD_DIR/corvalind
UNPACK=$IT_BUILD_DIR/tools/corvalin-unpackupdate
[[ -x $DAEMON && -x $UNPACK ]] || it_fail "build $DAEMON and $UNPACK first"
CLIENT=$IT_SOURCE_DIR/tests/integration/cliclient.py
BUILDER=$IT_SOURCE_DIR/tests/integration/updatepackage.py
NS=$(it_netns updates)
CLIENTS=0
PASSWORD=""

# The program folder's files with their digests, to compare before and after.
image_digest() {
  (cd "$(it_state "$1")/opt/corvalin" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}

start_daemon() {
  local name=$1
  it_install_daemon "$name"
  it_start "$name" --netns "$NS" -- "$REPLY" /DEBUG
  it_wait_output "$name" '\] Running services$'
  it_wait_output "$name" 'Bound CLI listener socket to 127\.0\.0\.1:5111$'
  PASSWORD=$(it_read "$name" etc/corvalin-rootpassword)
}

# Runs the client as root with the commands given; every reply in CLI_OUT.
cli() {
  CLIENTS=$((CLIENTS + 1))
  it_run "client$CLIENTS" --netns "$NS" -- python3 "$CLIENT" "USER root" "PASSWORD $PASSWORD" "$@" "EXIT"
  assert_eq 0 "$REPLY" "the client's status; stderr: $(cat "$(it_err "client$CLIENTS")")"
  CLI_OUT=$(cat "$(it_out "client$CLIENTS")")
}

assert_status() {
  cli "SHOW ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.UPDATESTATUS"
  [[ $CLI_OUT == *$'Showing value\n'"$1"* ]] || it_fail "update status is not $1: $CLI_OUT"
}

# Polls the status (the worker reads results once a second) for a few seconds.
wait_status() {
  local tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    cli "SHOW ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.UPDATESTATUS"
    [[ $CLI_OUT == *$'Showing value\n'"$1"* ]] && return 0
    it_sleep 0.5
  done
  it_fail "update status is not $1: $CLI_OUT"
}

# hook NAME BODY: what the stand-in NAME does after logging its call.
hook() {
  local file
  mkdir -p "$(it_state node)/hooks"
  file=$(it_state node)/hooks/$1
  printf '#!/bin/sh\n%s\n' "$2" >"$file"
  chmod 755 "$file"
}

wait_log() {
  it_wait_line "$(it_state node)/tmp/Corvalin_log" "$1" node "${2:-$IT_TIMEOUT}"
}

assert_no_reboot() {
  it_running node || it_fail "the daemon ended"
  if grep -q 'reboot' "$(it_state node)/commands.log" 2>/dev/null; then
    it_fail "a reboot was asked for: $(cat "$(it_state node)/commands.log")"
  fi
}

# A check that finds updates and a download that succeeds, for the install cases.
hooks_up_to_install() {
  hook check-update 'printf "Heading\nfirmware 4.4.0 4.3.1\n" >/tmp/update.data; echo UpdatesAvailable >/tmp/update.status'
  hook fetch-update 'echo Downloaded >/tmp/update.status'
}

REACHED_INSTALL=(
  "Manual installation of firmware updates requested"
  "Checking for firmware updates"
  "A firmware update for this router is available for download"
  "Downloading firmware updates"
  "Firmware updates have been downloaded and are ready to be installed"
  "Installing firmware updates"
)

case_faulty_scripts_leave_the_old_image_and_an_idle_status() {
  mkdir -p "$(it_state node)/tmp"
  # An earlier run left its result behind.
  echo Installed >"$(it_state node)/tmp/update.status"
  start_daemon node
  local before
  before=$(image_digest node)
  cli "SET ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.CHECKTIMEOUT 10" "SET ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.DOWNLOADTIMEOUT 10" \
    "SET ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.INSTALLTIMEOUT 10"
  # The worker's first step comes 10 s after the start.
  wait_log 'Next automatic check for firmware updates will be at'

  # The stale "Installed" is gone before the check starts; the check reports its own word.
  hook check-update 'sleep 4; echo NoUpdatesAvailable >/tmp/update.status'
  cli "SET ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.CHECKFORUPDATES true"
  wait_log '\] Checking for firmware updates$'
  assert_absent "$(it_state node)/tmp/update.status" "the earlier result while the check runs"
  it_wait_line "$(it_state node)/tmp/update.status" NoUpdatesAvailable node
  wait_status Idle
  if grep -q 'installed' "$(it_state node)/tmp/Corvalin_log"; then
    it_fail "the stale result was read: $(tail -n 20 "$(it_state node)/tmp/Corvalin_log")"
  fi

  # The install script answers "Error".
  hooks_up_to_install
  hook install-update 'echo Error >/tmp/update.status; exit 1'
  cli "SET ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.INSTALLUPDATES true"
  wait_log 'An error occured while trying to install firmware updates - router may go out of service'
  assert_in_order "$(it_state node)/tmp/Corvalin_log" "${REACHED_INSTALL[@]}" \
    "An error occured while trying to install firmware updates - router may go out of service"
  assert_status Idle
  assert_no_reboot

  # The install script is killed before it writes its result: the stage times out.
  hook install-update 'kill -9 $$'
  cli "SET ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.INSTALLUPDATES true"
  wait_log 'Installing firmware updates timed out: install-update reported no result within 10 s, the update status is idle again' 30
  assert_status Idle

  # The fetch script hangs past its time-out.
  hook fetch-update 'sleep 600'
  cli "SET ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.DOWNLOADUPDATES true"
  wait_log 'Downloading firmware updates timed out: fetch-update reported no result within 10 s, the update status is idle again' 30
  assert_status Idle
  assert_no_reboot
  assert_eq "$before" "$(image_digest node)" "the program folder"
  assert_file_match '^/usr/local/bin/install-update$' "$(it_state node)/commands.log"
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's status after SIGTERM"
}

# The host pid of the daemon inside sandbox NAME.
daemon_pid() {
  local pid=$1 child
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == corvalind ]] && { echo "$pid"; return 0; }
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    daemon_pid "$child" && return 0
  done
  return 1
}

case_killed_while_installing_the_daemon_restarts_idle_on_its_old_image() {
  start_daemon node
  local before pid
  before=$(image_digest node)
  hooks_up_to_install
  hook install-update 'sleep 600'
  wait_log 'Next automatic check for firmware updates will be at'
  cli "SET ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.INSTALLUPDATES true"
  wait_log '\] Installing firmware updates$'
  pid=$(daemon_pid "${IT_PID[node]}") || it_fail "no daemon process in the sandbox"
  kill -KILL "$pid"
  it_wait_exit node
  assert_file_match '^(killed|exit)' "$(it_state node)/ended" "how the first run ended"

  start_daemon node
  assert_status Idle
  cli "SHOW ROUTERLOGGINGSETTINGS.FIRMWAREUPDATES.AVAILABLEUPDATES"
  assert_eq "$before" "$(image_digest node)" "the program folder"
  it_sleep 2
  assert_no_reboot
  it_stop node
  assert_eq 0 "$REPLY" "the daemon's status after SIGTERM"
}

case_offline_packages_are_refused_whole_and_never_half_unpacked() {
  local dir
  dir=$(it_state pkg)
  mkdir -p "$dir/work"
  cd "$dir/work"
  head -c 300000 /dev/urandom >rootfs.img
  head -c 3000000 /dev/urandom >big.img
  printf '#!/bin/sh\n' >install.sh
  openssl genpkey -algorithm ed25519 -out vendor.pem 2>/dev/null
  openssl pkey -in vendor.pem -pubout -out keys.pem
  openssl genpkey -algorithm ed25519 -out stranger.pem 2>/dev/null
  local files=(--file rootfs.img=rootfs.img --file install.sh=install.sh)
  python3 "$BUILDER" good.bin "${files[@]}" --version 4.4.0 --min-version 4 --sign vendor.pem
  python3 "$BUILDER" unsigned.bin "${files[@]}" --version 4.4.0
  python3 "$BUILDER" stranger.bin "${files[@]}" --sign stranger.pem
  # The manifest's first Key line (the one read) is not the payload's key.
  python3 "$BUILDER" wrongkey.bin "${files[@]}" --line "Key=$(printf '%064d' 7)" --sign vendor.pem
  python3 "$BUILDER" toonew.bin "${files[@]}" --min-version 5 --sign vendor.pem
  python3 "$BUILDER" big.bin --file big.img=big.img --sign vendor.pem
  head -c -1 good.bin >truncated.bin
  # Every bit of one byte near the end turned: a fixed value written there left the package
  # unchanged whenever the byte already held it, one run in 256, as those bytes differ from
  # one build of the package to the next.
  python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[-100] ^= 0xFF; open(sys.argv[2], "wb").write(b)' \
    good.bin flipped.bin
  if cmp -s good.bin flipped.bin; then it_fail "flipped.bin is the good package"; fi
  cd - >/dev/null

  # Inside the sandbox: the work folder under a tmpfs of 1 MiB, where the big package
  # cannot fit beside the good one.
  cat >"$dir/run.sh" <<'EOF'
set -u
cd /run/sandbox/work
mkdir -p /run/sandbox/small
mount -t tmpfs -o size=1m small /run/sandbox/small
unpack() { /run/sandbox/unpackupdate "$1" "$2" --keys keys.pem "${@:3}" >/dev/null 2>&1; echo "$1 $?"; }
unpack good.bin /run/sandbox/small/update/
(cd /run/sandbox/small/update && sha256sum rootfs.img install.sh) >good.sums
for p in truncated.bin flipped.bin stranger.bin wrongkey.bin toonew.bin unsigned.bin big.bin; do
  unpack "$p" /run/sandbox/small/update/
done
(cd /run/sandbox/small/update && sha256sum rootfs.img install.sh) >after.sums
ls -A /run/sandbox/small >small.list
unpack unsigned.bin /run/sandbox/small/update/ --allow-unsigned
EOF
  cp "$UNPACK" "$dir/unpackupdate"
  it_run pkg -- bash /run/sandbox/run.sh
  assert_eq 0 "$REPLY" "the sandbox run; stderr: $(cat "$(it_err pkg)")"
  assert_eq "good.bin 0
truncated.bin 1
flipped.bin 2
stranger.bin 2
wrongkey.bin 1
toonew.bin 4
unsigned.bin 5
big.bin 1
unsigned.bin 0" "$(cat "$(it_out pkg)")" "the reader's results"
  assert_eq "$(cat "$dir/work/good.sums")" "$(cat "$dir/work/after.sums")" "the unpacked good package"
  assert_eq "update" "$(cat "$dir/work/small.list")" "what the small file system holds"
  (cd "$dir/work" && sha256sum --quiet -c good.sums) || it_fail "the unpacked files differ from the packed ones"
}

it_cases case_offline_packages_are_refused_whole_and_never_half_unpacked \
  case_faulty_scripts_leave_the_old_image_and_an_idle_status \
  case_killed_while_installing_the_daemon_restarts_idle_on_its_old_image
