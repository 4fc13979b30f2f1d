#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install, build, start a local relay whose certificate the
# build pins, and run the desktop app against it. Without a display the same journey runs headless:
# a private X server and sound server, the app's window, a window that moves and plays a tone,
# lumivane-cli hosting that window with its sound and lumivane-cli watching it, with what each side
# printed, one picture the Viewer decoded, and the relay's figures and log.
# Run it as root or as a user with sudo: only the package installation needs root.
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
"$relay" --listen 127.0.0.1:0 --cert "$certs/cert.pem" --key "$certs/key.pem" \
    --admin 127.0.0.1:0 2>"$work/relay.log" &
pids+=($!)
if ! port=$(bash scripts/relay-port.sh "$work/relay.log") ||
    ! admin_port=$(bash scripts/relay-port.sh "$work/relay.log" admin_listening); then
    cat "$work/relay.log"
    echo "the relay did not start"
    exit 1
fi
echo "relay listening on 127.0.0.1:$port (its admin port, with /metrics, on 127.0.0.1:$admin_port)"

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
journey=$build/run-journey
rm -rf "$journey"
mkdir -p "$journey/frames"
number=77
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 1280x720x24 +extension RANDR +extension Composite +extension DAMAGE \
    +extension MIT-SHM -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$number"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; }
echo "Xvfb on $DISPLAY"

# Private sound servers whose speakers are null sinks: one for the Host's side, where the shared
# window plays its tone, and one for the Viewer, which plays what it receives there, so that the
# Host, sharing all of its side's sound, never captures the Viewer's. Nothing is heard and nothing of
# the machine's own sound is touched.
start_pulse() {
    local dir=$work/$1
    mkdir -p "$dir"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
        --high-priority=no --log-target=stderr \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
        -L "module-null-sink sink_name=speakers rate=48000" >"$dir.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1 && return 0; sleep 0.1; done
    cat "$dir.log"
    echo "PulseAudio did not start"
    exit 1
}
start_pulse pulse-host
start_pulse pulse-viewer
export PULSE_SERVER="unix:$work/pulse-host/native"
echo "PulseAudio for the Host's side on $PULSE_SERVER, for the Viewer's on unix:$work/pulse-viewer/native"

"$app" >"$work/app.log" 2>&1 &
pids+=($!)
echo "the app's main window is on the screen (pid $!)"

# Something that moves and plays a sound beside it: a test picture with a running clock and a 440 Hz
# tone. Without a window manager the Share list holds the monitor only, so the Host shares the whole
# screen with the system's sound.
title="Lumivane demo"
ffplay -hide_banner -loglevel error -window_title "$title" -x 640 -y 360 -left 600 -top 300 -f lavfi \
    -i "testsrc2=size=640x360:rate=30[out0];sine=frequency=440:sample_rate=48000[out1]" \
    >"$work/demo.log" 2>&1 &
pids+=($!)
sleep 1
kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/demo.log"; echo "the demo window did not start"; exit 1; }

echo
echo "-- lumivane-cli sources"
"$cli" sources
source_index=0

# LUMIVANE_STATS makes the Host write its figures, a row a second.
mkdir -p "$journey/host-stats"
LUMIVANE_STATS="$journey/host-stats" \
    "$cli" host --source "$source_index" --software-encoder --audio system >"$work/host.log" 2>&1 &
host_pid=$!
pids+=($host_pid)
code=""
for _ in $(seq 100); do
    code=$(grep -m1 -E '^[2-9A-Z]{3}-[2-9A-Z]{3}$' "$work/host.log" || true)
    [ -n "$code" ] && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$code" ] || { cat "$work/host.log"; echo "the Host did not go live"; exit 1; }

PULSE_SERVER="unix:$work/pulse-viewer/native" "$cli" watch "$code" >"$work/watch.log" 2>&1 &
watch_pid=$!
pids+=($watch_pid)
sleep 3
# The relay's figures while the Session is live, from its admin port (bash's own TCP, no curl).
exec 3<>"/dev/tcp/127.0.0.1/$admin_port"
printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
cat <&3 >"$journey/metrics.txt"
exec 3<&-
sleep 3
kill -INT "$watch_pid" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$watch_pid" 2>/dev/null || break; sleep 0.1; done
# Writing every picture as PNG would slow that Viewer's decoding and its figures, so a second Viewer
# joins for two seconds to keep what it decodes.
PULSE_SERVER="unix:$work/pulse-viewer/native" \
    "$cli" watch "$code" --frames "$journey/frames" --mute >"$work/pictures.log" 2>&1 &
pictures_pid=$!
pids+=($pictures_pid)
sleep 2
kill -INT "$pictures_pid" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$pictures_pid" 2>/dev/null || break; sleep 0.1; done
kill -INT "$host_pid" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done

echo
echo "== Host: lumivane-cli host --source $source_index --software-encoder --audio system"
cat "$work/host.log"
for figures in "$journey"/host-stats/*.csv; do
    [ -e "$figures" ] || continue
    echo "-- its figures, a row a second ($figures)"
    cat "$figures"
done

echo
echo "== Viewer: lumivane-cli watch $code, six seconds"
cat "$work/watch.log"

# One picture a Viewer decoded, the last one; the rest are removed.
pictures=("$journey"/frames/*.png)
echo
echo "== A picture a Viewer decoded (a second Viewer, two seconds with --frames)"
if [ -e "${pictures[0]}" ]; then
    cp "${pictures[-1]}" "$journey/viewer-picture.png"
    rm -rf "$journey/frames"
    echo "$(cd "$journey" && pwd)/viewer-picture.png"
else
    cat "$work/pictures.log"
fi

echo
echo "== The relay's figures three seconds into watching (/metrics, excerpt)"
grep -E '^lumivane_relay_((connections|sessions|viewers) |(items|datagrams)_(in|out)_total |bytes_out_total |joins_total\{result="joined"\}|forwarding_delay_seconds_(count|sum) )' \
    "$journey/metrics.txt" || true
echo "(the whole page: $(cd "$journey" && pwd)/metrics.txt)"

echo
echo "== The relay's log"
cat "$work/relay.log"
