#!/usr/bin/env bash
# gzip for scrapes, side by side in one run, on loopback inside a network namespace of its own:
# for hostpulse's GET /metrics and node exporter's, each with every collector it runs by default,
# the bytes on the wire (the answer's head and body) and the server's CPU per scrape (utime +
# stime from /proc/PID/stat while wrk loads it at one connection), without Accept-Encoding and
# with "Accept-Encoding: gzip" as Prometheus sends it. The rounds alternate, so drifting load on
# the machine hits every figure alike; the medians count. Then the zlib level table behind the
# level hostpulse uses: bytes and CPU per compression of this machine's scrape and of node
# exporter's, and, where valgrind is installed, instructions per compression (callgrind), a
# figure the machine's other load does not sway.
#
# Usage: bash bench/gzip.sh        (as root: it makes a network namespace)
# Environment: HP_GZIP_SECONDS (5) per load run, HP_GZIP_ROUNDS (3),
#              HP_BENCH_BINARY (build/release/main/hostpulse, built when it is the default).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/lib.sh
enter_namespace HP_GZIP_INSIDE "wrk curl prometheus-node-exporter" "hostpulse gzip_bench" "$@"
SECONDS_PER_RUN=${HP_GZIP_SECONDS:-5}
ROUNDS=${HP_GZIP_ROUNDS:-3}
BIN=$(realpath "${HP_BENCH_BINARY:-build/release/main/hostpulse}")
GZIP_BENCH="$(dirname "$BIN")/../bench/gzip_bench"
PEER_PORT=9100
CLK_TCK=$(getconf CLK_TCK)
start_work hp-gzip

GZIP_HEADER="Accept-Encoding: gzip"

# wire URL [HEADER]: bytes of the answer on the wire, head and body, as "head body".
wire() {
  local args=(-fsS -o /dev/null -w '%{size_header} %{size_download}\n')
  [ -n "${2:-}" ] && args+=(-H "$2")
  curl "${args[@]}" "$1"
}

start_pair default
H=http://127.0.0.1:1323/metrics
P=http://127.0.0.1:$PEER_PORT/metrics
curl -fsS -o "$WORK/scrape" "$H"
curl -fsS -o "$WORK/peer_scrape" "$P"
# Both answer gzip when asked, and only then.
curl -fsS -D "$WORK/head" -o /dev/null -H "$GZIP_HEADER" "$H"
grep -qi '^content-encoding: gzip' "$WORK/head" || { echo "hostpulse sent no gzip" >&2; exit 1; }

echo "gzip for /metrics: $(nproc) cores, $ROUNDS rounds of ${SECONDS_PER_RUN}s per figure," \
  "$(date -u +%FT%TZ)"
read -r hh hb < <(wire "$H")
read -r hgh hgb < <(wire "$H" "$GZIP_HEADER")
read -r ph pb < <(wire "$P")
read -r pgh pgb < <(wire "$P" "$GZIP_HEADER")
echo "Bytes on the wire per scrape (head + body)"
printf "  %-28s %8s %8s %7s\n" "" "plain" "gzip" "ratio"
printf "  %-28s %8d %8d %7s\n" "hostpulse" $((hh + hb)) $((hgh + hgb)) \
  "$(ratio $((hh + hb)) $((hgh + hgb)))"
printf "  %-28s %8d %8d %7s\n" "node exporter" $((ph + pb)) $((pgh + pgb)) \
  "$(ratio $((ph + pb)) $((pgh + pgb)))"

declare -a HP HG PP PG
for r in $(seq "$ROUNDS"); do
  read -r us _ < <(cpu_per_request "$SVC" "$H"); HP+=("$us")
  read -r us _ < <(cpu_per_request "$SVC" "$H" "$GZIP_HEADER"); HG+=("$us")
  read -r us _ < <(cpu_per_request "$PEER" "$P"); PP+=("$us")
  read -r us _ < <(cpu_per_request "$PEER" "$P" "$GZIP_HEADER"); PG+=("$us")
  printf "  round %d: hostpulse %s / %s us, node exporter %s / %s us (plain / gzip)\n" "$r" \
    "${HP[-1]}" "${HG[-1]}" "${PP[-1]}" "${PG[-1]}"
done
mhp=$(median "${HP[@]}")
mhg=$(median "${HG[@]}")
mpp=$(median "${PP[@]}")
mpg=$(median "${PG[@]}")
echo "CPU per scrape (median round; the server's utime+stime, wrk at 1 connection)"
printf "  %-28s %8s %8s %7s\n" "" "plain" "gzip" "gzip/plain"
printf "  %-28s %8s %8s %7s\n" "hostpulse" "$mhp" "$mhg" "$(ratio "$mhg" "$mhp")"
printf "  %-28s %8s %8s %7s\n" "node exporter" "$mpp" "$mpg" "$(ratio "$mpg" "$mpp")"
printf "  node exporter / hostpulse:   %8s %8s\n" "$(ratio "$mpp" "$mhp")" "$(ratio "$mpg" "$mhg")"

echo "zlib levels on hostpulse's scrape of this machine (gzip_bench)"
"$GZIP_BENCH" --runs 300 | sed 's/^/  /'
echo "zlib levels on node exporter's scrape of this machine"
"$GZIP_BENCH" --runs 300 --text "$WORK/peer_scrape" | sed 's/^/  /'
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
  echo "Instructions per compression of hostpulse's scrape (callgrind, 20 runs each)"
  for level in 1 2 3 6 9; do
    valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.$level" \
      --toggle-collect='app::metrics::Gzip*' "$GZIP_BENCH" --only "$level" --runs 20 \
      >/dev/null 2>&1
    callgrind_annotate "$WORK/cg.$level" 2>/dev/null |
      awk -v l="$level" '/PROGRAM TOTALS/ { gsub(",", "", $1); printf "  level %d %10.0f\n", l, $1 / 20 }'
  done
fi
