#!/usr/bin/env bash
# The run command: installs what is needed, builds the program and runs it in
# ./run (created on first use). The first run writes a default config.json
# there and stops; edit it (token and mobile number) or put a video.json
# beside it, then run this again. Stop the program with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target veltra-rtsp
mkdir -p run
cd run
exec ../build/veltra-rtsp
