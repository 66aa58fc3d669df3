#!/usr/bin/env bash
# The cost of a Prometheus scrape, side by side in one run, on loopback inside a network namespace
# of its own: the server's CPU (utime + stime from /proc/PID/stat) per request for hostpulse's
# GET /, its GET /metrics (every default collector), and node exporter's GET /metrics with every
# collector it runs by default. Each is loaded by wrk at one connection; the rounds alternate so
# drifting load on the machine hits all three alike, and the median of the rounds' figures and of
# their ratios counts. Prints the figures, the ratios and whether the target is met: node
# exporter's default scrape at least 15x hostpulse's.
#
# Usage: bash bench/metrics.sh        (as root: it makes a network namespace)
# Then, where valgrind is installed, the service's own instructions per request (callgrind, 200
# requests each), a figure the machine's other load does not sway, and each collector alone
# (bench/collectors.sh).
#
# Environment: HP_METRICS_SECONDS (5) per load run, HP_METRICS_ROUNDS (3),
#              HP_METRICS_CALLGRIND (1; 0 skips the instruction counts),
#              HP_BENCH_BINARY (build/release/main/hostpulse, built when it is the default).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib.sh
enter_namespace HP_METRICS_INSIDE "wrk prometheus-node-exporter" "hostpulse collectors_bench" "$@"
SECONDS_PER_RUN=${HP_METRICS_SECONDS:-5}
ROUNDS=${HP_METRICS_ROUNDS:-3}
BIN=$(realpath "${HP_BENCH_BINARY:-build/release/main/hostpulse}")
PEER_PORT=9100
CLK_TCK=$(getconf CLK_TCK)
start_work hp-metrics

start_pair default
curl -fsS -o /dev/null http://127.0.0.1:1323/
curl -fsS -o "$WORK/scrape" http://127.0.0.1:1323/metrics
curl -fsS -o "$WORK/peer_scrape" "http://127.0.0.1:$PEER_PORT/metrics"

echo "hostpulse /metrics cost: $(nproc) cores, $ROUNDS rounds of ${SECONDS_PER_RUN}s per figure," \
  "$(date -u +%FT%TZ)"
echo "  scrape sizes: hostpulse $(wc -c <"$WORK/scrape") bytes," \
  "node exporter $(wc -c <"$WORK/peer_scrape") bytes"
declare -a JSON SCRAPE PEERS RJSON RPEER
for r in $(seq "$ROUNDS"); do
  read -r j jn < <(cpu_per_request "$SVC" http://127.0.0.1:1323/)
  read -r m mn < <(cpu_per_request "$SVC" http://127.0.0.1:1323/metrics)
  read -r p pn < <(cpu_per_request "$PEER" "http://127.0.0.1:$PEER_PORT/metrics")
  JSON+=("$j"); SCRAPE+=("$m"); PEERS+=("$p")
  RJSON+=("$(awk -v a="$m" -v b="$j" 'BEGIN { print a / b }')")
  RPEER+=("$(awk -v a="$p" -v b="$m" 'BEGIN { print a / b }')")
  printf "  round %d: GET / %7s us/req (%d req)  GET /metrics %7s us/req (%d req)" \
    "$r" "$j" "$jn" "$m" "$mn"
  printf "  node exporter %8s us/req (%d req)\n" "$p" "$pn"
done
if grep -q 'failed:' "$WORK/service.out"; then
  echo "a reader failed during the run:" >&2
  grep 'failed:' "$WORK/service.out" | sort | uniq -c >&2
  exit 1
fi

J=$(median "${JSON[@]}")
M=$(median "${SCRAPE[@]}")
P=$(median "${PEERS[@]}")
# Each round's own ratios, from figures taken seconds apart; their median.
r_json=$(printf "%.2f" "$(median "${RJSON[@]}")")
r_peer=$(printf "%.2f" "$(median "${RPEER[@]}")")
echo "CPU per request (median round; the server's utime+stime, wrk at 1 connection)"
printf "  hostpulse GET /          %8s us\n" "$J"
printf "  hostpulse GET /metrics   %8s us\n" "$M"
printf "  node exporter /metrics   %8s us\n" "$P"
echo "Ratios (median of the rounds' own ratios)"
printf "  /metrics / GET /:               %6s  (every default collector against one document)\n" "$r_json"
printf "  node exporter / hostpulse scrape: %6s  (target >= 15: %s)\n" "$r_peer" \
  "$(verdict "$r_peer" '>=' 15)"

# --- Instructions per request, under callgrind ------------------------------------------------
if [ "${HP_METRICS_CALLGRIND:-1}" = 1 ] && command -v valgrind >/dev/null &&
   command -v callgrind_control >/dev/null; then
  kill "$SVC" 2>/dev/null || true
  wait "$SVC" 2>/dev/null || true
  (cd "$WORK" && exec valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" "$BIN" \
     >"$WORK/cg.service.out" 2>"$WORK/cg.log") &
  CG=$!
  PIDS+=("$CG")
  for i in $(seq 300); do
    if (exec 3<>/dev/tcp/127.0.0.1/1323) 2>/dev/null; then break; fi
    sleep 0.1
  done
  VG=$CG  # the subshell became valgrind
  curl -fsS -o /dev/null http://127.0.0.1:1323/
  curl -fsS -o /dev/null http://127.0.0.1:1323/metrics
  instructions() {  # instructions PATH: the service's instructions per request for PATH
    callgrind_control -z "$VG" >/dev/null 2>&1
    /usr/bin/python3 - "$1" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", 1323, timeout=30)
for _ in range(200):
    c.request("GET", sys.argv[1])
    c.getresponse().read()
PY
    callgrind_control -d "$2" "$VG" >/dev/null 2>&1
    local f
    f=$(grep -l "^desc: Trigger: dump $2" "$WORK"/cg.out* | head -1)
    awk '/^summary:/ { printf "%.0f", $2 / 200 }' "$f"
  }
  IJ=$(instructions / json)
  IM=$(instructions /metrics metrics)
  echo "Instructions per request in the service (callgrind, user space only, 200 requests)"
  printf "  hostpulse GET /          %8s\n" "$IJ"
  printf "  hostpulse GET /metrics   %8s  (x%s)\n" "$IM" "$(ratio "$IM" "$IJ")"
  echo "  (the kernel's work, reading the proc files and the socket, is most of the CPU above)"
  # Each collector alone, reading what the scrapes above read.
  kill "$VG" 2>/dev/null || true
  wait "$VG" 2>/dev/null || true
  HP_COLLECTORS_BENCH="$(dirname "$BIN")/../bench/collectors_bench" bash bench/collectors.sh
fi
