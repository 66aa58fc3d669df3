#!/usr/bin/env bash
# Builds with ASan+UBSan and warnings as errors and runs every test, runs clang-tidy over every
# source, then runs the concurrency tests again under ThreadSanitizer and every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
hp_need_packages "${HP_BUILD_PACKAGES[@]}" curl openssl python3 python3-yaml iproute2 dpkg-dev file systemd man-db groff-base collectd-core libyajl2 libcurl3-gnutls libmicrohttpd12 libprotobuf-c1 prometheus strace clang-19 libclang-rt-19-dev lintian clang-tidy-19 chromium chromium-driver python3-selenium prometheus-node-exporter python3-prometheus-client
cmake --workflow --preset ci
# Any clang-tidy finding in our sources or headers, from the ci build's compile database.
bash tools/tidy.sh
# Data races: the concurrency-labelled tests again, built with ThreadSanitizer.
cmake --workflow --preset tsan
# Every fuzz target for a bounded time, after replaying the kept regression inputs.
bash fuzz/run.sh 30
