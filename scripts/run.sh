#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install, build, start a local relay whose certificate the
# build pins, and run the desktop app against it. Without a display the same journey runs headless:
# a private X server, the app's window on it, lumivane-cli hosting that screen and lumivane-cli
# watching it, with what happens printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build
relay=$build/server/lumivane-relay
app=$build/client/app/lumivane
cli=$build/client/cli/lumivane-cli
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== Building the relay"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target lumivane-relay -j "$(nproc)"

echo
echo "== A local relay with a fresh certificate"
certs=$build/run-certs
rm -rf "$certs"
fingerprint=$("$relay" generate-cert --out "$certs")
echo "certificate fingerprint: $fingerprint"
"$relay" --listen 127.0.0.1:0 --cert "$certs/cert.pem" --key "$certs/key.pem" 2>"$work/relay.log" &
pids+=($!)
port=""
for _ in $(seq 50); do
    port=$(sed -n 's/.*event=listening address=127.0.0.1 port=\([0-9]*\).*/\1/p' "$work/relay.log")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { cat "$work/relay.log"; echo "the relay did not start"; exit 1; }
echo "relay listening on 127.0.0.1:$port"

echo
echo "== Building the app, pinned to that certificate"
cmake -S . -B "$build" -G Ninja -DLUMIVANE_PINNED_FINGERPRINT="$fingerprint" >/dev/null
cmake --build "$build" -j "$(nproc)"
# The fingerprint is built in; lumivane.ini beside each program names the address.
for program in "$app" "$cli"; do
    printf 'server = 127.0.0.1:%s\n' "$port" >"$(dirname "$program")/lumivane.ini"
done
"$cli" version

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo
    echo "== Starting the app on $DISPLAY (close its window to end)"
    "$app"
    exit 0
fi

echo
echo "== No display: the same journey headless"
number=77
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 1280x720x24 +extension RANDR +extension Composite +extension DAMAGE \
    +extension MIT-SHM -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$number"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; }
echo "Xvfb on $DISPLAY"

"$app" >"$work/app.log" 2>&1 &
pids+=($!)
echo "the app's main window is on the screen (pid $!)"
sleep 1

echo
echo "-- lumivane-cli sources"
"$cli" sources

echo
echo "-- lumivane-cli host --source 0 --software-encoder"
"$cli" host --source 0 --software-encoder >"$work/host.log" 2>&1 &
host_pid=$!
pids+=($host_pid)
code=""
for _ in $(seq 100); do
    code=$(grep -m1 -E '^[2-9A-Z]{3}-[2-9A-Z]{3}$' "$work/host.log" || true)
    [ -n "$code" ] && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
cat "$work/host.log"
[ -n "$code" ] || { echo "the Host did not go live"; exit 1; }

echo
echo "-- lumivane-cli watch $code (6 seconds)"
"$cli" watch "$code" >"$work/watch.log" 2>&1 &
watch_pid=$!
pids+=($watch_pid)
sleep 6
kill -INT "$watch_pid" 2>/dev/null || true
sleep 1
cat "$work/watch.log"

echo
echo "-- the Host stops"
kill -INT "$host_pid" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
cat "$work/host.log" | tail -n +2

echo
echo "== The relay's log"
cat "$work/relay.log"
