#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds into build/.
#
#   scripts/build.sh [--test]   everything: the program, kavel-sim and every test program
#   scripts/build.sh --run      what running and installing need: the program, kavel-sim and the
#                               compressed manual pages, no test program
#
# Both build into the same folder, so each says whether the tests are part of it.
# CMAKE_BUILD_PARALLEL_LEVEL caps the jobs; every core otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
case "${1:---test}" in
    --test)
        cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
        cmake --build build -j"$jobs"
        ;;
    --run)
        cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
        cmake --build build -j"$jobs" --target kavelwin kavel-sim kavel_compressed_docs
        ;;
    *)
        echo "usage: $0 [--test | --run]" >&2
        exit 2
        ;;
esac
