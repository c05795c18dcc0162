#!/usr/bin/env bash
# Starts or ends the wine session that the *-wine suites share: a fresh prefix
# at $WINEPREFIX and one wineserver that stays up until "stop", so that no timed
# test pays for wine's first start.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX}"
export WINEDEBUG=-all
# No Mono or Gecko install dialog: the launcher is a console program.
export WINEDLLOVERRIDES="mscoree,mshtml="
log="$WINEPREFIX.log"

# Ends the wine processes of this prefix that outlived their server: some
# (services.exe, winedevice.exe) can hang on for good once it is killed.
end_stragglers() {
    local proc pid
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        [[ "$(readlink "$proc/exe" 2>/dev/null)" == */wine* ]] || continue
        tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        kill -9 "$pid" 2>/dev/null || true
    done
}

# The session must run a Windows program before any suite relies on it.
prove_session() {
    if ! wine cmd /c echo ready </dev/null 2>>"$log" | grep -q ready; then
        cat "$log" >&2
        exit 1
    fi
}

# Keeps one Windows program running for the whole session: a cmd that reads
# a pipe of its own, which never ends. When its last program ends, wine ends
# the session's own services (its console host among them) and starts them
# again for the next one; under load a program started as they ended did not
# start at all: it exited with 1 or 66 (0xC0000142, a DLL that failed to
# initialise) before any code of ours ran, and said nothing.
keep_session() {
    local pipe="$WINEPREFIX/keeper"
    mkfifo "$pipe"
    wine cmd <>"$pipe" >/dev/null 2>>"$log" &
}

# Ends what runs in this prefix.
end_session() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    end_stragglers
}

# Ends what runs in this prefix and removes it.
clear_prefix() {
    end_session
    rm -rf "$WINEPREFIX" "$log"
}

case "${1:-}" in
start)
    if [ -n "${WINDOWS_EXE:-}" ] && [ ! -f "$WINDOWS_EXE" ]; then
        echo "no $WINDOWS_EXE: build it first (cmake --preset windows && cmake --build --preset windows)" >&2
        exit 1
    fi
    clear_prefix # a session left over from an interrupted run
    mkdir -p "$WINEPREFIX"
    # Everything wine starts here outlives this script: give it no pipe of ours.
    wineserver -p </dev/null >"$log" 2>&1
    if ! wineboot --init </dev/null >>"$log" 2>&1; then
        cat "$log" >&2
        exit 1
    fi
    keep_session
    prove_session
    ;;
copy)
    # A session of its own from a copy of a prefix booted already, for a case
    # that may break its session: a copy takes seconds, a wineboot half a minute.
    from=${2:?usage: $0 copy BOOTED_PREFIX}
    clear_prefix
    cp -a "$from" "$WINEPREFIX"
    wineserver -p </dev/null >"$log" 2>&1
    rm -f "$WINEPREFIX/keeper"
    keep_session
    prove_session
    ;;
park)
    # Ends the session but keeps its prefix, booted, for copies of it.
    end_session
    ;;
stop)
    clear_prefix
    ;;
*)
    echo "usage: $0 start|copy BOOTED_PREFIX|park|stop" >&2
    exit 2
    ;;
esac
