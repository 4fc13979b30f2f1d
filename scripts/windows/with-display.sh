#!/usr/bin/env bash
# Runs a command with an X display, for the Windows tests that draw: Wine makes Direct3D devices
# through OpenGL on X and makes none without a display. The caller's display when it answers,
# otherwise a private Xvfb that lives as long as the command.
#   with-display.sh COMMAND [ARGUMENTS...]
set -uo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    exec "$@"
fi
work=$(mktemp -d)
# The server picks a free display number and writes it to the descriptor, once it accepts
# connections: no guessing at numbers that other test runs may hold.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
if ! [ -s "$work/display" ]; then
    cat "$work/xvfb.log"
    echo "Xvfb did not start"
    exit 1
fi
DISPLAY=":$(tr -d '\n' <"$work/display")" "$@"
