#!/usr/bin/env bash
# How the cost of one GET /metrics and one GET / grows with the host's files: instructions per
# request counted by callgrind (exact where timings swing), for a meminfo of 1 to 100,000 keys, a
# net/dev of 1 to 100,000 interfaces (each with its sysfs directory) and a mount table of 1 to
# 100,000 mounts, each once more with one entry given twice. The trees come from
# bench/proc_tree.py; the service reads them through HOST_PROC, HOST_SYS and HOST_ROOT. Beside each
# figure: the instructions each added entry cost since the size before, steady when the cost is
# linear, growing with the size when it is not.
#
# The service runs under callgrind in a network namespace of its own. After one request of each
# kind (not counted) the counters are zeroed, HP_SCALING_REQUESTS requests are made and the
# counters dumped. A request that takes longer than HP_SCALING_LIMIT seconds under callgrind is
# given up: its point reads "over", and the larger sizes of that shape are not tried.
#
# Usage: bash bench/scrape_scaling.sh [binary]     (as root: it makes a network namespace)
# Environment: HP_SCALING_SIZES ("1 10 100 1000 10000 100000"),
#              HP_SCALING_SHAPES ("meminfo meminfo_repeated netdev netdev_repeated mountinfo
#              mountinfo_repeated"),
#              HP_SCALING_REQUESTS (3), HP_SCALING_LIMIT (300).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${1:-build/release/main/hostpulse}")
if [ -z "${HP_SCALING_INSIDE:-}" ]; then
  for tool in valgrind callgrind_control curl unshare ip; do
    command -v "$tool" >/dev/null || { echo "bench/scrape_scaling.sh needs $tool" >&2; exit 1; }
  done
  exec unshare -n -- env HP_SCALING_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
SIZES=${HP_SCALING_SIZES:-1 10 100 1000 10000 100000}
SHAPES=${HP_SCALING_SHAPES:-meminfo meminfo_repeated netdev netdev_repeated mountinfo
  mountinfo_repeated}
REQUESTS=${HP_SCALING_REQUESTS:-3}
LIMIT=${HP_SCALING_LIMIT:-300}
WORK=$(mktemp -d /tmp/hp-scaling.XXXXXX)
PID=
stop() {
  if [ -n "$PID" ]; then
    kill -KILL "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    PID=
  fi
}
trap 'stop; rm -rf "$WORK"' EXIT

# get PATH: one request within the limit; false when it failed or took too long.
get() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time "$LIMIT" "http://127.0.0.1:1323$1")" = 200 ]
}

# count PATH: instructions of REQUESTS requests for PATH, from zeroed counters to a dump.
count() {
  local before
  before=$(ls "$WORK"/cg.out.* 2>/dev/null | wc -l)
  callgrind_control -z "$PID" >/dev/null 2>&1
  for _ in $(seq "$REQUESTS"); do get "$1" || return 1; done
  callgrind_control -d "$PID" >/dev/null 2>&1
  local dump
  for _ in $(seq 100); do
    dump=$(ls -t "$WORK"/cg.out.* 2>/dev/null | head -1)
    [ "$(ls "$WORK"/cg.out.* 2>/dev/null | wc -l)" -gt "$before" ] && break
    sleep 0.1
  done
  awk -v n="$REQUESTS" '/^summary:/ { printf "%.0f", $2 / n }' "$dump"
}

# point SHAPE SIZE: "metrics status" instructions per request, or "over".
point() {
  rm -rf "$WORK/tree" "$WORK"/cg.out*
  PYTHONPATH=tests/harness /usr/bin/python3 -B bench/proc_tree.py "$WORK/tree" --shape "$1" --size "$2"
  HOST_PROC="$WORK/tree/proc" HOST_SYS="$WORK/tree/sys" HOST_ROOT="$WORK/tree" \
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$BIN" \
    >"$WORK/svc.out" 2>"$WORK/vg.err" &
  PID=$!
  for _ in $(seq 300); do
    (exec 3<>/dev/tcp/127.0.0.1/1323) 2>/dev/null && break
    sleep 0.2
  done
  local metrics status
  if get /metrics && get / && metrics=$(count /metrics) && status=$(count /); then
    echo "$metrics $status"
  else
    echo over
  fi
  stop
}

printf '%-17s %8s %16s %12s %16s %12s\n' shape entries "GET /metrics" "per entry" "GET /" "per entry"
for shape in $SHAPES; do
  prev_n=0 prev_m=0 prev_s=0
  for n in $SIZES; do
    read -r m s <<<"$(point "$shape" "$n")"
    if [ "$m" = over ]; then
      printf '%-17s %8s %16s\n' "$shape" "$n" "over ${LIMIT} s"
      break
    fi
    awk -v shape="$shape" -v n="$n" -v m="$m" -v s="$s" -v pn="$prev_n" -v pm="$prev_m" \
      -v ps="$prev_s" 'BEGIN {
        dm = (pn > 0) ? sprintf("%.0f", (m - pm) / (n - pn)) : "-"
        ds = (pn > 0) ? sprintf("%.0f", (s - ps) / (n - pn)) : "-"
        printf "%-17s %8d %16.0f %12s %16.0f %12s\n", shape, n, m, dm, s, ds
      }'
    prev_n=$n prev_m=$m prev_s=$s
  done
done
