#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing.
# A no-op (no apt-get at all) when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux
  libasound2-dev alsa-utils
  systemd pkg-config   # systemd-analyze and systemd-sysusers check the installed service
  debhelper dpkg-dev lintian   # scripts/package.sh builds and checks the .deb
  groff-base man-db   # the manual pages are checked with groff and man
  iptables   # random loss on a lab link where the kernel has no netem
  mpd mpc flac sox   # music players through the ALSA plugin (tests/alsa/players_test)
  mpv gstreamer1.0-tools gstreamer1.0-alsa gstreamer1.0-plugins-good   # two more players, other output styles
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber   # vizirora-pipewire and its tests against a real PipeWire
  stress-ng   # a loaded machine for the under-load stream test and benchmark
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
