#!/usr/bin/env bash
# sharecap beside FFmpeg (x11grab -> mjpeg) and GStreamer (ximagesrc -> jpegenc quality 70), side
# by side in one run on one private Xvfb screen of 1920 x 1080 at 30 pictures a second, with
# changing, screen-like content: a full-screen window scrolling ../shared/bench/screen-1080p.ppm.
# For each: CPU per delivered picture, the X server's share included (less what the scrolling
# costs it alone), and bytes per picture. Then, for sharecap alone: a bare libjpeg-turbo encode of
# the same picture (the yardstick), a still screen, a change's time to standard output, its
# memory under a reader that stalls, and the content query with 100 windows.
# Usage: bench/x11_compare.sh [BUILD_DIR] [SECONDS]    (installs ffmpeg and GStreamer when root)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
picture=../shared/bench/screen-1080p.ppm

# The peers are for this benchmark only, so they are installed here rather than by setup.sh.
peers=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
missing=()
for package in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "bench: install the peers with: sudo apt-get install ${missing[*]}"
    exit 1
  fi
fi

work=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$work/display" \
  >/dev/null 2>&1 &
xvfb=$!
pids+=($xvfb)
for _ in $(seq 100); do grep -q . "$work/display" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
export SHARECAP_BACKEND=x11
mkfifo "$work/to-client"
"$build/bin/x11-desktop-client" <"$work/to-client" >"$work/from-client" &
pids+=($!)
exec 7>"$work/to-client"
say() { echo "$*" >&7; }
say window 0 0 1920 1080 000000 title=Scroll
sleep 0.3
window=$(sed -n 's/^window //p' "$work/from-client" | head -n 1)
say warp 700 400

# CPU time of a running process so far, all its threads, in milliseconds.
cpuMs() { cat /proc/"$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.3f", ns / 1e6 }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
# Pictures and bytes in a file of concatenated JPEG images (FF D8 FF starts each one; the entropy
# coder never writes FF D8).
jpegs() { LC_ALL=C grep -obUaP '\xFF\xD8\xFF' "$1" | wc -l; }
# Runs a command and prints the CPU time (user + system, milliseconds) it and its children used.
timed() {
  local TIMEFORMAT='%3U %3S'
  { time "$@" >/dev/null 2>&1; } 2>"$work/time"
  awk '{ printf "%.3f", ($1 + $2) * 1000 }' "$work/time"
}
sharecapFor() {  # FILE [MAXWIDTH]: capture the first display for $seconds into FILE
  sleep "$seconds" | "$build/bin/sharecap" capture display "$display" 30 "${2:-1920}" 0 >"$1"
}
report() {  # NAME CPU_MS SERVER_MS PICTURES BYTES
  awk -v name="$1" -v cpu="$2" -v server="$3" -v n="$4" -v bytes="$5" -v s="$seconds" 'BEGIN {
    if (n == 0) { printf "%-20s no pictures\n", name; exit }
    printf "%-20s %5d pictures  %6.2f ms CPU/picture (%5.2f process + %5.2f X server)  %8.0f bytes/picture  %5.1f%% of a core\n",
      name, n, (cpu + server) / n, cpu / n, server / n, bytes / n, (cpu + server) / 10 / s }'
}

say scroll "$window" "$picture" 30 4
sleep 1
# What the scrolling alone costs the X server, to take off each capture's share.
x0=$(cpuMs $xvfb); sleep "$seconds"; x1=$(cpuMs $xvfb)
base=$(minus "$x1" "$x0")

echo "== 1920 x 1080 at 30 fps, scrolling screen content, $seconds s each"
display=$("$build/bin/sharecap" list | sed -n 's/^{"displays":\[{[^}]*"id":\([0-9]*\).*/\1/p')
x0=$(cpuMs $xvfb)
cpu=$(timed sharecapFor "$work/sharecap.stream")
x1=$(cpuMs $xvfb)
summary=$("$build/bin/sharecap-dump" "$work/frames" <"$work/sharecap.stream")
report sharecap "$cpu" "$(minus "$(minus "$x1" "$x0")" "$base")" "${summary%% video*}" "$(stat -c %s "$work/sharecap.stream")"

# The same scaled to 1280 x 720 (libyuv's box filter before the encode).
x0=$(cpuMs $xvfb)
cpu=$(timed sharecapFor "$work/scaled.stream" 1280)
x1=$(cpuMs $xvfb)
summary=$("$build/bin/sharecap-dump" "$work/scaled" <"$work/scaled.stream")
report "sharecap, 1280 wide" "$cpu" "$(minus "$(minus "$x1" "$x0")" "$base")" "${summary%% video*}" \
  "$(stat -c %s "$work/scaled.stream")"

x0=$(cpuMs $xvfb)
cpu=$(timed ffmpeg -nostdin -loglevel error -f x11grab -framerate 30 -video_size 1920x1080 \
  -i "$DISPLAY" -t "$seconds" -c:v mjpeg -pix_fmt yuvj420p -q:v 4 -f mjpeg "$work/ffmpeg.mjpeg")
x1=$(cpuMs $xvfb)
report ffmpeg "$cpu" "$(minus "$(minus "$x1" "$x0")" "$base")" "$(jpegs "$work/ffmpeg.mjpeg")" "$(stat -c %s "$work/ffmpeg.mjpeg")"

x0=$(cpuMs $xvfb)
cpu=$(timed gst-launch-1.0 -q ximagesrc display-name="$DISPLAY" num-buffers=$((30 * seconds)) \
  show-pointer=true ! video/x-raw,framerate=30/1 ! videoconvert ! jpegenc quality=70 \
  ! filesink location="$work/gst.mjpeg")
x1=$(cpuMs $xvfb)
report gstreamer "$cpu" "$(minus "$(minus "$x1" "$x0")" "$base")" "$(jpegs "$work/gst.mjpeg")" "$(stat -c %s "$work/gst.mjpeg")"

echo
echo "== the yardstick: a bare libjpeg-turbo encode of the same picture (4:2:0, quality 70)"
"$build/bin/sharecap_bench" --benchmark_filter='BM_BareTjCompress2' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | awk '/_median/ { print "bare encode:", $2, $3 }'

echo
echo "== a still screen, $seconds s"
say stop "$window"
sleep 0.5
# Measured once the capture runs, from its first second on: the start (connecting, the first
# whole picture) is not what a still screen costs.
mkfifo "$work/still-in"
exec 5<>"$work/still-in"
"$build/bin/sharecap" capture display "$display" 30 1920 0 <"$work/still-in" >"$work/still.stream" \
  2>/dev/null 5>&- &
capture=$!
sleep 1
c0=$(cpuMs $capture); x0=$(cpuMs $xvfb)
sleep "$seconds"
c1=$(cpuMs $capture); x1=$(cpuMs $xvfb)
exec 5>&-
wait "$capture" || true
awk -v cpu="$(minus "$c1" "$c0")" -v server="$(minus "$x1" "$x0")" -v s="$seconds" 'BEGIN {
  printf "sharecap on a still screen: %.3f%% of a core (%.3f%% process + %.3f%% X server)\n",
    (cpu + server) / 10 / s, cpu / 10 / s, server / 10 / s }'
echo "pictures sent: $("$build/bin/sharecap-dump" "$work/still" <"$work/still.stream")"

echo
echo "== memory under a stalled reader (scrolling content; the reader reads nothing for $seconds s)"
say scroll "$window" "$picture" 30 4
# Standard input and output are fifos that this shell holds open at both ends and never reads:
# the capture runs on, and its output pipe is full after the first pictures.
mkfifo "$work/stalled-in" "$work/stalled-out"
exec 5<>"$work/stalled-in" 6<>"$work/stalled-out"
"$build/bin/sharecap" capture display "$display" 30 1920 0 <"$work/stalled-in" \
  >"$work/stalled-out" 2>/dev/null 5>&- 6>&- &
capture=$!
rss=()
for _ in $(seq "$seconds"); do
  sleep 1
  rss+=("$(awk '/VmRSS/ { print $2 }' "/proc/$capture/status" 2>/dev/null || echo gone)")
done
echo "resident memory each second (KiB): ${rss[*]}"
kill "$capture" 2>/dev/null || true
wait "$capture" 2>/dev/null || true
exec 5>&- 6>&-

echo
echo "== a change's time to standard output (its own private server, a still screen otherwise)"
"$build/bin/x11_latency_bench"

echo
echo "== the content query with 100 windows (its own private servers)"
"$build/bin/x11_listing_bench"
