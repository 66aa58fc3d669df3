#!/usr/bin/env bash
# Each collector alone, and the whole default scrape, on this machine's proc and sysfs files:
# CPU per run (bench/collectors_bench: user and system time over many runs), instructions per run
# in user space (callgrind: the difference of two runs of N1 and N2 collections over N2 - N1, so
# start-up drops out) and system calls per run (strace -c, the same difference). The system calls
# show where the kernel's share goes: sysfs reading per interface, the mount table, statfs.
#
# Usage: bash bench/collectors.sh
# Environment: HP_COLLECTORS_BENCH (build/release/bench/collectors_bench, built when it is the
#              default), HP_CG_N1 (20), HP_CG_N2 (220), HP_COLLECTORS_RUNS (2000).
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${HP_COLLECTORS_BENCH:-}
if [ -z "$BENCH" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target collectors_bench >/dev/null
  BENCH=build/release/bench/collectors_bench
fi
N1=${HP_CG_N1:-20}
N2=${HP_CG_N2:-220}
WORK=$(mktemp -d /tmp/hp-collectors.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

"$BENCH" --runs "${HP_COLLECTORS_RUNS:-2000}" >"$WORK/cpu"

# instructions NAME N: callgrind's total for N runs of NAME alone.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.$1.$2" "$BENCH" --only "$1" --runs "$2" \
    >/dev/null 2>&1
  awk '/^summary:/ { print $2 }' "$WORK/cg.$1.$2"
}
# syscalls NAME N: system calls of N runs of NAME alone, every thread.
syscalls() {
  strace -f -c -o "$WORK/st.$1.$2" "$BENCH" --only "$1" --runs "$2" >/dev/null 2>&1
  awk '$NF == "total" { print $(NF - 2) }' "$WORK/st.$1.$2"
}

echo "Each collector alone ($(nproc) cores; CPU over ${HP_COLLECTORS_RUNS:-2000} runs," \
  "instructions and system calls per run from $N1 and $N2 runs)"
printf "  %-12s %12s %14s %10s %8s\n" collector "us CPU/run" "instructions" syscalls bytes
while read -r name us bytes; do
  [ "$name" = collector ] && continue
  only=$name
  [ "$name" = "(scrape)" ] && only=scrape
  i=n/a
  s=n/a
  if command -v valgrind >/dev/null; then
    i=$(awk -v a="$(instructions "$only" "$N1")" -v b="$(instructions "$only" "$N2")" \
      -v n=$((N2 - N1)) 'BEGIN { printf "%.0f", (b - a) / n }')
  fi
  if command -v strace >/dev/null; then
    s=$(awk -v a="$(syscalls "$only" "$N1")" -v b="$(syscalls "$only" "$N2")" \
      -v n=$((N2 - N1)) 'BEGIN { printf "%.1f", (b - a) / n }')
  fi
  printf "  %-12s %12s %14s %10s %8s\n" "$name" "$us" "$i" "$s" "$bytes"
done <"$WORK/cpu"
