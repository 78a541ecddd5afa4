#!/usr/bin/env bash
# Checks what a Release build folder installs and packages: scripts/check_package.sh DIR
#  1. `cmake --install` into a scratch prefix installs exactly the two programs, their manual
#     pages, the README and the licence; the manual pages pass mandoc's lint.
#  2. `cpack -G DEB` makes one .deb: its control fields, Depends only of run-time libraries, its
#     files, stripped binaries; lintian finds no error in it (when lintian is installed).
#  3. The .deb unpacked (dpkg-deb -x): its sharecap prints its version, lists a private Xvfb and
#     captures a picture of it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
fail() { echo "check_package: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $dir/CMakeCache.txt"
work=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Lists the regular files and links below $1, relative to it.
files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

expect_files() {
  local where=$1 expected=$2 got
  got=$(files "$where")
  [ "$got" = "$expected" ] || fail "files below $where differ:
$(diff <(echo "$expected") <(echo "$got") || true)"
}

echo "== install into a scratch prefix"
cmake --install "$dir" --prefix "$work/prefix" >/dev/null
expect_files "$work/prefix" "bin/sharecap
bin/sharecap-dump
share/doc/sharecap/LICENSE
share/doc/sharecap/README.md
share/man/man1/sharecap-dump.1
share/man/man1/sharecap.1"
[ "$("$work/prefix/bin/sharecap" --version)" = "sharecap $version" ] || fail "installed --version"
grep -q "^\.Os sharecap $version\$" "$work/prefix/share/man/man1/sharecap.1" ||
  fail "sharecap.1 does not carry version $version"
command -v mandoc >/dev/null || fail "mandoc is not installed (scripts/setup.sh test installs it)"
mandoc -Tlint -W warning "$work/prefix/share/man/man1/sharecap.1" \
  "$work/prefix/share/man/man1/sharecap-dump.1" || fail "mandoc finds fault with the manual pages"

echo "== cpack -G DEB"
rm -f "$dir"/sharecap_*.deb
(cd "$dir" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$dir"/sharecap_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sharecap ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
for name in Section Homepage Maintainer Description; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done
[ "$(dpkg-deb -I "$deb" control | grep -c '^ ')" -ge 2 ] || fail "no extended description"
depends=$(field Depends)
for library in libc6 libxcb1 libturbojpeg0 libpulse0 libpipewire-0.3-0 libglib2.0-0; do
  grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
# Every dependency is a run-time library: no -dev package, no server, no test framework.
while read -r name; do
  [[ $name == lib* && $name != *-dev ]] || fail "Depends names $name, not a run-time library"
done < <(sed 's/ *([^)]*)//g; s/, /\n/g' <<<"$depends")

echo "== the .deb unpacked"
dpkg-deb -x "$deb" "$work/root"
expect_files "$work/root" "usr/bin/sharecap
usr/bin/sharecap-dump
usr/share/doc/sharecap/README.md
usr/share/doc/sharecap/changelog.gz
usr/share/doc/sharecap/copyright
usr/share/man/man1/sharecap-dump.1.gz
usr/share/man/man1/sharecap.1.gz"
for program in sharecap sharecap-dump; do
  file -b "$work/root/usr/bin/$program" | grep -q ", stripped" || fail "$program is not stripped"
done
bin=$work/root/usr/bin
[ "$("$bin/sharecap" --version)" = "sharecap $version" ] || fail "packaged --version"
echo "sharecap $version: $(stat -c %s "$bin/sharecap") bytes, Depends: $depends"

# A private X server, which picks a free display number itself and writes it on descriptor 3.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 640x480x24 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do grep -q . "$work/display" 2>/dev/null && break; sleep 0.1; done
grep -q . "$work/display" || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$(head -n 1 "$work/display")" SHARECAP_BACKEND=x11
unset WAYLAND_DISPLAY PULSE_SERVER
listing=$("$bin/sharecap" list)
display=$(sed -n 's/^{"displays":\[{[^}]*"id":\([0-9]*\).*/\1/p' <<<"$listing")
[ -n "$display" ] || fail "the packaged sharecap listed no display: $listing"
summary=$(sleep 1 | "$bin/sharecap" capture display "$display" 10 320 0 2>/dev/null |
  "$bin/sharecap-dump" "$work/frames")
[[ $summary =~ ^([1-9][0-9]*)\ video ]] || fail "the packaged sharecap captured no picture: $summary"
[ -s "$work/frames/frame-000001.jpg" ] || fail "no picture file"
echo "packaged sharecap: listed display $display, captured: $summary"

if command -v lintian >/dev/null; then
  echo "== lintian"
  lintian_status=0
  report=$(lintian --fail-on error "$deb" 2>&1) || lintian_status=$?
  grep -v "^running with root privileges" <<<"$report" || true
  [ $lintian_status -eq 0 ] || fail "lintian finds an error"
else
  echo "== lintian is not installed: not run"
fi
echo "package check passed: $deb"
