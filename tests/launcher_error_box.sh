#!/usr/bin/env bash
# mapview started as a launcher or a file manager starts it: on a real X
# display (Xvfb), with standard error going nowhere a user looks. A folder
# it cannot enter must show its message in a box; Return, typed through the
# X server, closes the box and the program exits with the usage status 2.
#
#   launcher_error_box.sh MAPVIEW
set -euo pipefail

if [ "${1:-}" != --on-display ]; then
    if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then
        echo "launcher_error_box: needs xvfb-run and xdotool (scripts/install-deps)" >&2
        exit 1
    fi
    # The test environment asks for the offscreen platform; a launcher does not.
    unset QT_QPA_PLATFORM
    # X and font libraries keep memory to the end by design.
    export ASAN_OPTIONS=detect_leaks=0
    # An X server for this run alone; the script goes on below on its display.
    exec xvfb-run -a -s "-screen 0 800x600x24" "$0" --on-display "$1"
fi
mapview=$2

"$mapview" /etc/hostname 2>/dev/null </dev/null &
pid=$!
if ! box=$(timeout 30 xdotool search --sync --onlyvisible --name '^mapview$' | head -1) ||
    [ -z "$box" ]; then
    kill "$pid" 2>/dev/null || true
    echo "FAIL: no box named mapview appeared" >&2
    exit 1
fi
# No window manager: give the box the keyboard, then type as a user does.
xdotool windowfocus --sync "$box"
xdotool key Return
if ! timeout 30 tail --pid="$pid" -f /dev/null; then
    kill "$pid" 2>/dev/null || true
    echo "FAIL: Return did not close the box" >&2
    exit 1
fi
status=0
wait "$pid" || status=$?
if [ "$status" -ne 2 ]; then
    echo "FAIL: exit status $status, expected 2" >&2
    exit 1
fi
echo "PASS: the box showed the error; Return closed it; exit status 2"
