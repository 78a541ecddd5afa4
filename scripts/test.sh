#!/usr/bin/env bash
# Builds and runs every test: the Release build's install and package checks, the Windows programs
# (when mingw-w64 and wine are installed), the normal build and the clients' tests on it, then under
# AddressSanitizer+UBSan and under ThreadSanitizer. Ends with one line for each of these steps: its
# CTest summary (with the number of tests skipped), or whether it passed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

echo "== format"
scripts/format.sh --check

jobs=$(nproc)
status=0
results=()
# Runs one step, NAME COMMAND..., and keeps its one-line result for the end.
step() {
  local name=$1
  shift
  if "$@"; then results+=("$name: passed"); else results+=("$name: FAILED"); status=1; fi
}
# Runs CTest in DIR (with the environment and prefix given after it) and keeps its summary line.
ctest_in() {
  local dir=$1
  shift
  local ok=0
  (cd "$dir" && "$@" ctest -j"$jobs" --output-on-failure) 2>&1 | tee "$dir/test.log" || ok=1
  local summary skipped
  summary=$(grep -E '^[0-9]+% tests passed' "$dir/test.log" | tail -n 1)
  skipped=$(grep -c '(Skipped)' "$dir/test.log" || true)
  results+=("$dir: ${summary:-no summary}, $skipped skipped$([ $ok -eq 0 ] || echo ', FAILED')")
  [ $ok -eq 0 ] || status=1
}
run() {
  local dir=$1
  shift
  echo "== $dir"
  scripts/build.sh "$dir" "$@"
  ctest_in "$dir" env
}

# The Release build that the Debian package is made from (the programs alone), and the checks of
# what it installs and packages; the test suite itself runs in the builds below.
echo "== build-release"
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DSHARECAP_BUILD_TESTS=OFF \
  -DSHARECAP_BUILD_BENCH=OFF
step build-release scripts/check_package.sh build-release

# The Windows programs, cross-built with mingw-w64; the normal build runs the simulated suite on
# sharecap-win-sim.exe under wine as well, and sharecap.exe and the Windows backend's tests beside
# it (under wine, on a private Xvfb).
windows=()
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  echo "== build-win"
  step build-win scripts/build-windows.sh build-win
  windows=(-DSHARECAP_WIN_SIM="$PWD/build-win/bin/sharecap-win-sim.exe")
fi

run build "${windows[@]}"
echo "== clients"
step clients scripts/test-clients.sh build/bin/sharecap-sim
run build-asan -DSHARECAP_SANITIZE=address -DSHARECAP_BUILD_BENCH=OFF
# TSan cannot map its shadow memory when the kernel randomizes mmap bases too widely.
setarch "$(uname -m)" -R true 2>/dev/null && tsan_prefix=(setarch "$(uname -m)" -R) || tsan_prefix=()
echo "== build-tsan"
scripts/build.sh build-tsan -DSHARECAP_SANITIZE=thread -DSHARECAP_BUILD_BENCH=OFF
# Libraries that are not built with TSan (libpulse, say) synchronise through their own atomics,
# which TSan cannot see; it checks only instrumented code, and still follows their mutexes.
ctest_in build-tsan env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
  "${tsan_prefix[@]}"

echo "== results"
printf '%s\n' "${results[@]}"
exit $status
