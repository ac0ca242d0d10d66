#!/usr/bin/env bash
# What the web server benchmarks share (sourced by httpload.sh, testdatagen.sh and htmlconfig.sh):
#   webbench_init PREFIX TOOL... -- ARGS...
#       BUILD (build unless an argument names another), QUICK (1 with --quick), SERVE
#       (corvalin-webserve, which must be built), WORK (a new folder /tmp/PREFIX.XXXXXX);
#       exits 2 when a TOOL is missing. At exit the servers of SERVE_PID and NGINX_PID
#       are stopped and WORK is removed.
#   webbench_serve COMMAND...
#       starts COMMAND (corvalin-webserve, possibly behind taskset) in the background
#       as SERVE_PID, its output in WORK/serve.out and .err, and waits for its
#       "listening on" line; REPLY: its host:port. Exits 1 when it does not start.
#   webbench_summary <WRK_OUTPUT
#       "<requests/s> <p99 ms> <errors>" of a wrk --latency run ("-" when none).

webbench_init() {
  local prefix=$1 arg
  shift
  BUILD=build
  QUICK=0
  while (($#)) && [[ $1 != -- ]]; do
    command -v "$1" >/dev/null || {
      echo "$1 missing: run scripts/setup" >&2
      exit 2
    }
    shift
  done
  (($#)) && shift
  for arg in "$@"; do
    case $arg in
    --quick) QUICK=1 ;;
    *) BUILD=$arg ;;
    esac
  done
  SERVE=$BUILD/tools/corvalin-webserve
  [[ -x $SERVE ]] || {
    echo "build $SERVE first" >&2
    exit 2
  }
  WORK=$(mktemp -d "/tmp/$prefix.XXXXXX")
  SERVE_PID=
  NGINX_PID=
  trap webbench_cleanup EXIT
}

webbench_cleanup() {
  [[ -n $SERVE_PID ]] && kill "$SERVE_PID" 2>/dev/null
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

webbench_serve() {
  "$@" >"$WORK/serve.out" 2>"$WORK/serve.err" &
  SERVE_PID=$!
  for _ in $(seq 200); do
    grep -q '^listening' "$WORK/serve.out" && break
    sleep 0.1
  done
  REPLY=$(sed -n 's/^listening on //p' "$WORK/serve.out")
  [[ -n $REPLY ]] || {
    echo "corvalin-webserve did not start: $(tail -3 "$WORK/serve.err")" >&2
    exit 1
  }
}

webbench_summary() {
  awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; p99 = v }
    /Non-2xx|Socket errors/ { err = err $0 }
    END { printf "%.0f %.2f %s\n", rps, p99, (err == "" ? "-" : "errors") }'
}
