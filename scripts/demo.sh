#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Shows the program at work without a unit: starts the stand-in unit (kavel-sim) on a
# pseudo-terminal and the program with its COM2 on it. The stand-in prints every byte the
# program sends as it arrived, with its gap, and answers a few queries ("KAVEL" on the About
# page, "CMD's ?", "Bus SCAN", "EEPROM", "RTC", "VQ") so that the monitor shows something.
# When the build has the write-stamping library of the tests, the program runs with it, and
# the stand-in judges the program's pacing by its own writes; the arrival times alone cannot
# show it. When the program ends the stand-in stops and prints its summary.
#
#   scripts/demo.sh          build tree: build/ (BUILD_DIR=... for another one)
#
# The program runs in a scratch folder holding a small KAVEL1.IMG, so "S1" on the R&S page
# streams a script too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
scripts/install-deps.sh
case $build in /*) ;; *) build=$root/$build ;; esac

stamper=$build/tests/libkavel_writestamp.so
if [ ! -x "$build/kavelwin" ] || [ ! -x "$build/kavel-sim" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target kavelwin kavel-sim
fi
# A build without tests has no stamping library; the demo runs all the same.
if [ ! -f "$stamper" ] && grep -qs '^BUILD_TESTING:BOOL=ON' "$build/CMakeCache.txt"; then
    cmake --build "$build" --target kavel_writestamp >/dev/null || true
fi

work=$(mktemp -d)
sim=
cleanup() {
    if [ -n "$sim" ]; then
        kill -TERM "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

printf 'L1DEMO\rL9KAVEL stand-in demo\rD1' >"$work/KAVEL1.IMG"

stamping=()
judging=()
if [ -f "$stamper" ]; then
    stamping=(LD_PRELOAD="$stamper" KAVEL_STAMP_DEVICE="$work/COM2" KAVEL_STAMP_LOG="$work/writes.log")
    judging=(--write-stamps "$work/writes.log")
fi

"$build/kavel-sim" --link "$work/COM2" "${judging[@]}" &
sim=$!
for _ in $(seq 100); do
    [ -L "$work/COM2" ] && break
    kill -0 "$sim" 2>/dev/null || { echo "demo: the stand-in did not start" >&2; exit 1; }
    sleep 0.05
done

status=0
(cd "$work" && exec env "${stamping[@]}" KAVEL_COM2="$work/COM2" "$build/kavelwin") || status=$?
exit "$status"
