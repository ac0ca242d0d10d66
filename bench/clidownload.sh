#!/usr/bin/env bash
# The command line's download test against curl on the same link in the same run: nginx
# in one namespace, the tool (the sandbox case CLIDownloadInSandbox.LoadScriptDownload of
# cli_tests, bound to the link like curl --interface) in the other, first on a link shaped
# with tbf (20 Mbit/s, 40 ms of queue, a file of SHAPED_MB, 10 MB by default), then on an
# unshaped veth pair (UNSHAPED_MB, 400 MB by default: the tool ends a download on its 50 ms
# grid, which a transfer of a fraction of a second would show as a loss of rate), RUNS
# runs each (3 by default). Per run: the rate the tool reports in its
# summary, curl's rate, and each one's CPU time per MB (user + system: the tool's download
# as its case measures it; curl's whole process, by /usr/bin/time). Needs root, a built tree and scripts/setup's packages.
# Usage: bench/clidownload.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/integration/lib.sh"
source "$IT_SOURCE_DIR/tests/integration/clidownload_link.sh"

TESTS=$IT_BUILD_DIR/tests/cli_tests
[[ -x $TESTS ]] || it_fail "build $TESTS first"
RUNS=${RUNS:-3}
SHAPED_MB=${SHAPED_MB:-10}
UNSHAPED_MB=${UNSHAPED_MB:-400}
DL_RESULTS=$IT_TMP/results
: >"$DL_RESULTS"

measure() {
  local label=$1 rate=$2 file=$3 megabytes=$4 run out
  dl_link_up "$IT_TMP/$label" "$(it_netns "$label-tool")" "$(it_netns "$label-server")" "$rate"
  [[ -e $DL_DIR/www/$file ]] || head -c $((megabytes * 1024 * 1024)) /dev/urandom >"$DL_DIR/www/$file"
  it_start "nginx-$label" --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- \
    nginx -c "$DL_DIR/nginx.conf" -g 'daemon off;'
  dl_wait_listening 80
  local url="http://$DL_SERVER/$file"
  for run in $(seq 1 "$RUNS"); do
    dl_bench_run "$label" "$run" "$url" "$megabytes" "$TESTS" CLIDownloadInSandbox.LoadScriptDownload
  done
  it_stop "nginx-$label"
}

measure shaped 20 "testfile${SHAPED_MB}mb.bin" "$SHAPED_MB"
measure unshaped 0 "testfile${UNSHAPED_MB}mb.bin" "$UNSHAPED_MB"
echo "--- summary (means of $RUNS runs)"
dl_bench_summary "$DL_RESULTS"
