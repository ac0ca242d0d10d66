# shellcheck shell=bash
# When a sandbox's command began: scripts/sandbox makes STATE/started once its
# set-up (namespaces, mounts) is done and its command runs. Waits for a
# program's lines or ports count their time-out from then, so that a loaded
# machine's slow set-up is not taken for a hung program. Sourced by lib.sh,
# twosite.sh and hubsim.sh; it only defines a function.
#
#   sandbox_wait_started STATE PID SETUP_TIMEOUT
#       waits until the sandbox with state folder STATE (process PID) has
#       started its command: status 0 once it has, 1 when PID ended first,
#       2 after SETUP_TIMEOUT seconds of set-up.

sandbox_wait_started() {
  local started=$1/started pid=$2 end=$((SECONDS + $3))
  until [[ -e $started ]]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      [[ -e $started ]] && return 0
      return 1
    fi
    ((SECONDS < end)) || return 2
    sleep 0.05
  done
}
