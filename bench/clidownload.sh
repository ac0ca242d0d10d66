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
RESULTS=$IT_TMP/results
: >"$RESULTS"

# Mbit/s of a rate FormatBitRate wrote ("19.52 MBit/s", "850.00 KBit/s", "1.20 GBit/s").
mbit() {
  awk -v v="$1" -v u="$2" 'BEGIN {
    f = 1e-6; if (u ~ /^K/) f = 1e-3; else if (u ~ /^M/) f = 1; else if (u ~ /^G/) f = 1e3
    printf "%.2f", v * f }'
}

measure() {
  local label=$1 rate=$2 file=$3 megabytes=$4 run out
  dl_link_up "$IT_TMP/$label" "$(it_netns "$label-tool")" "$(it_netns "$label-server")" "$rate"
  [[ -e $DL_DIR/www/$file ]] || head -c $((megabytes * 1024 * 1024)) /dev/urandom >"$DL_DIR/www/$file"
  it_start "nginx-$label" --netns "$DL_SERVER_NS" --bind "$IT_TMP" -- \
    nginx -c "$DL_DIR/nginx.conf" -g 'daemon off;'
  dl_wait_listening 80
  local url="http://$DL_SERVER/$file"
  for run in $(seq 1 "$RUNS"); do
    it_run tool --netns "$DL_TOOL_NS" --bind "$IT_TMP" -- env "${DL_ENV[@]}" CORVALIN_SANDBOX_DOWNLOAD_URL="$url" "$TESTS" \
      --gtest_filter=CLIDownloadInSandbox.LoadScriptDownload
    [[ $REPLY == 0 ]] || it_fail "the tool's run failed: $(tail -30 "$(it_out tool)")"
    # "* Download finished:" then "<ms> ms <size> <unit> <rate> <unit>".
    out=$(grep -A1 'Download finished:' "$(it_out tool)" | tail -n 1 | tr -d '\r')
    local tool_mbit tool_cpu
    tool_mbit=$(mbit "$(awk '{print $5}' <<<"$out")" "$(awk '{print $6}' <<<"$out")")
    tool_cpu=$(awk -v mb="$megabytes" '/^cpu-seconds: / {printf "%.4f", $2 / mb}' "$(it_out tool)")

    it_run curl --netns "$DL_TOOL_NS" --bind "$IT_TMP" -- /usr/bin/time -f '%U %S' -o "$IT_TMP/curl.time" \
      curl -s -o /dev/null --interface dl0 -w '%{speed_download}' "$url"
    [[ $REPLY == 0 ]] || it_fail "curl failed"
    local curl_mbit curl_cpu
    curl_mbit=$(awk '{printf "%.2f", $1 * 8 / 1e6}' "$(it_out curl)")
    curl_cpu=$(awk -v mb="$megabytes" '{printf "%.4f", ($1 + $2) / mb}' "$IT_TMP/curl.time")
    printf '%-9s run %d  tool %8s Mbit/s %8s CPU s/MB   curl %8s Mbit/s %8s CPU s/MB\n' \
      "$label" "$run" "$tool_mbit" "$tool_cpu" "$curl_mbit" "$curl_cpu" | tee -a "$RESULTS"
  done
  it_stop "nginx-$label"
}

measure shaped 20 "testfile${SHAPED_MB}mb.bin" "$SHAPED_MB"
measure unshaped 0 "testfile${UNSHAPED_MB}mb.bin" "$UNSHAPED_MB"
echo "--- summary (means of $RUNS runs)"
awk '{k = $1; n[k]++; t[k] += $5; tc[k] += $7; c[k] += $11; cc[k] += $13}
  END { for (k in n) printf "%-9s tool %.2f Mbit/s %.4f CPU s/MB   curl %.2f Mbit/s %.4f CPU s/MB   rate %.1f %% of curl\n",
    k, t[k] / n[k], tc[k] / n[k], c[k] / n[k], cc[k] / n[k], 100 * t[k] / c[k] }' "$RESULTS"
