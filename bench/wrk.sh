#!/usr/bin/env bash
# Load test of the release binary with wrk: 1 and 64 connections, 10 s each, on 127.0.0.1:1323.
# Prints requests/s and the 99th-percentile latency of each run, then stops the binary. A third
# run at 64 connections asks for a missing path, the same work without a snapshot.
# On a shared machine run it in a private network namespace:
#   unshare -n sh -c 'ip link set lo up && bash bench/wrk.sh'
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null && cmake --build --preset release -j 6 >/dev/null
# Output goes through a FIFO: the listening line is awaited, the access lines are thrown away.
dir=$(mktemp -d)
mkfifo "$dir/out"
build/release/main/hostpulse >"$dir/out" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
exec 3<"$dir/out"
started=
while IFS= read -r -t 10 line <&3; do
  case $line in *'http server started on'*) started=1; break ;; esac
done
[ -n "$started" ] || { echo "the service did not start"; exit 1; }
cat <&3 >/dev/null &

threads=$(nproc)
run() {  # connections, path, label
  local t=$(( $1 < threads ? $1 : threads ))
  local report rps p99
  report=$(wrk --latency -t "$t" -c "$1" -d 10s "http://127.0.0.1:1323$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$report")
  printf '%-10s connections=%-3s requests/s=%s p99=%s\n' "$3" "$1" "$rps" "$p99"
}
run 1 / "GET /"
run 64 / "GET /"
# The same server without a snapshot: the 404 answer, to see what the snapshot costs.
run 64 /missing "GET 404"
