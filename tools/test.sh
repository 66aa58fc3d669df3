#!/usr/bin/env bash
# Builds with ASan+UBSan and warnings as errors, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
hp_need_packages "${HP_BUILD_PACKAGES[@]}" curl
cmake --workflow --preset ci
