#!/usr/bin/env bash
# hostpulse(8) renders without a single groff warning, and man shows its sections.
# Usage: manpage_test.sh <packaging dir>
set -euo pipefail
page="$1/hostpulse.8"
command -v groff >/dev/null || { echo "SKIPPED: groff is missing (Debian package groff-base)"; exit 77; }

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAILED: groff warns about $page:"; echo "$warnings"; exit 1
fi

if command -v man >/dev/null; then
  text=$(MANWIDTH=80 man -l "$page" 2>&1)
  for section in NAME SYNOPSIS DESCRIPTION "THE STATUS DOCUMENT" ENVIRONMENT OUTPUT \
                 "ACCESS LOG SAFETY" "EXIT STATUS" EXAMPLES; do
    grep -qx "$section" <<<"$text" || { echo "FAILED: no section $section in man -l output"; exit 1; }
  done
fi
echo "hostpulse.8 renders cleanly"
