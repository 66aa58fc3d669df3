#!/usr/bin/env bash
# The shipped alerting rules, and the node exporter rules the fleet test serves hostpulse to, parse,
# lint clean, and fire (and stay quiet) as their unit tests say.
# Usage: prometheus_rules_test.sh <packaging dir>
set -euo pipefail
if ! command -v promtool >/dev/null; then
  echo "SKIPPED: promtool is not installed (Debian package prometheus)"
  exit 77
fi
# check_rules DIR NAME: NAME.yml checked and linted, NAME_test.yml's unit tests run, in DIR.
check_rules() (
  cd "$1"
  out=$(promtool check rules "$2.yml" 2>&1) || { echo "$out"; exit 1; }
  echo "$out"
  # promtool prints lint findings as warnings while still exiting 0: clean means none.
  if grep -qiE 'warn|lint' <<<"$out"; then
    echo "FAILED: promtool check rules $2.yml has findings"
    exit 1
  fi
  promtool test rules "$2_test.yml"
)
check_rules "$1/prometheus" hostpulse-rules
check_rules "$1/tests/prometheus" node-rules
