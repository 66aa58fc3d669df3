#!/usr/bin/env bash
# Builds a release binary and measures it side by side, in one run, on loopback, inside a network
# namespace of its own: the bare system-call floors of a snapshot (every file opened, read and
# closed; and kept descriptors re-read with pread), the bare HTTP exchange (the service's own
# OPTIONS *), the service at 1 and 64 connections, and a peer doing comparable work (Prometheus
# node exporter with only its cpu, meminfo, loadavg, netdev, filesystem and time collectors,
# started here as a plain process in the same private namespace). Prints every figure, every
# ratio and whether each target is met. Nothing of the machine's own is started, stopped or
# changed: a node exporter the machine runs as a service keeps running, in its own namespace.
#
# Ends with bench/metrics.sh: the cost of GET /metrics beside GET / and node exporter's scrape.
#
# Usage: bash bench/harness.sh        (as root: it installs packages and makes a namespace)
# Environment: HP_BENCH_SECONDS (10) per load run, HP_IDLE_SECONDS (30) for the idle check,
#              HP_WRK_THREADS (4) wrk threads at 64 connections, HP_IDLE_CONNECTIONS (10000),
#              HP_BENCH_BINARY (build/release/main/hostpulse) the binary measured.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${HP_HARNESS_INSIDE:-}" ]; then
  . tools/deps.sh
  hp_need_packages "${HP_BUILD_PACKAGES[@]}" wrk prometheus-node-exporter python3 iproute2
  cmake --workflow --preset release >/dev/null
  # The floor once more in the host's own namespace, where /proc/net/dev lists every interface
  # of the machine rather than lo alone.
  host_floor=$(mktemp /tmp/hp-floor.XXXXXX)
  counts="1 2 4"; [ "$(nproc)" -gt 8 ] && counts="$counts 8"
  build/release/bench/floor_threads 2 $counts "$(nproc)" >"$host_floor"
  exec unshare -n -- env HP_HARNESS_INSIDE=1 HP_HOST_FLOOR="$host_floor" bash "$0" "$@"
fi

ip link set lo up
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

SECONDS_PER_RUN=${HP_BENCH_SECONDS:-10}
IDLE_SECONDS=${HP_IDLE_SECONDS:-30}
WRK_THREADS=${HP_WRK_THREADS:-4}
IDLE_CONNS=${HP_IDLE_CONNECTIONS:-10000}
BIN=${HP_BENCH_BINARY:-build/release/main/hostpulse}
FLOOR=build/release/bench/floor_threads
PEER_PORT=9100
CLK_TCK=$(getconf CLK_TCK)
CORES=$(nproc)
. bench/lib.sh
start_work hp-harness "${HP_HOST_FLOOR:-}"

threads_of() { ls "/proc/$1/task" | wc -l; }
# Context switches of all of a process's threads: how often its threads slept and were woken.
switches() { cat "/proc/$1"/task/*/status 2>/dev/null | awk '/ctxt_switches:/ { s += $2 } END { print s + 0 }'; }

# Figures of one load run, by name: R[name.rps], R[name.p50] (µs), R[name.p99] (µs),
# R[name.cpu] (µs of the server's CPU per request), R[name.requests], R[name.errors].
declare -A R

# load NAME PID CONNECTIONS THREADS URL [LUA]
load() {
  local name=$1 pid=$2 conns=$3 wthreads=$4 url=$5 lua=${6:-}
  local out="$WORK/$name.wrk" t0 t1 c0 c1 u0 u1
  t0=$(ticks "$pid")
  u0=$(uticks "$pid")
  c0=$(switches "$pid")
  wrk -t "$wthreads" -c "$conns" -d "${SECONDS_PER_RUN}s" --latency ${lua:+-s "$lua"} "$url" >"$out"
  t1=$(ticks "$pid")
  u1=$(uticks "$pid")
  c1=$(switches "$pid")
  R[$name.requests]=$(awk '/requests in/ { print $1 }' "$out")
  R[$name.rps]=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$out")
  R[$name.errors]=$(awk '/Non-2xx|Socket errors/ { s = s $0 " " } END { print s }' "$out")
  R[$name.p50]=$(awk -f bench/wrk_us.awk -v q=50% "$out")
  R[$name.p99]=$(awk -f bench/wrk_us.awk -v q=99% "$out")
  R[$name.cpu]=$(awk -v t=$((t1 - t0)) -v n="${R[$name.requests]}" -v hz="$CLK_TCK" \
                     'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
  R[$name.user]=$(awk -v t=$((u1 - u0)) -v n="${R[$name.requests]}" -v hz="$CLK_TCK" \
                      'BEGIN { printf "%.1f", t * 1e6 / hz / n }')
  R[$name.switches]=$(awk -v c=$((c1 - c0)) -v n="${R[$name.requests]}" 'BEGIN { printf "%.2f", c / n }')
}

echo "hostpulse harness: $CORES cores, ${SECONDS_PER_RUN}s per load run, $(date -u +%FT%TZ)"
echo

# --- The floor: system calls of one snapshot, no HTTP, no formatting -------------------------
# 8 threads too where there are more cores: on some kernels opening /proc/net/dev collapses
# between 8 and all cores, and the best multi-thread floor lies in between.
FLOOR_COUNTS="1 2 4"
[ "$CORES" -gt 8 ] && FLOOR_COUNTS="$FLOOR_COUNTS 8"
"$FLOOR" 2 $FLOOR_COUNTS "$CORES" >"$WORK/floor"
# floor_us KIND THREADS KEY: a figure of one floor (snapshot: open/read/close; kept: pread).
floor_us() { awk -v kind="$1" -v t="$2" -v k="$3" '$1 == kind && $2 == "threads=" t {
  for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] / (k == "per_s" ? 1 : 1000) } }' "$WORK/floor"; }
FLOOR_OPEN_CPU_US=$(floor_us snapshot 1 cpu_ns_per_op)
FLOOR_CPU_US=$(floor_us kept 1 cpu_ns_per_op)
# The best floor throughput at any thread count, of either kind.
FLOOR_BEST=$(awk '$1 == "snapshot" || $1 == "kept" { split($4, kv, "="); if (kv[2] > b) b = kv[2] } END { print b }' "$WORK/floor")

# --- Start the service and the peer ------------------------------------------------------------
start_pair
curl -fsS -o /dev/null http://127.0.0.1:1323/
curl -fsS -o /dev/null "http://127.0.0.1:$PEER_PORT/metrics"
SVC_RSS_IDLE=$(rss "$SVC")
PEER_RSS_IDLE=$(rss "$PEER")

# --- Idle: no CPU at all while nobody asks ----------------------------------------------------
s0=$(ticks "$SVC"); p0=$(ticks "$PEER")
sleep "$IDLE_SECONDS"
SVC_IDLE_TICKS=$(($(ticks "$SVC") - s0)); PEER_IDLE_TICKS=$(($(ticks "$PEER") - p0))

# --- The bare HTTP exchange: OPTIONS * takes no snapshot ----------------------------------------
load http1 "$SVC" 1 1 http://127.0.0.1:1323 bench/options_star.lua
load http64 "$SVC" 64 "$WRK_THREADS" http://127.0.0.1:1323 bench/options_star.lua

# --- The service and the peer at 1 and 64 connections ----------------------------------------
load svc1 "$SVC" 1 1 http://127.0.0.1:1323/
load svc64 "$SVC" 64 "$WRK_THREADS" http://127.0.0.1:1323/
SVC_RSS_LOAD=$(rss "$SVC")
SVC_THREADS=$(threads_of "$SVC")
load peer1 "$PEER" 1 1 "http://127.0.0.1:$PEER_PORT/metrics"
load peer64 "$PEER" 64 "$WRK_THREADS" "http://127.0.0.1:$PEER_PORT/metrics"
PEER_RSS_LOAD=$(rss "$PEER")

# --- Many idle connections -------------------------------------------------------------------
hold() { PYTHONPATH=tests/harness /usr/bin/python3 -B bench/hold_conns.py "$@"; }
SVC_HOLD=$(hold --port 1323 --path / --count "$IDLE_CONNS" --pid "$SVC")
PEER_HOLD=$(hold --port "$PEER_PORT" --path /metrics --count "$IDLE_CONNS" --pid "$PEER")
kv() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }
SVC_RSS_HOLD=$(kv "$SVC_HOLD" rss_kib)
PEER_RSS_HOLD=$(kv "$PEER_HOLD" rss_kib)

kill "$SVC" "$PEER" 2>/dev/null || true

# --- Report ------------------------------------------------------------------------------------
# print_floor FILE: the output of bench/floor_threads as a table.
print_floor() {
  echo "             open/read/close                          kept descriptors, pread"
  awk '$1 == "snapshot" || $1 == "kept" { split($2, a, "="); split($4, b, "="); split($5, c, "=")
    split($6, d, "="); t = a[2]; seen[t] = 1
    if ($1 == "snapshot") { o[t] = sprintf("%8d/s %7.1f us/thr %6.1f us CPU", b[2], c[2] / 1000, d[2] / 1000) }
    else { k[t] = sprintf("%8d/s %7.1f us/thr %6.1f us CPU", b[2], c[2] / 1000, d[2] / 1000) } }
    END { for (t in seen) printf "  %2d threads: %s   %s\n", t, o[t], k[t] }' "$1" | sort -n -k1
  echo "  one reading per file, CPU per thread, 1 thread vs $CORES threads:"
  echo "                      open/read/close                 pread on a kept descriptor"
  awk -v cores="$CORES" '$1 == "open" || $1 == "pread" { split($2, a, "="); split($3, p, "="); split($6, c, "=")
    us[$1, p[2], a[2]] = c[2] / 1000; files[p[2]] = 1 }
    END { for (f in files) printf "    %-14s %7.1f us %7.1f us (x%4.1f)   %7.1f us %7.1f us (x%4.1f)\n", f,
          us["open", f, 1], us["open", f, cores], us["open", f, cores] / us["open", f, 1],
          us["pread", f, 1], us["pread", f, cores], us["pread", f, cores] / us["pread", f, 1] }' "$1" | sort
}
echo "Floors (bench/floor_threads: the system calls of one snapshot), in the test namespace (lo only)"
print_floor "$WORK/floor"
if [ -s "${HP_HOST_FLOOR:-}" ]; then
  echo "Floors in the host's namespace (every interface in /proc/net/dev)"
  print_floor "$HP_HOST_FLOOR"
fi
echo
row() {  # row LABEL NAME
  printf "  %-34s %7s req/s  p50 %8s us  p99 %8s us  CPU %7s us/req (user %6s)  %5s sw/req %s\n" \
    "$1" "${R[$2.rps]}" "${R[$2.p50]}" "${R[$2.p99]}" "${R[$2.cpu]}" "${R[$2.user]}" \
    "${R[$2.switches]}" "${R[$2.errors]}"
}
echo "HTTP (wrk, ${SECONDS_PER_RUN}s each; CPU is the server's utime+stime per request, sw its"
echo "  threads' context switches per request)"
row "bare exchange (OPTIONS *), 1 conn" http1
row "bare exchange (OPTIONS *), 64 conn" http64
row "hostpulse GET /, 1 conn" svc1
row "hostpulse GET /, 64 conn" svc64
row "peer GET /metrics, 1 conn" peer1
row "peer GET /metrics, 64 conn" peer64
echo
printf "Memory (VmRSS)       %12s %12s\n" hostpulse peer
printf "  idle               %9s KiB %9s KiB\n" "$SVC_RSS_IDLE" "$PEER_RSS_IDLE"
printf "  after load         %9s KiB %9s KiB\n" "$SVC_RSS_LOAD" "$PEER_RSS_LOAD"
printf "  %5d idle conns    %9s KiB %9s KiB\n" "$IDLE_CONNS" "$SVC_RSS_HOLD" "$PEER_RSS_HOLD"
printf "  new connection while holding them: %s ms (hostpulse), %s ms (peer)\n" \
  "$(kv "$SVC_HOLD" new_conn_ms)" "$(kv "$PEER_HOLD" new_conn_ms)"
printf "Idle CPU over %ss: %s ticks (hostpulse), %s ticks (peer); hostpulse threads: %s\n" \
  "$IDLE_SECONDS" "$SVC_IDLE_TICKS" "$PEER_IDLE_TICKS" "$SVC_THREADS"
echo

BASE_US=$(awk -v a="$FLOOR_CPU_US" -v b="${R[http1.cpu]}" 'BEGIN { printf "%.2f", a + b }')
BASE_OPEN_US=$(awk -v a="$FLOOR_OPEN_CPU_US" -v b="${R[http1.cpu]}" 'BEGIN { printf "%.2f", a + b }')
# The most a service of floor plus bare exchange could answer: their costs per request add up.
LIMIT_RPS=$(awk -v f="$FLOOR_BEST" -v h="${R[http64.rps]}" 'BEGIN { if (f > 0 && h > 0) printf "%.0f", 1 / (1 / f + 1 / h); else print 0 }')
r_floor=$(ratio "${R[svc1.cpu]}" "$BASE_US")
r_floor_open=$(ratio "${R[svc1.cpu]}" "$BASE_OPEN_US")
r_floor64=$(ratio "${R[svc64.cpu]}" "$BASE_US")
r_cpu1=$(ratio "${R[peer1.cpu]}" "${R[svc1.cpu]}")
r_cpu64=$(ratio "${R[peer64.cpu]}" "${R[svc64.cpu]}")
r_p99=$(ratio "${R[peer64.p99]}" "${R[svc64.p99]}")
r_thr=$(ratio "${R[svc64.rps]}" "$LIMIT_RPS")
echo "Ratios (one run)"
printf "  CPU/req at 1 conn / (kept floor %s us + bare exchange %s us = %s us): %s  (target <= 1.25: %s)\n" \
  "$FLOOR_CPU_US" "${R[http1.cpu]}" "$BASE_US" "$r_floor" "$(verdict "$r_floor" '<=' 1.25)"
printf "  CPU/req at 1 conn / (open/read/close floor %s us + bare exchange = %s us): %s\n" \
  "$FLOOR_OPEN_CPU_US" "$BASE_OPEN_US" "$r_floor_open"
printf "  CPU/req at 64 conn / (kept floor + bare exchange):                %s\n" "$r_floor64"
printf "  peer CPU/req / hostpulse CPU/req: %s at 1 conn, %s at 64 conn  (target >= 35: %s, %s)\n" \
  "$r_cpu1" "$r_cpu64" "$(verdict "$r_cpu1" '>=' 35)" "$(verdict "$r_cpu64" '>=' 35)"
printf "  peer p99 / hostpulse p99 at 64 conn: %s  (target >= 50: %s)\n" "$r_p99" "$(verdict "$r_p99" '>=' 50)"
printf "  hostpulse/peer: req/s %s (1 conn) %s (64 conn); p50 %s %s; p99 %s %s\n" \
  "$(ratio "${R[svc1.rps]}" "${R[peer1.rps]}")" "$(ratio "${R[svc64.rps]}" "${R[peer64.rps]}")" \
  "$(ratio "${R[svc1.p50]}" "${R[peer1.p50]}")" "$(ratio "${R[svc64.p50]}" "${R[peer64.p50]}")" \
  "$(ratio "${R[svc1.p99]}" "${R[peer1.p99]}")" "$(ratio "${R[svc64.p99]}" "${R[peer64.p99]}")"
printf "  hostpulse/peer RSS: idle %s, after load %s, %d conns %s\n" \
  "$(ratio "$SVC_RSS_IDLE" "$PEER_RSS_IDLE")" "$(ratio "$SVC_RSS_LOAD" "$PEER_RSS_LOAD")" \
  "$IDLE_CONNS" "$(ratio "$SVC_RSS_HOLD" "$PEER_RSS_HOLD")"
printf "  req/s at 64 conn / 1/(1/best floor %s/s + 1/bare exchange %s/s) = %s/s: %s  (target >= 0.6: %s)\n" \
  "$FLOOR_BEST" "${R[http64.rps]}" "$LIMIT_RPS" "$r_thr" "$(verdict "$r_thr" '>=' 0.6)"
printf "  RSS idle %s KiB (<= 6144: %s), after load %s KiB (<= 10240: %s), %d conns %s KiB (<= 65536: %s)\n" \
  "$SVC_RSS_IDLE" "$(verdict "$SVC_RSS_IDLE" '<=' 6144)" "$SVC_RSS_LOAD" \
  "$(verdict "$SVC_RSS_LOAD" '<=' 10240)" "$IDLE_CONNS" "$SVC_RSS_HOLD" \
  "$(verdict "$SVC_RSS_HOLD" '<=' 65536)"
printf "  idle CPU %s ticks over %ss (target 0: %s)\n" "$SVC_IDLE_TICKS" "$IDLE_SECONDS" \
  "$(verdict "$SVC_IDLE_TICKS" '<=' 0)"

# The Prometheus scrape beside the JSON request and node exporter's scrape, in a namespace of its
# own (its ports are free there whatever this run left behind).
echo
echo "GET /metrics beside GET / and node exporter's scrape (bench/metrics.sh)"
HP_BENCH_BINARY="$BIN" env -u HP_HARNESS_INSIDE bash bench/metrics.sh
