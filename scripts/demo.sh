#!/usr/bin/env bash
# The main job on a real X11 desktop: starts a private desktop (Xvfb with openbox and a few windows
# of moving content, and a private sound server on which another application plays a 440 Hz tone),
# lists what sharecap can capture there, captures the first display with its sound for three
# seconds and unpacks the stream into out/demo.
#
#   scripts/demo.sh                 the private desktop; nothing of yours is touched
#   scripts/demo.sh --own-display   your own desktop instead (the display named by DISPLAY, or
#                                   the desktop portal in a Wayland session); nothing is drawn on it,
#                                   and your sound is not recorded
set -euo pipefail
cd "$(dirname "$0")/.."
own=0
case "${1:-}" in
  "") ;;
  --own-display) own=1 ;;
  *) echo "usage: scripts/demo.sh [--own-display]" >&2; exit 2 ;;
esac
scripts/setup.sh
# The programs alone, without the tests and benchmarks (whose packages the demo does not install).
scripts/build.sh build-demo -DSHARECAP_BUILD_TESTS=OFF -DSHARECAP_BUILD_BENCH=OFF >/dev/null
bin=build-demo/bin

pids=()
work=$(mktemp -d)
cleanup() {
  exec 7>&- 8<&- 2>/dev/null || true  # end-of-file ends the desktop client
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ $own -eq 0 ]; then
  # Xvfb picks a free display number itself and writes it on descriptor 3.
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q . "$work/display" 2>/dev/null && break; sleep 0.1; done
  grep -q . "$work/display" || { echo "demo: Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n 1 "$work/display")"
  # This private display is the one to capture, even inside a Wayland session.
  export SHARECAP_BACKEND=x11
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)

  # The desktop client answers each command with one line once the server has seen it. It is
  # started from a subshell that ends at once, so that it is no descendant of this script:
  # sharecap leaves its parent's (this script's) windows and those of its descendants out.
  mkfifo "$work/to-client" "$work/from-client"
  ("$bin/x11-desktop-client" <"$work/to-client" >"$work/from-client" 2>"$work/client.log" &
    echo $! >"$work/client.pid")
  exec 7>"$work/to-client" 8<"$work/from-client"
  pids+=("$(cat "$work/client.pid")")
  say() { echo "$*" >&7; read -r reply <&8; echo "$reply"; }
  window() { say window "$@" | sed -n 's/^window //p'; }
  sleep 0.5  # openbox takes the screen
  window 0 1040 1920 40 303030 title=Panel class=panel,Panel type=dock >/dev/null
  notes=$(window 80 80 960 600 1E3C78 title=Notes class=notes,Editor)
  term=$(window 1100 140 720 460 7A1E1E title=Terminal class=xterm,XTerm)
  chart=$(window 360 720 900 280 1E6E3C title=Dashboard class=dash,Dashboard)
  picture=../shared/bench/screen-1080p.ppm
  if [ -r "$picture" ]; then
    say scroll "$notes" "$picture" 30 6 >/dev/null
  else
    say animate "$notes" 30 >/dev/null
  fi
  say animate "$term" 30 >/dev/null
  say animate "$chart" 10 >/dev/null
  say warp 700 400 >/dev/null
  echo "== private desktop on DISPLAY=$DISPLAY (Xvfb 1920 x 1080, openbox)"

  # A private sound server with a null sink as its default, found through PULSE_SERVER.
  sound="$work/sound"
  mkdir -m 700 "$sound"
  XDG_RUNTIME_DIR="$sound" HOME="$sound" PULSE_RUNTIME_PATH="$sound/pulse" \
    PULSE_STATE_PATH="$sound/state" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --realtime=no --high-priority=no \
    --load="module-null-sink sink_name=demo rate=48000 format=float32le channels=2" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$sound/native" \
    >"$work/pulseaudio.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$sound/native" ] && break; sleep 0.1; done
  [ -S "$sound/native" ] || { echo "demo: pulseaudio did not start:"; cat "$work/pulseaudio.log"; exit 1; }
  export PULSE_SERVER="unix:$sound/native"
  # Another application's tone: started from a subshell that ends at once, so that the player is no
  # descendant of this script (sharecap's parent), whose own sound sharecap leaves out.
  ("$bin/sharecap-tone-player" 440 0.3 30 >/dev/null 2>&1 & echo $! >"$work/tone.pid")
  pids+=("$(cat "$work/tone.pid")")
  # The idle null sink renders its next block up to two seconds late; once the tone is heard it
  # renders in the player's short blocks, and the capture hears the tone from its first moment.
  "$bin/sharecap-tone-player" heard 0 10 ||
    { echo "demo: the tone is not heard:"; cat "$work/pulseaudio.log"; exit 1; }
  audio=1
  echo "== private sound server on PULSE_SERVER=$PULSE_SERVER (a 440 Hz tone playing)"
else
  audio=0
fi

echo "== sharecap list"
# A failed query prints its line (ERROR ... or PERMISSION_DENIED) on standard output: show it.
listing=$("$bin/sharecap" list) || {
  status=$?
  echo "$listing"
  echo "demo: sharecap list failed with status $status"
  exit "$status"
}
echo "$listing"
display=$(echo "$listing" | sed -n 's/^{"displays":\[{[^}]*"id":\([0-9]*\).*/\1/p')
[ -n "$display" ] || { echo "demo: no display listed"; exit 1; }

out=out/demo
rm -rf "$out"
echo
echo "== sharecap capture display $display 30 1280 $audio, for 3 seconds"
# Standard input held open by sleep: when it closes, the capture stops gracefully.
sleep 3 | "$bin/sharecap" capture display "$display" 30 1280 "$audio" |
  "$bin/sharecap-dump" "$out"
echo
echo "Pictures: $out/frame-*.jpg"
if [ "$audio" = 1 ]; then echo "Sound: $out/audio.wav (the other application's 440 Hz tone)"; fi
