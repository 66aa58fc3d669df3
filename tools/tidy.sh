#!/usr/bin/env bash
# clang-tidy with the repository's .clang-tidy over every C++ source of the project, in parallel,
# and over the project's headers they include; fails on any finding. The sources and their flags
# come from the ci build's compile database, the fuzz targets' from the fuzz build's (configured
# here), so run it after `cmake --preset ci`. clang-tidy-19, because clang 14 cannot parse
# libstdc++ 12's <expected>.
# Usage: bash tools/tidy.sh [source ...]   (paths from the repository's root; default: all)
# HP_TIDY_JOBS: clang-tidy runs at once (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tidy=clang-tidy-19
jobs=${HP_TIDY_JOBS:-$(nproc)}

command -v "$tidy" >/dev/null || { echo "tidy: no $tidy (Debian package clang-tidy-19)"; exit 1; }
[ -f build/ci/compile_commands.json ] || { echo "tidy: run cmake --preset ci first"; exit 1; }
(cd fuzz && cmake --preset fuzz >/dev/null)

# "database<TAB>source" for every source of ours: under the tree, not generated into build/.
sources() {
  python3 - "$root" "$@" <<'EOF'
import json, os, sys
root, wanted = sys.argv[1], {os.path.abspath(f) for f in sys.argv[2:]}
for db, under in (("build/ci", ""), ("build/fuzz", "fuzz/")):
    for entry in json.load(open(os.path.join(root, db, "compile_commands.json"))):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        rel = os.path.relpath(path, root)
        if rel.startswith(("..", "build/")) or not rel.startswith(under):
            continue
        if not wanted or path in wanted:
            print(f"{db}\t{path}")
EOF
}

logs=$(mktemp -d /tmp/hp-tidy.XXXXXX)
trap 'rm -rf "$logs"' EXIT
# The gcc-only warning switches of the ci flags are not clang's to judge.
export tidy logs
started=$(date +%s)
sources "$@" | sort -u >"$logs/sources"
count=$(wc -l <"$logs/sources")
[ "$count" -gt 0 ] || { echo "tidy: no sources of the project among: $*"; exit 1; }
# The translation units that pull in Asio and Beast take many times longer: start them first.
while IFS=$'\t' read -r db src; do
  if grep -q '^#include <boost/\|/server\.h"\|/router\.h"' "$src"; then
    printf '0\t%s\t%s\n' "$db" "$src"
  else
    printf '1\t%s\t%s\n' "$db" "$src"
  fi
done <"$logs/sources" | sort -k1,1 -s | cut -f2- | tr '\t' '\n' |
  xargs -d '\n' -n 2 -P "$jobs" bash -c '
    log="$logs/$(echo "$2" | tr / _).log"
    "$tidy" -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option \
      "$2" >"$log" 2>&1 || echo "exit $?" >>"$log"' _

# Findings, each with its notes and source lines, once however many units include its header.
# An analyser path that starts in our code may end inside Boost's headers, where neither a fix
# nor a NOLINT of ours can reach: such warnings are counted, not failed on. Errors always fail.
status=0
awk -v root="$root/" '
  # "fuzz/../main/x.h" is "main/x.h": the fuzz build includes through the parent directory.
  function tidy_path(line) {
    gsub(root, "", line)
    while (sub(/[^\/ ]+\/\.\.\//, "", line)) {}
    return line
  }
  function flush() {
    if (block == "") return
    if (!(head in seen)) { seen[head] = 1; if (keep) { printf "%s", block; kept++ } else dropped++ }
    block = ""
  }
  /^\/[^ ]*:[0-9]+:[0-9]+: (warning|error): / {
    flush()
    keep = index($0, root) == 1 || $0 ~ /: error: /
    head = tidy_path($0)
    block = head "\n"
    next
  }
  /^[0-9]+ (warning|error)s? (and [0-9]+ errors? )?generated\.$/ { next }
  /^Error while processing / { next }
  /^exit [0-9]+$/ { flush(); failed++; next }
  block != "" { block = block tidy_path($0) "\n" }
  END {
    flush()
    printf "tidy: %d findings", kept
    if (dropped) printf "; %d analyser warnings inside third-party headers not counted", dropped
    print ""
    exit (kept > 0 || failed > 0)
  }' "$logs"/*.log || status=1
echo "tidy: $count sources in $(( $(date +%s) - started )) s with $jobs jobs"
exit "$status"
