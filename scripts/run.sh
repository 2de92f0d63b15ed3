#!/usr/bin/env bash
# The demo, in one command on a fresh Debian 12 machine: installs what is
# needed, builds veltra-rtsp and the cloud simulator in build-demo/ (their
# cloud settings pointing at the simulator's demo port), starts the simulator
# with a few cameras and runs veltra-rtsp against it in demo/ (made afresh,
# holding only a config.json), then prints how to play each camera. Ctrl-C
# stops everything it started.
#
# Usage: bash scripts/run.sh [--check] [--build-dir DIR]
#   --check          verify with ffprobe and ffmpeg that every camera serves
#                    decodable H.265, stop everything and exit 0 (passed) or 1
#   --build-dir DIR  use the programs of an existing build when its four
#                    CLOUD_*_BASE settings are one https://localhost:PORT origin
#                    (the test build is); otherwise build in DIR/demo-build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The simulated cloud's port, fixed in the demo build's cloud settings.
demo_cloud_port=17443

check=() build_dir="" work_dir=$root/demo
while [[ $# -gt 0 ]]; do
  case "$1" in
    --check) check=(--check); shift ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 1 ;;
  esac
done

# True when the build in $1 has all four service origins at one https://localhost:PORT.
points_at_localhost() {
  local cache=$1/CMakeCache.txt origin name
  [[ -f "$cache" ]] || return 1
  origin=$(sed -n 's/^CLOUD_VIDEO_BASE:[A-Z]*=//p' "$cache")
  [[ "$origin" =~ ^https://localhost:[0-9]+$ ]] || return 1
  for name in CLOUD_LOGIN_BASE CLOUD_TICKET_BASE CLOUD_DISPATCHER_BASE; do
    [[ "$(sed -n "s/^$name:[A-Z]*=//p" "$cache")" == "$origin" ]] || return 1
  done
}

if [[ -n "$build_dir" ]] && points_at_localhost "$build_dir" &&
   [[ -x "$build_dir/veltra-rtsp" && -x "$build_dir/tools/cloudsim/veltra-cloudsim" ]]; then
  demo_build=$build_dir
  work_dir=$build_dir/demo
else
  demo_build=${build_dir:+$build_dir/demo-build}
  demo_build=${demo_build:-$root/build-demo}
  [[ -z "$build_dir" ]] || work_dir=$build_dir/demo
  bash scripts/install-deps.sh
  origin=https://localhost:$demo_cloud_port
  cmake -S . -B "$demo_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_BUILD_BENCH=OFF \
    -DCLOUD_LOGIN_BASE="$origin" -DCLOUD_TICKET_BASE="$origin" \
    -DCLOUD_DISPATCHER_BASE="$origin" -DCLOUD_VIDEO_BASE="$origin" >/dev/null
  cmake --build "$demo_build" --parallel "$(nproc)" --target veltra-rtsp veltra-cloudsim
fi

exec bash scripts/demo.sh --build-dir "$demo_build" --work-dir "$work_dir" "${check[@]}"
