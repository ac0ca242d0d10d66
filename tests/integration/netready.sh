# shellcheck shell=sh
# Bounded waits for the set-up commands that the sandboxed tests run with sh -c, in place
# of fixed sleeps that a busy machine outlasts. Each gives up after about ten seconds.
#
#   . tests/integration/netready.sh
#   netns_ready PID          PID runs in a network namespace other than the caller's
#   link_up DEV [PREFIX...]  DEV's operational state is UP as "PREFIX ip" sees it

# Seconds since boot, in _nr_now, without starting a process.
nr_now() {
  read -r _nr_now _ </proc/uptime
  _nr_now=${_nr_now%.*}
}

# Runs COMMAND every 10 ms until it succeeds; says WHAT when ten seconds pass without.
nr_until() {
  _nr_what=$1
  shift
  nr_now
  _nr_end=$((_nr_now + 10))
  until "$@"; do
    nr_now
    [ "$_nr_now" -lt "$_nr_end" ] || {
      echo "$_nr_what" >&2
      return 1
    }
    sleep 0.01
  done
}

nr_own_netns() {
  [ -e "/proc/$1/ns/net" ] && [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]
}

netns_ready() {
  nr_until "process $1 has no network namespace of its own" nr_own_netns "$1"
}

# Only once the kernel's link watch has marked a link UP does it let frames leave; under
# load that comes a while after "ip link set up".
nr_link_up() {
  _nr_dev=$1
  shift
  "$@" ip -o link show dev "$_nr_dev" 2>/dev/null | grep -q ' state UP '
}

link_up() {
  nr_until "link $1 is not up" nr_link_up "$@"
}
