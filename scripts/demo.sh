#!/usr/bin/env bash
# The main job on a real X11 desktop: starts a private desktop (Xvfb with openbox and a few windows
# of moving content), lists what sharecap can capture there, captures the first display for three
# seconds and unpacks the stream into out/demo.
#
#   scripts/demo.sh                 the private desktop; nothing of yours is touched
#   scripts/demo.sh --own-display   your own desktop instead (the display named by DISPLAY, or
#                                   the desktop portal in a Wayland session); nothing is drawn on it
set -euo pipefail
cd "$(dirname "$0")/.."
own=0
case "${1:-}" in
  "") ;;
  --own-display) own=1 ;;
  *) echo "usage: scripts/demo.sh [--own-display]" >&2; exit 2 ;;
esac
scripts/setup.sh
mkdir -p build
scripts/build.sh build >/dev/null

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

  # The desktop client answers each command with one line once the server has seen it.
  mkfifo "$work/to-client" "$work/from-client"
  build/bin/x11-desktop-client <"$work/to-client" >"$work/from-client" &
  CLIENT_PID=$!
  exec 7>"$work/to-client" 8<"$work/from-client"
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
fi

echo "== sharecap list"
listing=$(build/bin/sharecap list)
echo "$listing"
display=$(echo "$listing" | sed -n 's/^{"displays":\[{[^}]*"id":\([0-9]*\).*/\1/p')
[ -n "$display" ] || { echo "demo: no display listed"; exit 1; }

out=out/demo
rm -rf "$out"
echo
echo "== sharecap capture display $display 30 1280 0, for 3 seconds"
# Standard input held open by sleep: when it closes, the capture stops gracefully. Sound (the
# last argument) stays off until a sound source is wired in.
sleep 3 | build/bin/sharecap capture display "$display" 30 1280 0 | build/bin/sharecap-dump "$out"
echo
echo "Pictures: $out/frame-*.jpg"
