#!/usr/bin/env bash
# The demo itself, with the programs of an existing build: starts the cloud
# simulator with a few cameras, runs veltra-rtsp against it in a fresh
# working directory holding only a config.json (token, mobile number, RTSP
# port), and leaves it serving until Ctrl-C. With --check it verifies instead
# that every camera serves decodable H.265, stops everything and exits 0 or 1.
# scripts/run.sh builds and then runs this; it is not usually called by hand.
#
# Usage: bash scripts/demo.sh --build-dir DIR [--work-dir DIR] [--check]
#   --build-dir DIR  a build whose four CLOUD_*_BASE settings are one
#                    https://localhost:PORT origin (the simulator listens there)
#   --work-dir DIR   veltra-rtsp's working directory, emptied first (default: demo/)
#   --check          verify, stop and report instead of serving
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The RTSP port the demo asks for; the next free one is taken when it is busy.
preferred_rtsp_port=8554
online_token=demo-online-token-4f7a2c9e1b3d5a8c6e0f2b4d
mobile=13800138000
# The cameras of the simulated account: id, name, test pattern. One more,
# offline, shows how discovery skips what cannot be watched.
camera_ids=(front-door garden hall)
camera_names=("Front door" "Garden" "Hall")
camera_patterns=(testsrc2 smptebars mandelbrot)
check_frames=10

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; }
say() { printf '%s\n' "$*"; }
die() { say "demo: $*" >&2; exit 1; }

build_dir="" work_dir="$root/demo" check=false
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    --work-dir) work_dir=${2:?--work-dir needs a directory}; shift 2 ;;
    --check) check=true; shift ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[[ -n "$build_dir" ]] || die "--build-dir is required (see --help)"
build_dir=$(cd "$build_dir" && pwd)
program=$build_dir/veltra-rtsp
simulator=$build_dir/tools/cloudsim/veltra-cloudsim
[[ -x "$program" && -x "$simulator" ]] || die "$build_dir has no veltra-rtsp or veltra-cloudsim; build them first"
for tool in ffmpeg ffprobe ss timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/install-deps.sh installs it)"
done

# The build's cloud origin: https://localhost:PORT, the same for all four services.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
origin=$(cached CLOUD_VIDEO_BASE)
for name in CLOUD_LOGIN_BASE CLOUD_TICKET_BASE CLOUD_DISPATCHER_BASE; do
  [[ "$(cached "$name")" == "$origin" ]] || die "$build_dir: $name is not $origin; all four CLOUD_*_BASE must be one origin"
done
[[ "$origin" =~ ^https://localhost:([0-9]+)$ ]] || die "$build_dir: CLOUD_VIDEO_BASE=$origin is not https://localhost:PORT"
cloud_port=${BASH_REMATCH[1]}

listening() { [[ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]]; }
listening "$cloud_port" && die "port $cloud_port (the simulated cloud's) is in use: is another demo or test running?"
rtsp_port=$preferred_rtsp_port
while listening "$rtsp_port"; do
  (( rtsp_port < preferred_rtsp_port + 100 )) || die "no free RTSP port from $preferred_rtsp_port on"
  rtsp_port=$((rtsp_port + 1))
done

# Everything started below is stopped on the way out, however the script ends.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Test clips, made once per build with libx265 and shaped like a camera's
# stream: one second between key frames, parameter sets before each, and no
# B-frames (pictures in capture order, as the cloud streams them).
clip_dir=$build_dir/demo-clips/camera-like
mkdir -p "$clip_dir"
make_clip() {
  local pattern=$1 clip=$clip_dir/$1.h265
  [[ -s "$clip" ]] && return
  say "making the $pattern test clip..."
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$pattern=size=640x360:rate=25" -t 8 \
    -c:v libx265 -preset ultrafast \
    -x265-params keyint=25:min-keyint=25:open-gop=0:bframes=0:repeat-headers=1:log-level=error \
    -f hevc "$clip.part"
  mv "$clip.part" "$clip"
}

camera_options=()
for i in "${!camera_ids[@]}"; do
  make_clip "${camera_patterns[$i]}"
  camera_options+=(--camera "${camera_ids[$i]},name=${camera_names[$i]},channel=$i,clip=$clip_dir/${camera_patterns[$i]}.h265")
done
camera_options+=(--camera "garage,name=Garage,status=offline")

rm -rf "$work_dir"
mkdir -p "$work_dir/cloudsim"
work_dir=$(cd "$work_dir" && pwd)
umask 077
printf '{\n  "host": ":%s",\n  "mobile": "%s",\n  "token": "%s"\n}\n' "$rtsp_port" "$mobile" "$online_token" \
  > "$work_dir/config.json"
cloud_log=$work_dir/cloudsim/log
program_log=$work_dir/veltra-rtsp.log
ca_file=$work_dir/cloudsim/ca.pem

# wait_for FILE PATTERN COUNT SECONDS PID: until FILE has COUNT lines matching
# PATTERN; fails when PID ends or time runs out.
wait_for() {
  local file=$1 pattern=$2 count=$3 deadline=$((SECONDS + $4)) pid=$5
  until [[ $(grep -c -- "$pattern" "$file" 2>/dev/null || true) -ge $count ]]; do
    kill -0 "$pid" 2>/dev/null || return 1
    (( SECONDS < deadline )) || return 1
    sleep 0.2
  done
}

say "starting the simulated cloud on $origin..."
"$simulator" --port "$cloud_port" --ca-file "$ca_file" --online-token "$online_token" --mobile "$mobile" \
  "${camera_options[@]}" >"$cloud_log" 2>&1 &
pids+=($!)
wait_for "$cloud_log" '^port ' 1 30 "${pids[-1]}" || { cat "$cloud_log" >&2; die "the simulated cloud did not start"; }

say "starting veltra-rtsp in $work_dir..."
(cd "$work_dir" && SSL_CERT_FILE=$ca_file exec "$program") >"$program_log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
if ! wait_for "$program_log" ' H265 RTSP address: ' "${#camera_ids[@]}" 90 "$program_pid"; then
  cat "$program_log" >&2
  die "veltra-rtsp did not publish all ${#camera_ids[@]} cameras"
fi
say ""
cat "$program_log"
say ""

url() { say "rtsp://127.0.0.1:$rtsp_port/$1"; }

# check_camera ID NAME: the stream is H.265 and decodes without a single
# decoder complaint; prints one line.
check_camera() {
  local id=$1 name=$2 codec frames errors
  codec=$(timeout 60 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
    -show_entries stream=codec_name,width,height -of csv=p=0 "$(url "$id")" 2>&1 | head -n 1) || true
  errors=$work_dir/check-$id.errors
  # Not a decoding fault: the muxer's note that two pictures came closer
  # together than its frame rate, which the wall-clock timestamps allow on a
  # busy machine.
  frames=$(timeout 60 ffmpeg -hide_banner -loglevel error -rtsp_transport tcp -i "$(url "$id")" \
    -frames:v "$check_frames" -f framemd5 - 2>"$errors.all" | grep -vc '^#' || true)
  grep -v 'non monotonically increasing dts' "$errors.all" >"$errors" || true
  if [[ "$codec" =~ ^hevc,([0-9]+),([0-9]+)$ && "$frames" -eq "$check_frames" && ! -s "$errors" ]]; then
    say "  ok      $name ($(url "$id")): H.265 ${BASH_REMATCH[1]}x${BASH_REMATCH[2]}, $frames frames decoded"
  else
    say "  FAILED  $name ($(url "$id")): ffprobe said \"$codec\", $frames of $check_frames frames decoded"
    [[ -s "$errors" ]] && say "          ffmpeg: $(head -n 1 "$errors")"
    return 1
  fi
}

if $check; then
  say "checking every camera with ffprobe and ffmpeg:"
  failed=0
  for i in "${!camera_ids[@]}"; do check_camera "${camera_ids[$i]}" "${camera_names[$i]}" || failed=1; done
  if grep -q '^violation: ' "$cloud_log"; then
    say "  FAILED  the simulated cloud saw requests that break its rules:"
    grep '^violation: ' "$cloud_log" | sed 's/^/          /'
    failed=1
  fi
  kill -0 "$program_pid" 2>/dev/null || { say "  FAILED  veltra-rtsp ended"; failed=1; }
  cleanup
  if ((failed)); then
    say "demo check FAILED (logs: $program_log, $cloud_log)"
    exit 1
  fi
  say "demo check passed: ${#camera_ids[@]} cameras serve decodable H.265; everything started is stopped"
  exit 0
fi

say "The demo is running: a simulated cloud account with ${#camera_ids[@]} cameras (and one offline),"
say "discovered by veltra-rtsp from nothing but $work_dir/config.json, now served over RTSP:"
say ""
for i in "${!camera_ids[@]}"; do printf '  %-12s %s\n' "${camera_names[$i]}" "$(url "${camera_ids[$i]}")"; done
say ""
say "Play a camera with"
say "  ffplay -rtsp_transport tcp $(url "${camera_ids[0]}")"
say "  vlc --rtsp-tcp $(url "${camera_ids[0]}")"
say "  or in VLC: Media → Open Network Stream, enter the address, with RTP over RTSP (TCP)"
say "  (Tools → Preferences → Input / Codecs → Network)."
say "From another machine, use this machine's address instead of 127.0.0.1."
say ""
say "Ctrl-C stops veltra-rtsp and the simulated cloud. veltra-rtsp's log follows."
say ""
tail -n 0 -f "$program_log" &
pids+=($!)
wait "$program_pid" || true
die "veltra-rtsp ended (log: $program_log)"
