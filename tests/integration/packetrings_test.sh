#!/usr/bin/env bash
# The LAN port's rings on a veth pair inside a sandbox of their own: frames go out through
# the TPACKET_V2 transmit ring on one end and come back through the TPACKET_V3 receive ring
# (with its BPF filter) and the first receive stage on the other, none lost. The benchmark
# program carries the rings; a short run is the test. The host's links stay as they were.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BENCH=$IT_BUILD_DIR/bench/bench_packetrings
[[ -x $BENCH ]] || it_fail "build $BENCH first"

SETUP=". '$IT_SOURCE_DIR/tests/integration/netready.sh' && "'ip link add rt0 type veth peer name rt1 &&
  ip addr add 10.9.0.1/24 dev rt0 && ip addr add 10.9.0.2/24 dev rt1 &&
  ip link set rt0 up && ip link set rt1 up &&
  sysctl -qw net.ipv6.conf.rt0.disable_ipv6=1 net.ipv6.conf.rt1.disable_ipv6=1 &&
  link_up rt0 && link_up rt1'

case_frames_cross_the_rings() {
  local host out
  host=$IT_TMP/host-before
  it_host_snapshot "$host"
  it_run rings -- sh -c "$SETUP && CORVALIN_RING_PORTS=rt0,rt1 exec $BENCH --benchmark_min_time=0.05"
  out=$(it_out rings)
  assert_eq 0 "$REPLY" "benchmark status (stderr: $(cat "$(it_err rings)"))"
  if grep -q 'ERROR OCCURRED' "$out"; then it_fail "a benchmark could not run: $(grep 'ERROR' "$out")"; fi
  # Every frame sent through the transmit ring arrived through the receive ring and the stage.
  assert_match 'lost=0( |$)' "$(grep '^BM_RingsToLANIngress/64 ' "$out")" "no frame lost (64 bytes)"
  assert_match 'lost=0( |$)' "$(grep '^BM_RingsToLANIngress/1514 ' "$out")" "no frame lost (1514 bytes)"
  assert_eq 8 "$(grep -c '^BM_' "$out")" "benchmarks that ran"
  it_assert_host_unchanged "$host"
}

case_open_fails_without_the_port() {
  it_run noport -- sh -c "CORVALIN_RING_PORTS=nosuch0,nosuch1 exec $BENCH --benchmark_filter=BM_TransmitRing/64"
  assert_match 'ERROR OCCURRED' "$(cat "$(it_out noport)")" "opening a missing port fails"
}

it_cases case_frames_cross_the_rings case_open_fails_without_the_port
