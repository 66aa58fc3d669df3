#!/usr/bin/env bash
# Builds the service alone (no tests, no benchmarks) and runs it in the foreground, by default on
# port 1323; arguments go to hostpulse (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
hp_need_packages "${HP_SERVICE_PACKAGES[@]}"
cmake --preset service >/dev/null
cmake --build --preset service
exec build/service/main/hostpulse "$@"
