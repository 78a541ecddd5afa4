#!/usr/bin/env bash
# CPU seconds per frame of a whole capture process: sharecap-sim capturing the 1920x1080 demo
# display at 30 fps without audio for SECONDS (default 10), frames counted by sharecap-dump.
# Usage: bench/process_cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# `time` on the pipeline reports the user and system time of both its processes; sleep's is nil.
TIMEFORMAT='%U %S'
{ time sleep "$seconds" | "$build/bin/sharecap-sim" capture display 69733378 30 1920 0 \
    >"$out/stream" 2>/dev/null; } 2>"$out/time"
cpu=$(awk '{ print $1 + $2 }' "$out/time")
summary=$("$build/bin/sharecap-dump" "$out/frames" <"$out/stream")
frames=${summary%% video*}
echo "$summary"
awk -v cpu="$cpu" -v frames="$frames" -v secs="$seconds" 'BEGIN {
  printf "%d frames in %d s, %.2f CPU s: %.2f ms CPU per frame, %.1f%% of one core\n",
         frames, secs, cpu, 1000 * cpu / frames, 100 * cpu / secs }'
