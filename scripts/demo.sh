#!/usr/bin/env bash
# The main job on the built-in demo desktop of the simulated capture service: lists what can be
# captured, then captures the first display with sound for three seconds and unpacks the stream.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p build
scripts/build.sh build >/dev/null

echo "== sharecap-sim list"
build/bin/sharecap-sim list

out=out/demo
rm -rf "$out"
echo
echo "== sharecap-sim capture display 69733378 30 1280 1, for 3 seconds"
# Standard input held open by sleep: when it closes, the capture stops gracefully.
sleep 3 | build/bin/sharecap-sim capture display 69733378 30 1280 1 | build/bin/sharecap-dump "$out"
echo
echo "Pictures: $out/frame-*.jpg  Sound: $out/audio.wav"
