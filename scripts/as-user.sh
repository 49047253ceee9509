#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command of this repository as an unprivileged user in the dialout group, the way a
# station runs the program, in a copy of the tree that the user owns. Needs root; makes the
# user when it does not exist yet.
#
#   scripts/as-user.sh [-u USER] scripts/test.sh
#   scripts/as-user.sh -u station scripts/stress-test.sh
#
# The copy lives in the user's home, as kavelwin/ (made anew each time, its build/ kept so a
# second run builds only what changed); the user's environment is a login's, not root's.
set -euo pipefail
cd "$(dirname "$0")/.."
user=kavelci
if [ "${1:-}" = "-u" ]; then
    user=$2
    shift 2
fi
[ $# -gt 0 ] || { echo "usage: scripts/as-user.sh [-u USER] COMMAND..." >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
    echo "as-user.sh: needs root to act as another user; run the command itself instead" >&2
    exit 2
fi
id "$user" >/dev/null 2>&1 || useradd --create-home --user-group --groups dialout "$user"
id -nG "$user" | grep -qw dialout || usermod --append --groups dialout "$user"
home=$(getent passwd "$user" | cut -d: -f6)
copy=$home/kavelwin
mkdir -p "$copy"
# The files of the tree, tracked or new, without any build folder of root's.
find "$copy" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
# Where git knows the tree it lists it; a tree from a source archive, or a machine without git,
# is copied whole but for build folders and any .git.
if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
else
    find . -mindepth 1 \( -name .git -o \( -path './build' -o -path './build-*' \) \) -prune -o ! -type d -print0
fi | tar --null --no-recursion -T - -cf - | tar -xf - -C "$copy"
chown -R "$user:" "$copy"
cd "$copy"
exec runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
    LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin ${BUSY+BUSY="$BUSY"} ${PINNED+PINNED="$PINNED"} "$@"
