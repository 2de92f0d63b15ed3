#!/usr/bin/env bash
# Builds the tests with clang-16 under a sanitizer and runs them.
#
# Usage: bash scripts/sanitize.sh asan|tsan [--build-only]
#   asan  AddressSanitizer and UndefinedBehaviorSanitizer: the whole test
#         suite, fuzz corpora included (build directory build-asan)
#   tsan  ThreadSanitizer: the RTSP server, relay and WebSocket tests
#         (build directory build-tsan)
# --build-only builds and stops before running anything.
# VELTRA_SANITIZE_BUILD_DIR overrides the build directory.
#
# Every sanitized process (tests, the program and the tools they start)
# writes its reports to files under <build>/sanitizer-reports instead of
# standard error; the run fails when a test fails or any report was written,
# and prints the reports. Uses ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
build_only=false
[[ "${2:-}" == --build-only ]] && build_only=true
# The test build's cloud origin, as in scripts/test.sh.
test_cloud_port=18443
origin=https://localhost:$test_cloud_port

# The executables of the ThreadSanitizer run: the ones whose code runs on
# several threads at once.
tsan_tests=(
  rtsp_server_test rtsp_protocol_test rtsp_accept_errors_test rtsp_real_player_test rtsp_service_test
  relay_test relay_e2e_test relay_session_e2e_test hostile_cloud_e2e_test
  websocket_frame_test websocket_client_test
  rtsp_auth_test
)

case "$kind" in
  asan)
    build=${VELTRA_SANITIZE_BUILD_DIR:-build-asan}
    sanitize=(-DVELTRA_SANITIZE=ON)
    targets=(all)
    select=()
    ;;
  tsan)
    build=${VELTRA_SANITIZE_BUILD_DIR:-build-tsan}
    sanitize=(-DVELTRA_SANITIZE_THREAD=ON)
    targets=("${tsan_tests[@]}")
    labels=$(IFS='|'; echo "${tsan_tests[*]}")
    select=(-L "^($labels)\$")
    ;;
  *)
    echo "usage: bash scripts/sanitize.sh asan|tsan [--build-only]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so that clones elsewhere share the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
# -O0: with the sanitizers, -O1 takes three times as long to compile and the
# suite runs no quicker (its tests wait on real-time events, not on CPU).
# Line tables only: all the reports need. Assertions stay on.
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only" -DVELTRA_BUILD_BENCH=OFF "${sanitize[@]}" "${launcher[@]}" \
  -DCLOUD_LOGIN_BASE="$origin" -DCLOUD_TICKET_BASE="$origin" \
  -DCLOUD_DISPATCHER_BASE="$origin" -DCLOUD_VIDEO_BASE="$origin"
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"
$build_only && exit 0

reports=$(cd "$build" && pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:history_size=4"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${select[@]}" || status=$?

shopt -s nullglob
written=("$reports"/*)
if [[ ${#written[@]} -gt 0 ]]; then
  echo "sanitizer reports (${#written[@]}):"
  for report in "${written[@]}"; do
    echo "==== $report"
    cat "$report"
  done
  status=1
fi
exit $status
