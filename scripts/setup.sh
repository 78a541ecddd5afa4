#!/usr/bin/env bash
# Installs the Debian packages sharecap needs to build and test, when they are missing.
# As root it installs them with apt-get; otherwise it prints the one command that would.
set -euo pipefail

# One line per purpose.
packages=(
  cmake ninja-build g++ pkg-config clang-format               # building and the format check
  libturbojpeg0-dev nlohmann-json3-dev                         # the core's libraries
  libjpeg62-turbo-dev                                          # the band encoder's libjpeg API
  libjpeg-turbo-progs python3-pil                              # other decoders the band tests use
  libgtest-dev libbenchmark-dev                                # tests and benchmarks
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-damage0-dev   # the X11 backend
  libxcb-xfixes0-dev libxcb-res0-dev libxcb-composite0-dev libxcb-render0-dev libxcb-xinput-dev
  libyuv-dev
  libxcb-shape0-dev                                            # shaped windows in the test client
  xvfb openbox x11-xserver-utils                               # the X11 tests' private desktop
  libpulse-dev pulseaudio pulseaudio-utils                     # the sound-server backend, its tests' server
  pipewire pipewire-pulse wireplumber dbus                     # the same tests on PipeWire's pulse server
  libpipewire-0.3-dev libwayland-dev wayland-protocols libglib2.0-dev  # the Wayland portal backend
  mutter xdg-desktop-portal-gnome xdg-desktop-portal fonts-dejavu-core  # the Wayland tests' GNOME
  libglib2.0-bin python3-gi gir1.2-gtk-3.0                     # its test client, the dialog's clicks
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: missing packages; install them with:"
  echo "  sudo apt-get install ${missing[*]}"
  exit 1
fi
