#!/bin/bash
# Runs a command under an X server of its own: own-display.sh COMMAND [ARG...]
# The server picks a free display itself (-displayfd), so servers started side
# by side never take the same number, as those of "xvfb-run -a" may.
set -u
screen="${NR_XVFB_SCREEN:-1280x1024x24}"
work="$(mktemp -d)"
xpid=""
finish() {
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$work/display" >"$work/log" 2>&1 &
xpid=$!
display=""
read -r -t 60 display <"$work/display"
if [ -z "$display" ]; then
    echo "own-display.sh: the X server did not start:" >&2
    cat "$work/log" >&2
    exit 1
fi
DISPLAY=":$display" "$@"
