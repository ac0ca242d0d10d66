#!/usr/bin/env bash
# The browser's download test against curl on the same link in the same run: nginx in one
# namespace, the browser tool's worker (the sandbox case AjaxDownloadInSandbox.BenchDownload
# of webui_tests, bound to the link like curl --interface) in the other, on a veth pair
# shaped with tbf at each rate of RATES (Mbit/s; "10 100 900" by default), RUNS runs each
# (3 by default). The file lasts about SECONDS_PER_RUN seconds at the rate (8 by default)
# and is sparse, so it costs no disk. Per run: the rate the tool reports in its summary,
# curl's rate, and each one's CPU time per MiB (user + system: the tool's whole test process
# while it downloads, the worker and the bus it pushes its lines to; curl's whole process,
# by /usr/bin/time). Needs root, a built tree and scripts/setup's packages.
# Usage: bench/downloadtest.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"
source "$IT_SOURCE_DIR/tests/integration/clidownload_link.sh"

TESTS=$IT_BUILD_DIR/tests/webui_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"
RATES=${RATES:-10 100 900}
RUNS=${RUNS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-8}
DL_RESULTS=$IT_TMP/results
: >"$DL_RESULTS"

for rate in $RATES; do
  label="${rate}mbit"
  megabytes=$((rate * SECONDS_PER_RUN / 8))
  ((megabytes > 0)) || megabytes=1
  # The bucket holds about 2 ms of the rate: a burst of a few frames starves a fast link.
  DL_BURST_KBIT=$((rate * 2 > 32 ? rate * 2 : 32))
  dl_link_up "$IT_TMP/$label" "$(it_netns "$label-tool")" "$(it_netns "$label-server")" "$rate"
  truncate -s "${megabytes}M" "$DL_DIR/www/bench.bin"
  it_start "nginx-$label" --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- \
    nginx -c "$DL_DIR/nginx.conf" -g 'daemon off;'
  dl_wait_listening 80
  for run in $(seq 1 "$RUNS"); do
    dl_bench_run "$label" "$run" "http://$DL_SERVER/bench.bin" "$megabytes" "$TESTS" \
      AjaxDownloadInSandbox.BenchDownload
  done
  it_stop "nginx-$label"
done
echo "--- summary (means of $RUNS runs; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs)"
dl_bench_summary "$DL_RESULTS"
