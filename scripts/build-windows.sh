#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64: scripts/build-windows.sh [DIR [CMAKE OPTIONS...]]
# leaves DIR/bin/sharecap.exe (the program on the Windows desktop), DIR/bin/sharecap-win-sim.exe and
# the test programs that the Linux build's tests run under wine beside them (DIR: build-win). Installs what it needs with apt-get as
# root, as scripts/setup.sh does. libjpeg-turbo has no mingw package: its Debian source package is
# fetched through a source list and apt state of this build's own (the system's apt set-up is left
# alone) and cross-built into DIR/stage, beside a copy of nlohmann-json's headers (its Debian CMake
# configuration would add /usr/include, the Linux headers, to the cross build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$(realpath -m "${1:-build-win}")
[ $# -gt 0 ] && shift
stage=$dir/stage
deps=$dir/deps
toolchain=$root/cmake/mingw-w64.cmake

needed=(g++-mingw-w64-x86-64-posix nasm cmake ninja-build pkg-config dpkg-dev nlohmann-json3-dev
        googletest)
missing=()
for name in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-windows: missing packages; install them with:"
    echo "  sudo apt-get install ${missing[*]}"
    exit 1
  fi
  echo "build-windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
mkdir -p "$stage" "$deps"

# The system's Debian archives, as deb-src lines of this build's own.
source_list() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         {
           types = ""; uris = ""; suites = ""; comps = ""; key = ""
           for (i = 1; i <= NF; i++) {
             split($i, kv, ": ")
             if (kv[1] == "Types") types = kv[2]
             else if (kv[1] == "URIs") uris = kv[2]
             else if (kv[1] == "Suites") suites = kv[2]
             else if (kv[1] == "Components") comps = kv[2]
             else if (kv[1] == "Signed-By") key = kv[2]
           }
           if (types !~ /deb/ || comps !~ /main/) next
           n = split(suites, s, " ")
           for (j = 1; j <= n; j++)
             printf "deb-src [signed-by=%s] %s %s %s\n", key, uris, s[j], comps
         }' "$file"
  done
  [ -e /etc/apt/sources.list ] && sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list
  true
}

fetch_libjpeg_turbo() {
  local apt=$deps/apt
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial"
  source_list | grep -E 'debian(-security)? ' >"$apt/sources.list"
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                 -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1)
  apt-get "${options[@]}" -qq update
  (cd "$deps" && apt-get "${options[@]}" -qq source --download-only libjpeg-turbo)
  rm -rf "$deps/libjpeg-turbo"
  dpkg-source -x "$(ls "$deps"/libjpeg-turbo_*.dsc | head -n 1)" "$deps/libjpeg-turbo" >/dev/null
}

build_libjpeg_turbo() {
  [ -e "$stage/lib/pkgconfig/libturbojpeg.pc" ] && return
  [ -d "$deps/libjpeg-turbo" ] || fetch_libjpeg_turbo
  cmake -S "$deps/libjpeg-turbo" -B "$deps/libjpeg-turbo-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DWITH_JPEG8=OFF -DWITH_SIMD=ON >"$deps/libjpeg-turbo.log" 2>&1 ||
    { cat "$deps/libjpeg-turbo.log"; exit 1; }
  cmake --build "$deps/libjpeg-turbo-build" --target install >>"$deps/libjpeg-turbo.log" 2>&1 ||
    { tail -n 50 "$deps/libjpeg-turbo.log"; exit 1; }
}

stage_nlohmann_json() {
  [ -d "$stage/include/nlohmann" ] && return
  mkdir -p "$stage/include" "$stage/share/cmake"
  cp -r /usr/include/nlohmann "$stage/include/"
  # A configuration of the stage's own: the headers alone, no system include folder.
  mkdir -p "$stage/share/cmake/nlohmann_json"
  cp /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake "$stage/share/cmake/nlohmann_json/"
  cat >"$stage/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'CONFIG'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  get_filename_component(_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include")
endif()
CONFIG
}

build_googletest() {
  [ -e "$stage/lib/libgtest.a" ] && return
  cmake -S /usr/src/googletest -B "$deps/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF \
    >"$deps/googletest.log" 2>&1 || { cat "$deps/googletest.log"; exit 1; }
  cmake --build "$deps/googletest-build" --target install >>"$deps/googletest.log" 2>&1 ||
    { tail -n 50 "$deps/googletest.log"; exit 1; }
}

build_libjpeg_turbo
stage_nlohmann_json
build_googletest

PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR= \
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSHARECAP_WIN_STAGE="$stage" \
  -DSHARECAP_WERROR=ON -DSHARECAP_BUILD_BENCH=OFF "$@" >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir"
