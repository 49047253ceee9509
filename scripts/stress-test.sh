#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the whole suite again and again under load: BUSY runs with a busy loop on every core,
# then PINNED runs with the suite pinned to one core (taskset -c 0). Prints one line per run
# and a summary; exits non-zero if any run failed. Each run's log stays in build/stress/.
#
#   scripts/stress-test.sh            10 busy runs, 3 pinned runs
#   BUSY=3 PINNED=1 scripts/stress-test.sh
#   scripts/stress-test.sh --user [NAME]   the same as an unprivileged user in the dialout
#                                          group (default kavelci; needs root, see as-user.sh)
set -uo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--user" ]; then
    exec scripts/as-user.sh -u "${2:-kavelci}" scripts/stress-test.sh
fi
busy_runs=${BUSY:-10}
pinned_runs=${PINNED:-3}
scripts/install-deps.sh util-linux || exit 1
echo "as $(id -un) ($(id -nG))"
scripts/build.sh >/dev/null || exit 1
logs=build/stress
mkdir -p "$logs"
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))

loops=()
stop_load() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
    loops=()
}
trap stop_load EXIT
start_load() {
    for _ in $(seq "$(nproc)"); do
        (while :; do :; done) &
        loops+=($!)
    done
}

failed=0
passed=0
run() {
    local name=$1
    shift
    local log="$logs/$name.log"
    if (cd build && "$@" ctest --output-on-failure -j"$jobs") >"$log" 2>&1; then
        passed=$((passed + 1))
        echo "$name: passed ($(grep -o 'Total Test time (real) = *[0-9.]* sec' "$log" | grep -o '[0-9.]* sec'))"
    else
        failed=$((failed + 1))
        echo "$name: FAILED: $(grep -E '^\s+[0-9]+ - ' "$log" | tr -s ' ' | tr '\n' ';')"
    fi
}

start_load
for i in $(seq "$busy_runs"); do run "busy-$i"; done
stop_load
for i in $(seq "$pinned_runs"); do run "pinned-$i" taskset -c 0; done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
