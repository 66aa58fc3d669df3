#!/usr/bin/env bash
# Builds a release binary and runs the service in the foreground on port 1323.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
hp_need_packages "${HP_BUILD_PACKAGES[@]}"
cmake --workflow --preset release >/dev/null
exec build/release/main/hostpulse
