#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the benchmarks and runs them all, then prints one table of every figure against its
# target. Takes about fifteen minutes; nothing here belongs in the pass/fail suite.
#
#   scripts/bench.sh            build tree: build/ (BUILD_DIR=... for another one)
#   RUNS=10                     start-ups per program
#   BEFORE=path/to/kavelwin     another build of the program, set beside this one where a row
#                               compares starts (the relay's start-up and memory)
#   ONLY=window,window-user-rtkit
#                               only these benchmarks, by the names of the table's sections
#                               (sender, sender-user, sender-user-rtkit, monitor, window,
#                               window-user-rtkit, line, relay, deviceserver,
#                               deviceserver-user, startup)
#   BENCH_USER=name             the normal user the pacing and the window are measured as a second
#                               time (run as root; default: kavelbench, made on first use); run
#                               as anyone else, every row is that user's already
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
runs=${RUNS:-10}
# The benchmarks run under Xvfb like the end-to-end tests; start-up is timed through xcb. The
# pacing is set beside two terminal programs' character delays: cutecom's and ascii-xfr's
# (minicom's upload helper).
scripts/install-deps.sh --test cutecom minicom libxcb1-dev || exit 1

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVEL_BUILD_BENCHMARKS=ON >/dev/null || exit 1
targets=(kavelwin bench_sender bench_monitor bench_startup bench_line bench_relay bench_deviceserver bench_window)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/bench-build.log" 2>&1 || {
    tail -30 "$build/bench-build.log"
    exit 1
}

work=$(mktemp -d)
pids=()
user_work=
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
    [ -n "$user_work" ] && rm -rf "$user_work"
}
trap cleanup EXIT
rows=$work/rows
: >"$rows"

# Whether ONLY leaves this benchmark in.
wanted() {
    [ -z "${ONLY:-}" ] || [[ ",$ONLY," == *",$1,"* ]]
}

# Runs one benchmark: its tab-separated rows go to the table, its chatter to a log. A row that
# is not of five fields is kept too, under the benchmark's name.
run() {
    local name=$1
    shift
    wanted "$name" || return 0
    local status=0
    timeout 600 "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    awk -F'\t' -v name="$name" 'NF == 5 { print; next }
        NF > 1 { v = $2; for (i = 3; i <= NF; i++) v = v " " $i; print name "\t" $1 "\t" v "\t-\t-"; next }
        NF == 1 && $0 !~ /^[[:space:]]*$/ { print name "\t-\t" $0 "\t-\t-" }' "$work/$name.out" >>"$rows"
    if [ "$status" -ne 0 ]; then
        printf '%s\texit status\t%s (see below)\t0\tMISS\n' "$name" "$status" >>"$rows"
        echo "--- $name, last lines of its standard error:" >>"$work/failures"
        tail -5 "$work/$name.err" >>"$work/failures"
    fi
}

# In-process benchmarks draw into memory; each gets a runtime directory of its own.
runtime_dir() {
    local dir
    dir=$(mktemp -d "$work/runtime.XXXXXX")
    chmod 700 "$dir"
    echo "$dir"
}
offscreen=(env QT_QPA_PLATFORM=offscreen)

# Sets rtkit_bus to the address of a system bus with RealtimeKit on it: the machine's, or one of
# this run's own (root only: the service and polkit run as root, polkit's rule in a mount
# namespace of its own), ended with the run. Empty where neither can be had.
rtkit_bus=
realtime_kit_bus() {
    if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.RealtimeKit1 2>/dev/null | grep -q 'boolean true'; then
        rtkit_bus=${DBUS_SYSTEM_BUS_ADDRESS:-unix:path=/run/dbus/system_bus_socket}
        return
    fi
    [ -x /usr/libexec/rtkit-daemon ] && [ -x /usr/lib/polkit-1/polkitd ] && command -v dbus-daemon >/dev/null || return
    local bus=$work/system-bus
    mkdir -p "$bus/rules.d" && chmod 755 "$work" "$bus" "$bus/rules.d"
    cat >"$bus/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    cat >"$bus/rules.d/10-realtime.rules" <<'RULE'
polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time")
        return polkit.Result.YES;
});
RULE
    chmod 644 "$bus/rules.d/10-realtime.rules"
    dbus-daemon --config-file="$bus/system.conf" --nofork --nopidfile >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$bus/socket" ] && break; sleep 0.05; done
    local address=unix:path=$bus/socket
    DBUS_SYSTEM_BUS_ADDRESS=$address unshare --mount --propagation private \
        sh -c 'mount --bind "$0" /etc/polkit-1/rules.d && exec /usr/lib/polkit-1/polkitd --no-debug' "$bus/rules.d" \
        >/dev/null 2>&1 &
    pids+=($!)
    # Its own limits are off: the one on processes counts all of its user's, so beside another
    # instance (a test's) it could not start its threads and left just after taking its name.
    DBUS_SYSTEM_BUS_ADDRESS=$address /usr/libexec/rtkit-daemon --stderr --no-limit-resources >/dev/null \
        2> >(cat >"$bus/rtkit.log") &
    pids+=($!)
    for _ in $(seq 200); do
        DBUS_SYSTEM_BUS_ADDRESS=$address dbus-send --system --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.RealtimeKit1 2>/dev/null |
            grep -q 'boolean true' && { rtkit_bus=$address; return; }
        sleep 0.05
    done
}

(cd "$work" && run sender "${offscreen[@]}" XDG_RUNTIME_DIR="$(runtime_dir)" "$root/$build/bench/bench_sender")

# The same pacing as a station sends it: a normal user's program gets no real-time priority.
# The rows say what was granted; the limits are dropped here so that root's cannot leak in.
bench_user=${BENCH_USER:-}
user_pass=
if [ "$(id -u)" -ne 0 ]; then
    if [ -n "$bench_user" ] && [ "$bench_user" != "$(id -un)" ]; then
        printf 'pacing as a normal user\tBENCH_USER=%s\tnot run: only root can switch users\t-\tMISS\n' \
            "$bench_user" >>"$rows"
    else
        printf 'pacing as a normal user\tthe whole run\tas %s, not root: the pacing above is that user'"'"'s\t-\t-\n' \
            "$(id -un)" >>"$rows"
    fi
else
    if [ -z "$bench_user" ]; then
        bench_user=kavelbench
        # As a station's user: a normal account in the group that may open serial lines.
        id "$bench_user" >/dev/null 2>&1 ||
            useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --groups dialout \
                --comment "KAVELwin benchmarks" "$bench_user" || exit 1
    fi
    # Its own scratch space: the run's other files are for root's eyes only.
    user_work=$(mktemp -d)
    mkdir -m 700 "$user_work/runtime"
    as_user=(setpriv --reuid="$bench_user" --regid="$(id -g "$bench_user" 2>/dev/null)" --init-groups --reset-env)
    if ! id "$bench_user" >/dev/null 2>&1; then
        printf 'pacing as a normal user\tBENCH_USER=%s\tno such user\t-\tMISS\n' "$bench_user" >>"$rows"
    elif ! chown -R "$bench_user": "$user_work" || ! "${as_user[@]}" test -x "$root/$build/bench/bench_sender"; then
        printf 'pacing as a normal user\t%s\tcannot run %s (a folder on its way is closed to the user)\t-\tMISS\n' \
            "$bench_user" "$build/bench/bench_sender" >>"$rows"
    else
        user_pass=yes
        (ulimit -r 0 -e 0 && cd "$user_work" &&
            run sender-user "${as_user[@]}" env HOME="$user_work" XDG_RUNTIME_DIR="$user_work/runtime" \
                DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent QT_QPA_PLATFORM=offscreen \
                "$root/$build/bench/bench_sender" pacing-plain)
        # Again as a desktop user has it: RealtimeKit on the system bus, the machine's where it
        # runs one, else one started here on a bus of its own with polkit's rule granting it.
        realtime_kit_bus
        if [ -n "$rtkit_bus" ]; then
            (ulimit -r 0 -e 0 && cd "$user_work" &&
                run sender-user-rtkit "${as_user[@]}" env HOME="$user_work" XDG_RUNTIME_DIR="$user_work/runtime" \
                    DBUS_SYSTEM_BUS_ADDRESS="$rtkit_bus" KAVEL_BENCH_PASS="with RealtimeKit" \
                    QT_QPA_PLATFORM=offscreen "$root/$build/bench/bench_sender" pacing-plain)
        else
            printf 'pacing as a normal user with RealtimeKit\t-\tnot run: rtkit, polkitd or dbus-daemon missing, or no mount namespace\t-\tMISS\n' >>"$rows"
        fi
    fi
fi

(cd "$work" && run monitor "${offscreen[@]}" XDG_RUNTIME_DIR="$(runtime_dir)" "$root/$build/bench/bench_monitor")

# The window's work per byte from outside, on an X server of its own: S1 and --send-file
# beside the SCHED_FIFO C writer, the monitor beside cutecom, quiet and with every core busy.
(cd "$work" && run window env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$(runtime_dir)" "$root/$build/bench/bench_window")
# Again as a desktop user has it, RealtimeKit on the system bus as the sender's pass above had
# it; the benchmark's X server, window manager and cutecom are that user's too.
if [ -n "$user_pass" ]; then
    if [ -z "$rtkit_bus" ]; then
        printf 'window as a normal user with RealtimeKit\t-\tnot run: rtkit, polkitd or dbus-daemon missing, or no mount namespace\t-\tMISS\n' >>"$rows"
    elif ! "${as_user[@]}" test -x "$root/$build/bench/bench_window"; then
        printf 'window as a normal user with RealtimeKit\t%s\tcannot run %s (a folder on its way is closed to the user)\t-\tMISS\n' \
            "$bench_user" "$build/bench/bench_window" >>"$rows"
    else
        (ulimit -r 0 -e 0 && cd "$user_work" &&
            run window-user-rtkit "${as_user[@]}" env HOME="$user_work" XDG_RUNTIME_DIR="$user_work/runtime" \
                DBUS_SYSTEM_BUS_ADDRESS="$rtkit_bus" KAVEL_BENCH_PASS="with RealtimeKit" \
                "$root/$build/bench/bench_window")
    fi
fi

# The line left alone, open and with its device away, from outside the real program.
(cd "$work" && run line "$root/$build/bench/bench_line" "$root/$build/kavelwin")

# The program at a site as OpenSSH's server starts it: no display, its device a pty.
relays=("kavelwin=$root/$build/kavelwin")
[ -n "${BEFORE:-}" ] && relays+=("before=$BEFORE")
(cd "$work" && run relay "$root/$build/bench/bench_relay" "$((runs * 2))" "${relays[@]}")

# One upload on each kind of line, a device server's among them, from outside the program.
(cd "$work" && run deviceserver "$root/$build/bench/bench_deviceserver" 3)
# Again as a station's user, who gets no real-time priority; that account has no login shell,
# so no site of its own to relay through.
if [ "$(id -u)" -eq 0 ] && [ -n "$user_work" ] && "${as_user[@]}" test -x "$root/$build/bench/bench_deviceserver"; then
    (ulimit -r 0 -e 0 && cd "$user_work" &&
        run deviceserver-user "${as_user[@]}" env HOME="$user_work" XDG_RUNTIME_DIR="$user_work/runtime" \
            DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$root/$build/bench/bench_deviceserver" 3 local rfc2217 tcp)
fi

# Start-up is measured on a real X server with a window manager, as a user would start it.
if wanted startup; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    number=
    for _ in $(seq 100); do
        number=$(tr -dc 0-9 <"$work/display")
        [ -n "$number" ] && break
        sleep 0.05
    done
    export DISPLAY=:$number
    if [ -n "$number" ]; then
        openbox >"$work/openbox.log" 2>&1 &
        pids+=($!)
        # The window manager is ready once it owns its screen's selection.
        for _ in $(seq 100); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
            sleep 0.05
        done
        programs=("kavelwin=$root/$build/kavelwin")
        command -v cutecom >/dev/null && programs+=("cutecom=$(command -v cutecom)")
        run startup "$root/$build/bench/bench_startup" "$runs" "${programs[@]}"
    else
        printf 'start-up\tX server\tdid not start\t-\tMISS\n' >>"$rows"
    fi
fi

qt=$(qtpaths6 --qt-version 2>/dev/null || pkg-config --modversion Qt6Core 2>/dev/null || echo unknown)
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "KAVELwin benchmarks, $(date '+%Y-%m-%d %H:%M %Z'), $(nproc) cores${cpu:+ ($cpu)}, Qt $qt, $(git rev-parse --short HEAD 2>/dev/null)"
echo
awk -F'\t' '
    { for (i = 1; i <= 5; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
    END {
        split("section|figure|value|target|verdict", head, "|")
        for (i = 1; i <= 5; i++) if (length(head[i]) > width[i]) width[i] = length(head[i])
        line = ""
        for (i = 1; i <= 5; i++) line = line sprintf("%-" width[i] "s  ", head[i])
        sub(/ +$/, "", line)
        print line
        line = ""
        for (i = 1; i <= 5; i++) { dash = sprintf("%" width[i] "s", ""); gsub(/ /, "-", dash); line = line dash "  " }
        sub(/ +$/, "", line)
        print line
        for (r = 1; r <= NR; r++) {
            line = ""
            for (i = 1; i <= 5; i++) line = line sprintf("%-" width[i] "s  ", (i == 1 && cell[r, 1] == cell[r - 1, 1]) ? "" : cell[r, i])
            sub(/ +$/, "", line)
            print line
            if (cell[r, 5] == "ok") met++
            if (cell[r, 5] == "MISS") missed++
        }
        printf "\n%d targets met, %d missed\n", met, missed
    }' "$rows"
[ -f "$work/failures" ] && { echo; cat "$work/failures"; }
exit 0
