#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan), replays every committed regression
# input, then fuzzes each target for a bounded time from its seed corpus.
#   fuzz/run.sh [seconds per target (default 30)] [target ...]
# HP_FUZZ_RUNS=N also ends a target after N executions, whichever comes first.
# A crash or failed check is copied to fuzz/regressions/<target>/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")"
secs="${1:-30}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 6 >/dev/null
bin=../build/fuzz
# Symbolised stacks in the logs.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
mapfile -t all < <(cd "$bin" && ls ./*_fuzz | sed 's|^\./||; s|_fuzz$||' | sort)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi

# The targets' scratch proc directories, removed however the runs end.
scratch=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo /tmp)/hpfuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export HP_FUZZ_TMPDIR="$scratch"

failed=0
summary=()
for t in "${targets[@]}"; do
  exe="$bin/${t}_fuzz"
  regressions=(regressions/"$t"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! "$exe" "${regressions[@]}" >"$bin/$t.replay.log" 2>&1; then
      echo "$t: a committed regression input fails again; see build/fuzz/$t.replay.log"
      tail -n 20 "$bin/$t.replay.log"
      failed=1
    fi
  fi

  work="$bin/corpus/$t"
  art="$bin/artifacts/$t"
  mkdir -p "$work" "$art"
  log="$bin/$t.log"
  set +e
  "$exe" -max_total_time="$secs" ${HP_FUZZ_RUNS:+-runs="$HP_FUZZ_RUNS"} -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$art/" "$work" "corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(grep -a -o -E '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  crashes=0
  for a in "$art"/*; do
    [ -e "$a" ] || continue
    mkdir -p "regressions/$t"
    cp "$a" "regressions/$t/"
    crashes=$((crashes + 1))
    rm -f "$a"
  done
  if [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ]; then crashes=1; fi
  if [ "$crashes" -gt 0 ]; then
    failed=1
    echo "$t: failed (exit $rc); input kept in fuzz/regressions/$t/, log build/fuzz/$t.log"
    grep -a -m 1 -A 3 -E 'fuzz check failed|ERROR: (Address|Undefined|libFuzzer)|runtime error' \
      "$log" || tail -n 20 "$log"
  fi
  summary+=("$(printf '%-12s %12s executions  %d crashes' "$t" "${execs:-?}" "$crashes")")
done

printf '%s\n' "fuzzing, ${secs}s per target:" "${summary[@]}"
exit "$failed"
