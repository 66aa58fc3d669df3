#!/usr/bin/env bash
# How a scrape's cost grows with the host, side by side: fixture hosts (bench/scaling_tree.py) of
# 1 to 1,024 CPUs, 1 to 4,096 interfaces, 1 to 1,000 mounts and 1 to 256 disks, each read by
# hostpulse (HOST_PROC, HOST_SYS, HOST_ROOT) and by node exporter (--path.procfs, --path.sysfs,
# --path.rootfs, --path.udev.data, and /proc/net/dev rather than netlink, so both read the same
# files) with their default collectors, in a network namespace of its own. For each size: the
# server's CPU per scrape (utime + stime over back-to-back scrapes on one keep-alive connection, the
# two exporters in alternating rounds, the median round), the ratio, and hostpulse's cost per added CPU,
# interface, mount or disk, which stays flat where the growth is linear.
#
# Usage: bash bench/scaling.sh [cpus|interfaces|mounts|disks ...]   (as root; about 6 minutes)
# Environment: HP_SCALING_SECONDS (3) per load run, HP_SCALING_ROUNDS (2),
#              HP_SCALING_CPUS, _INTERFACES, _MOUNTS, _DISKS (the sizes, space apart),
#              HP_BENCH_BINARY (build/release/main/hostpulse, built when it is the default).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib.sh
enter_namespace HP_SCALING_INSIDE "prometheus-node-exporter python3 curl" hostpulse "$@"
SECONDS_PER_RUN=${HP_SCALING_SECONDS:-3}
MIN_SCRAPES=3
ROUNDS=${HP_SCALING_ROUNDS:-2}
BIN=$(realpath "${HP_BENCH_BINARY:-build/release/main/hostpulse}")
PEER_PORT=9100
CLK_TCK=$(getconf CLK_TCK)
start_work hp-host-sizes

declare -A SIZES=(
  [cpus]="${HP_SCALING_CPUS:-1 4 16 64 256 1024}"
  [interfaces]="${HP_SCALING_INTERFACES:-1 16 64 256 1024 4096}"
  [mounts]="${HP_SCALING_MOUNTS:-1 10 100 1000}"
  [disks]="${HP_SCALING_DISKS:-1 4 16 64 256}"
)
DIMENSIONS=("$@")
[ ${#DIMENSIONS[@]} -gt 0 ] || DIMENSIONS=(cpus interfaces mounts disks)

# per_scrape PID PORT: µs of PID's CPU per scrape while one keep-alive client scrapes PORT back to
# back, for SECONDS_PER_RUN and at least MIN_SCRAPES scrapes (a scrape of the largest trees can
# take longer than a run).
per_scrape() {
  local pid=$1 port=$2 t0 t1 n
  t0=$(ticks "$pid")
  n=$(python3 - "$port" "$SECONDS_PER_RUN" "$MIN_SCRAPES" <<'PY'
import http.client, sys, time
port, seconds, least = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
n, end = 0, time.monotonic() + seconds
while n < least or time.monotonic() < end:
    c.request("GET", "/metrics")
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"GET /metrics on port {port} answered {r.status}")
    n += 1
print(n)
PY
)
  t1=$(ticks "$pid")
  awk -v t=$((t1 - t0)) -v n="$n" -v hz="$CLK_TCK" 'BEGIN { printf "%.1f\n", t * 1e6 / hz / n }'
}

# stop PID: ends one of the exporters started here.
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# measure DIMENSION N: appends "N hostpulse_us peer_us ratio series" to $WORK/results.
measure() {
  local tree="$WORK/tree" r hs=() ps=() rs=()
  rm -rf "$tree"
  python3 bench/scaling_tree.py "$tree" "$1" "$2"
  HOST_PROC="$tree/proc" HOST_SYS="$tree/sys" HOST_ROOT="$tree/root" "$BIN" \
    >"$WORK/service.out" &
  SVC=$!
  PIDS+=("$SVC")
  prometheus-node-exporter --web.listen-address="127.0.0.1:$PEER_PORT" \
    --path.procfs="$tree/proc" --path.sysfs="$tree/sys" --path.rootfs="$tree/root" \
    --path.udev.data="$tree/root/run/udev/data" --no-collector.netdev.netlink \
    >"$WORK/peer.out" 2>&1 &
  PEER=$!
  PIDS+=("$PEER")
  wait_port 1323
  wait_port "$PEER_PORT"
  curl -fsS -o "$WORK/scrape" http://127.0.0.1:1323/metrics
  curl -fsS -o /dev/null "http://127.0.0.1:$PEER_PORT/metrics"
  if grep -q 'failed:' "$WORK/service.out"; then
    echo "a collector failed on the $1 tree of $2:" >&2
    grep 'failed:' "$WORK/service.out" | sort | uniq -c >&2
    exit 1
  fi
  for r in $(seq "$ROUNDS"); do
    hs+=("$(per_scrape "$SVC" 1323)")
    ps+=("$(per_scrape "$PEER" "$PEER_PORT")")
    rs+=("$(ratio "${ps[-1]}" "${hs[-1]}")")
  done
  stop "$SVC"
  stop "$PEER"
  echo "$2 $(median "${hs[@]}") $(median "${ps[@]}") $(median "${rs[@]}")" \
    "$(grep -c '^node_' "$WORK/scrape")" >>"$WORK/results"
}

echo "Scrape cost by host size: $(nproc) cores, $ROUNDS alternating rounds of" \
  "${SECONDS_PER_RUN}s per figure, $(date -u +%FT%TZ)"
worst=""
for dim in "${DIMENSIONS[@]}"; do
  echo
  printf "%-10s %8s %16s %16s %8s %14s\n" "$dim" series "hostpulse us" "node exp. us" ratio \
    "us per added"
  : >"$WORK/results"
  for n in ${SIZES[$dim]}; do measure "$dim" "$n"; done
  first=""
  while read -r n h p q series; do
    [ -n "$first" ] || first="$h"
    per="-"
    if [ "$n" -gt 1 ]; then
      per=$(awk -v h="$h" -v f="$first" -v n="$n" 'BEGIN { printf "%.2f", (h - f) / (n - 1) }')
    fi
    printf "%-10s %8s %16s %16s %8s %14s\n" "$n" "$series" "$h" "$p" "$q" "$per"
    if [ -z "$worst" ] || awk -v a="$q" -v b="$worst" 'BEGIN { exit !(a < b) }'; then worst=$q; fi
  done <"$WORK/results"
done
echo
printf "Lowest ratio, node exporter / hostpulse, over every size: %s  (target >= 15: %s)\n" \
  "$worst" "$(verdict "$worst" '>=' 15)"
