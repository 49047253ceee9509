#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that KAVELwin needs. Safe to run again: it only asks apt for what
# is missing.
#
#   scripts/install-deps.sh             what building and running need
#   scripts/install-deps.sh --package   that, and the tools that make the Debian package
#   scripts/install-deps.sh --test      that, and the tools of the test suite, the package check
#                                       and the screenshots
#   scripts/install-deps.sh [--package | --test] NAME...   these packages as well (the benchmarks
#                                       add the terminal they compare with)
#
# Installing takes root: apt-get runs as root, or through sudo. Without either it prints one line
# with what is missing and the command that installs it, and exits with status 1.
set -euo pipefail

build_and_run=(
    # build
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev
    libcanberra-dev libasound2-dev
    # run: event sounds and the fonts the window is designed with, or their stand-ins
    sound-theme-freedesktop libcanberra0
    fonts-terminus fonts-liberation2 fonts-wine fonts-league-spartan fonts-kaushanscript fonts-dejavu-core
)
package=(
    # cpack's scan for the libraries the programs link, which needs to tell programs from data
    dpkg-dev file
)
testing=(
    # end-to-end tests, the screen reader's view and screenshots
    xvfb xauth xdotool openbox x11-utils xclip imagemagick dbus at-spi2-core python3 python3-pyatspi
    # what a desktop has: a session bus started on demand, which the suite must live with
    dbus-x11
    # a remote site: a real OpenSSH server of the test's own on 127.0.0.1, and the client
    openssh-server openssh-client
    # real-time without root: RealtimeKit and the polkit it asks, on a private system bus
    rtkit polkitd
    # a unit behind a device server: a real one on 127.0.0.1, raw TCP and the telnet port control
    ser2net
    # its network's faults, in a network namespace of the test's own: a server that never answers
    nftables
    # the install and package check: entry and metainfo validators, manual pages, the package's lint
    desktop-file-utils appstream man-db lintian
    # a Latin-1 locale built into a test's own folder, and a holder of a device's flock
    locales util-linux
)

packages=("${build_and_run[@]}")
case "${1:-}" in
    --package) packages+=("${package[@]}"); shift ;;
    --test) packages+=("${package[@]}" "${testing[@]}"); shift ;;
esac
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "$0: missing Debian packages: ${missing[*]}; as root, install them with: apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have empty package lists.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]; then
    "${sudo[@]}" apt-get update
fi
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
