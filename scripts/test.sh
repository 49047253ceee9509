#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing (the test tools too), builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh --test
cd build
ctest --output-on-failure -j"$(( $(nproc) > 4 ? 4 : $(nproc) ))"
