#!/usr/bin/env bash
# The long soak: a release binary answers a million keep-alive requests while its RSS is sampled
# every tenth of the run; fails when RSS still grows after the first tenth. CI runs the same soak
# with 100,000 requests (tests/reliability/soak_test.py).
# Usage: bash bench/soak.sh [requests, default 1000000]   (as root: it makes a network namespace)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
hp_need_packages "${HP_BUILD_PACKAGES[@]}" python3
cmake --workflow --preset release >/dev/null
PYTHONPATH=tests/harness exec /usr/bin/python3 -B tests/reliability/soak_test.py build/release/main/hostpulse \
  --requests "${1:-1000000}"
