#!/usr/bin/env bash
# Installs the Debian packages that sharecap needs, when they are missing:
#
#   scripts/setup.sh           building sharecap and running it (the demo's private desktop too)
#   scripts/setup.sh package   building it and making its Debian package
#   scripts/setup.sh test      all of that, and what the tests, benchmarks and checks need
#
# As root it installs them with apt-get; otherwise it prints the one command that would.
set -euo pipefail

# One list per purpose, one line per need.
build=(
  cmake ninja-build g++ pkg-config                             # building
  libturbojpeg0-dev nlohmann-json3-dev                         # the core's libraries
  libjpeg62-turbo-dev                                          # the band encoder's libjpeg API
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-damage0-dev   # the X11 backend
  libxcb-xfixes0-dev libxcb-res0-dev libxcb-composite0-dev libxcb-render0-dev libxcb-xinput-dev
  libyuv-dev libx11-dev
  libxcb-shape0-dev                                            # shaped windows in the desktop client
  libpulse-dev                                                 # the sound-server backend, the tone player
  libpipewire-0.3-dev libwayland-dev wayland-protocols libglib2.0-dev  # the Wayland portal backend
)
demo=(
  xvfb openbox                                                 # the demo's private desktop
  pulseaudio                                                   # its private sound server
)
package=(
  dpkg-dev file                                                # cpack's .deb: dpkg-shlibdeps
)
test=(
  clang-format                                                 # the format check
  libjpeg-turbo-progs libstb-dev                               # other decoders the band tests use
  clang libgnustep-base-dev libobjc-12-dev libblocksruntime-dev  # the macOS backend on its test SDK
  libgtest-dev libbenchmark-dev                                # tests and benchmarks
  x11-xserver-utils                                            # the X11 tests' monitors (xrandr)
  xcompmgr                                                     # a compositing manager for them
  pulseaudio-utils                                             # the sound tests' server
  pipewire pipewire-pulse wireplumber dbus                     # the same tests on PipeWire's pulse server
  mutter xdg-desktop-portal-gnome xdg-desktop-portal fonts-dejavu-core  # the Wayland tests' GNOME
  libglib2.0-bin                                               # its readiness checks (gdbus)
  mandoc                                                       # the manual pages' lint
  lintian                                                      # the package check
  nodejs                                                       # the Node client and its tests
  python3-pip python3-setuptools python3-wheel                 # the Python client's offline install
  python3-venv                                                 # the README's install lines
  chromium                                                     # the viewer's test in a real browser
  g++-mingw-w64-x86-64-posix nasm googletest                   # the Windows programs, cross-built
  wine64 libxrandr2 libxinerama1 libxcomposite1 libgl1 libgl1-mesa-dri  # and run under wine
)

case "${1:-}" in
  "") packages=("${build[@]}" "${demo[@]}") ;;
  package) packages=("${build[@]}" "${package[@]}") ;;
  test) packages=("${build[@]}" "${demo[@]}" "${package[@]}" "${test[@]}") ;;
  *) echo "usage: scripts/setup.sh [package|test]" >&2; exit 2 ;;
esac

missing=()
for name in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$name")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: missing packages; install them as root with:"
  echo "  apt-get install ${missing[*]}"
  exit 1
fi
