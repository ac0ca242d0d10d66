#!/usr/bin/env bash
# The collection tools' spreadsheet files of a 5,000-row list (four columns): our
# writers and readers (build/bench/bench_spreadsheet: XLSX, ODS, CSV) beside openpyxl writing
# and reading the same rows as XLSX and LibreOffice converting them, in the same run. Prints
# milliseconds per file, best of the repetitions, and the machine's load.
#
#   bench/spreadsheet.sh [REPETITIONS]
#
# Needs a built tree and scripts/setup's python3-openpyxl.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
REPS=${1:-5}
PROGRAM=$BUILD_DIR/bench/bench_spreadsheet
[[ -x $PROGRAM ]] || { echo "build $PROGRAM first (scripts/build bench_spreadsheet)" >&2; exit 1; }
PY=/usr/bin/python3
$PY -c 'import openpyxl' || { echo "python3-openpyxl is missing (scripts/setup)" >&2; exit 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
"$PROGRAM" --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_format=json 2>/dev/null |
  $PY -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print("ours     %-12s %8.1f ms" % (b["run_name"].replace("/", " "), b["real_time"]))
'
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
$PY - "$REPS" "$SCRATCH/o.xlsx" <<'PY'
import sys, time, openpyxl
reps, path = int(sys.argv[1]), sys.argv[2]
rows = [["ObjectName", "Hostname", "IPAddress", "Comment"]] + [
    [f"host{i}", f"host{i}.lan", f"10.9.{i // 256}.{i % 256}", f"printer on floor {i % 7}"] for i in range(5000)]
def write():
    book = openpyxl.Workbook()
    sheet = book.active
    for row in rows:
        sheet.append(row)
    book.save(path)
def read():
    book = openpyxl.load_workbook(path)
    return [[c.value for c in row] for row in book.active.iter_rows()]
for name, run in (("Write xlsx", write), ("Read xlsx", read)):
    best = min((lambda t: (run(), time.perf_counter() - t)[1])(time.perf_counter()) for _ in range(reps))
    print("openpyxl %-12s %8.1f ms" % (name, best * 1000))
PY

# LibreOffice converting the same rows, each run a fresh headless start as an
# administrator's script would run it (scripts/setup's libreoffice-calc-nogui).
if command -v soffice >/dev/null; then
  $PY - "$SCRATCH/in.csv" <<'PY'
import csv, sys
with open(sys.argv[1], "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["ObjectName", "Hostname", "IPAddress", "Comment"])
    for i in range(5000):
        w.writerow([f"host{i}", f"host{i}.lan", f"10.9.{i // 256}.{i % 256}", f"printer on floor {i % 7}"])
PY
  convert() { # FORMAT FILE: best of REPS, in ms
    local best="" t0 t1 ms i
    for ((i = 0; i < REPS; i++)); do
      t0=$(date +%s%N)
      soffice "-env:UserInstallation=file://$SCRATCH/profile" --headless --convert-to "$1" \
        --outdir "$SCRATCH/lo" "$2" >/dev/null 2>&1 ||
        { echo "soffice failed on $2" >&2; return 1; }
      t1=$(date +%s%N)
      ms=$(((t1 - t0) / 1000000))
      [[ -z $best || $ms -lt $best ]] && best=$ms
    done
    REPLY=$best
  }
  convert xlsx "$SCRATCH/in.csv" && printf 'soffice  %-12s %8s ms\n' "csv to xlsx" "$REPLY"
  convert csv "$SCRATCH/lo/in.xlsx" && printf 'soffice  %-12s %8s ms\n' "xlsx to csv" "$REPLY"
else
  echo "soffice is missing (scripts/setup's libreoffice-calc-nogui): no LibreOffice rows"
fi
