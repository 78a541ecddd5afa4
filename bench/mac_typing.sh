#!/usr/bin/env bash
# CPU per picture of the macOS entry point on its test SDK (sharecap-mac-sim) while someone types
# and in full motion: the 1920x1080 demo display at 30 fps without audio, the simulated stream
# showing a page of text into which one character is typed per picture ("typing") or the same
# page scrolling up 4 rows per picture ("scrolling"). Each round runs each build once per picture
# for SECONDS (default 10), pinned to CPUS (default 0-3), the runs of a round interleaved; the
# result is, per build, the median over ROUNDS (default 5) of CPU milliseconds per picture with
# the spread (lowest-highest), and typing / full motion. The CPU is the whole process's (user +
# system), the simulated service's painting included.
# Usage: bench/mac_typing.sh [SECONDS] [ROUNDS] [BUILD_DIR...]   (default build directory: build)
set -euo pipefail
seconds=${1:-10}
rounds=${2:-5}
shift $(($# < 2 ? $# : 2))
builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(build)
cpus=${CPUS:-0-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for picture in typing scrolling; do
  echo "{\"stream\": {\"picture\": \"$picture\"}}" >"$out/$picture.json"
done

# One run: prints CPU milliseconds per picture.
run() {
  local build=$1 picture=$2
  rm -rf "$out/frames"
  TIMEFORMAT='%U %S'
  { time sleep "$seconds" | SHARECAP_SIM_SCENARIO="$out/$picture.json" \
      taskset -c "$cpus" "$build/bin/sharecap-mac-sim" capture display 69733378 30 1920 0 \
      >"$out/stream" 2>/dev/null; } 2>"$out/time"
  local summary frames
  summary=$("$build/bin/sharecap-dump" "$out/frames" <"$out/stream")
  frames=${summary%% video*}
  awk -v frames="$frames" '{ printf "%.3f\n", 1000 * ($1 + $2) / frames }' "$out/time"
}

for ((round = 1; round <= rounds; ++round)); do
  for b in "${!builds[@]}"; do
    for picture in typing scrolling; do
      run "${builds[$b]}" "$picture" >>"$out/$b.$picture"
    done
  done
done

# Median and spread of one file of figures.
stats() { sort -n "$1" | awk -v d="${2:-2}" '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  f = "%." d "f %." d "f %." d "f\n"; printf f, m, v[1], v[NR] }'; }

printf '%-28s %-24s %-24s %s\n' build "typing ms CPU/picture" "scrolling ms CPU/picture" \
  "typing / full motion"
for b in "${!builds[@]}"; do
  read -r tm tlo thi < <(stats "$out/$b.typing")
  read -r sm slo shi < <(stats "$out/$b.scrolling")
  paste "$out/$b.typing" "$out/$b.scrolling" | awk '{ print $1 / $2 }' >"$out/$b.ratio"
  read -r rm rlo rhi < <(stats "$out/$b.ratio" 3)
  printf '%-28s %-24s %-24s %s\n' "${builds[$b]}" "$tm ($tlo-$thi)" "$sm ($slo-$shi)" \
    "$rm ($rlo-$rhi)"
done
