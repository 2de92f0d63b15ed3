#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze, pointed at the built binary.
set -euo pipefail
unit=$1 binary=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s#^ExecStart=.*#ExecStart=$binary#" "$unit" > "$work/veltra-rtsp.service"
systemd-analyze verify "$work/veltra-rtsp.service"
