#!/usr/bin/env bash
# Builds and runs every test: the Release build's install and package checks, the Windows programs
# (when mingw-w64 and wine are installed), the normal build and the clients' tests on it, then under
# AddressSanitizer+UBSan and under ThreadSanitizer. Ends with
# CTest's summary of each run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

echo "== format"
scripts/format.sh --check

jobs=$(nproc)
status=0
run() {
  local dir=$1
  shift
  echo "== $dir"
  scripts/build.sh "$dir" "$@"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure) || status=1
}

# The Release build that the Debian package is made from (the programs alone), and the checks of
# what it installs and packages; the test suite itself runs in the builds below.
echo "== build-release"
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DSHARECAP_BUILD_TESTS=OFF \
  -DSHARECAP_BUILD_BENCH=OFF
scripts/check_package.sh build-release || status=1

# The Windows programs, cross-built with mingw-w64; the normal build runs the simulated suite on
# sharecap-win-sim.exe under wine as well.
windows=()
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  echo "== build-win"
  scripts/build-windows.sh build-win || status=1
  windows=(-DSHARECAP_WIN_SIM="$PWD/build-win/bin/sharecap-win-sim.exe")
fi

run build "${windows[@]}"
echo "== clients"
scripts/test-clients.sh build/bin/sharecap-sim || status=1
run build-asan -DSHARECAP_SANITIZE=address -DSHARECAP_BUILD_BENCH=OFF
# TSan cannot map its shadow memory when the kernel randomizes mmap bases too widely.
setarch "$(uname -m)" -R true 2>/dev/null && tsan_prefix=(setarch "$(uname -m)" -R) || tsan_prefix=()
echo "== build-tsan"
scripts/build.sh build-tsan -DSHARECAP_SANITIZE=thread -DSHARECAP_BUILD_BENCH=OFF
# Libraries that are not built with TSan (libpulse, say) synchronise through their own atomics,
# which TSan cannot see; it checks only instrumented code, and still follows their mutexes.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
  "${tsan_prefix[@]}" ctest -j"$jobs" --output-on-failure) || status=1
exit $status
