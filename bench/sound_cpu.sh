#!/usr/bin/env bash
# CPU of recording system sound for SECONDS (default 10) on a private pulseaudio (a null sink as
# the default) while STREAMS (default 3) other applications play tones: sharecap's sound source
# recording the monitor ("plain") and mixing each stream on its own while a stream of its own is
# left out ("mix"), beside parec, FFmpeg and GStreamer recording the same monitor, in one run. The
# first two lines count the recording alone (from start to stop, in the process); the others are
# whole processes, start-up included.
# Usage: bench/sound_cpu.sh [BUILD_DIR] [SECONDS] [STREAMS]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
streams=${3:-3}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/sound"
XDG_RUNTIME_DIR="$work/sound" HOME="$work/sound" PULSE_RUNTIME_PATH="$work/sound/pulse" \
  PULSE_STATE_PATH="$work/sound/state" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --realtime=no --high-priority=no \
  --load="module-null-sink sink_name=bench rate=48000 format=float32le channels=2" \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$work/sound/native" \
  >"$work/pulseaudio.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/sound/native" ] && break; sleep 0.1; done
export PULSE_SERVER="unix:$work/sound/native"
total=$((seconds * 6 + 30))
for i in $(seq "$streams"); do
  # From a subshell that ends at once: the players are other applications, not descendants.
  ("$build/bin/sharecap-tone-player" $((500 + 100 * i)) 0.1 "$total" >/dev/null 2>&1 &
    echo $! >"$work/tone-$i.pid")
  pids+=("$(cat "$work/tone-$i.pid")")
done
sleep 1

TIMEFORMAT='%U %S'
measure() {
  local name=$1
  shift
  { time "$@" >/dev/null 2>&1 || true; } 2>"$work/time"
  awk -v name="$name" -v secs="$seconds" '{ cpu = $1 + $2;
    printf "%-9s %.3f CPU s, %.2f%% of one core\n", name, cpu, 100 * cpu / secs }' "$work/time"
}
"$build/bin/sound_cpu_bench" "$seconds" plain "$build/bin/sharecap-tone-player"
# The same as a whole process, start-up and connection included, as the peers below are measured.
measure plain timeout "$((seconds + 5))" "$build/bin/sound_cpu_bench" "$seconds" plain \
  "$build/bin/sharecap-tone-player"
"$build/bin/sound_cpu_bench" "$seconds" mix "$build/bin/sharecap-tone-player"
measure parec timeout "$seconds" parec --latency-msec=10 -d bench.monitor --format=float32le \
  --rate=48000 --channels=2
measure ffmpeg timeout -s INT "$seconds" ffmpeg -nostdin -f pulse -fragment_size 1920 \
  -i bench.monitor -f f32le -ar 48000 -ac 2 -y /dev/null
measure gstreamer timeout -s INT "$seconds" gst-launch-1.0 -q pulsesrc device=bench.monitor \
  latency-time=10000 '!' audio/x-raw,format=F32LE,rate=48000,channels=2 '!' fakesink
