#!/usr/bin/env bash
# The test command: installs what is needed, builds everything and runs the
# whole test suite. Usage: bash scripts/test.sh. Uses ccache when it is
# installed.
#
# The test build's four cloud service origins point at the cloud simulator on
# https://localhost:$test_cloud_port, where the end-to-end tests of discovery
# (and the demo's check) start it; do not install this build's veltra-rtsp.
set -euo pipefail
cd "$(dirname "$0")/.."

test_cloud_port=18443

bash scripts/install-deps.sh
build=${VELTRA_BUILD_DIR:-build}
origin=https://localhost:$test_cloud_port
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so that clones elsewhere share the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
# -g1: line tables and function names, enough for backtraces and sanitizer
# reports, and a third quicker to compile than full debug information.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCLOUD_LOGIN_BASE="$origin" -DCLOUD_TICKET_BASE="$origin" \
  -DCLOUD_DISPATCHER_BASE="$origin" -DCLOUD_VIDEO_BASE="$origin"
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
