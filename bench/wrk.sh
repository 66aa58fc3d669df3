#!/usr/bin/env bash
# Load test of the release binary with wrk: 1 and 64 connections, 10 s each, on 127.0.0.1:1323.
# Prints requests/s and the 99th-percentile latency of each run, then stops the binary.
# On a shared machine run it in a private network namespace:
#   unshare -n sh -c 'ip link set lo up && bash bench/wrk.sh'
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset release >/dev/null
out=$(mktemp)
build/release/main/hostpulse >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$out"' EXIT

# Wait for the listening line (bounded: 100 tries of 50 ms).
for _ in $(seq 100); do
  grep -q 'http server started on' "$out" && break
  kill -0 "$pid" 2>/dev/null || { cat "$out"; exit 1; }
  sleep 0.05
done
grep -q 'http server started on' "$out" || { echo "the service did not start"; cat "$out"; exit 1; }

threads=$(nproc)
for conns in 1 64; do
  t=$(( conns < threads ? conns : threads ))
  report=$(wrk --latency -t "$t" -c "$conns" -d 10s http://127.0.0.1:1323/)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$report")
  printf 'connections=%-3s requests/s=%s p99=%s\n' "$conns" "$rps" "$p99"
done
