#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing KAVELwin need.
# Safe to run again: it only asks apt for what is missing. Extra package names given as
# arguments are installed too (the benchmarks add the terminal they compare with).
set -euo pipefail

packages=(
    # build
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev
    libcanberra-dev libasound2-dev
    # run: event sounds and the fonts the window is designed with, or their stand-ins
    sound-theme-freedesktop libcanberra0 alsa-utils
    fonts-terminus fonts-liberation2 fonts-wine fonts-league-spartan fonts-kaushanscript fonts-dejavu-core
    # end-to-end tests and screenshots
    xvfb xauth xdotool openbox x11-utils xclip imagemagick dbus at-spi2-core python3 python3-pyatspi
    libxcb1-dev
)

packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have empty package lists.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]; then
    "${sudo[@]}" apt-get update
fi
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
