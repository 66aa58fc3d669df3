#!/usr/bin/env bash
# The shipped alerting rules parse, lint clean, and fire (and stay quiet) as their unit tests say.
# Usage: prometheus_rules_test.sh <packaging dir>
set -euo pipefail
dir=$1/prometheus
if ! command -v promtool >/dev/null; then
  echo "SKIPPED: promtool is not installed (Debian package prometheus)"
  exit 77
fi
cd "$dir"
out=$(promtool check rules hostpulse-rules.yml 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# promtool prints lint findings as warnings while still exiting 0: clean means none.
if grep -qiE 'warn|lint' <<<"$out"; then
  echo "FAILED: promtool check rules has findings"
  exit 1
fi
promtool test rules hostpulse-rules_test.yml
