#!/usr/bin/env bash
# Cross-builds Lumivane for Windows (scripts/windows/build.sh) and runs its tests under Wine in a
# private Wine prefix, which it removes afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Wine gives a prefix the display its first program found, and makes no Direct3D device without
# one: the whole run goes on a display, a private Xvfb when the caller has none.
if [ -z "${LUMIVANE_WINDOWS_TEST_DISPLAY:-}" ] && ! { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }; then
    export LUMIVANE_WINDOWS_TEST_DISPLAY=1
    exec bash scripts/windows/with-display.sh bash scripts/windows/test.sh "$@"
fi
build=${LUMIVANE_WINDOWS_BUILD_DIR:-build-windows}
wineserver=/usr/lib/wine/wineserver

# lumivane-cli.exe is tested against the Linux build's relay when there is one (scripts/test.sh
# builds it first).
relay=${LUMIVANE_TEST_RELAY:-build/server/lumivane-relay}
relay_option=()
if [ -x "$relay" ]; then
    relay_option=(-DLUMIVANE_TEST_RELAY="$(realpath "$relay")")
else
    echo "no Linux relay at $relay: lumivane-cli.exe is built but not tested against one"
fi
LUMIVANE_WINDOWS_BUILD_DIR=$build bash scripts/windows/build.sh "${relay_option[@]}"

WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# One server for the whole run (it would otherwise start and stop with every program), and the
# prefix made before the first test's clock starts.
"$wineserver" -p >/dev/null 2>&1 </dev/null
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
# The longest suite (the QUIC transport's) takes a minute under Wine.
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 180)

# The setup program and the portable zip, installed, run and uninstalled under Wine.
cmake --build "$build" --target package
bash tests/windows_package_test.sh "$build"

# One Session across both systems: the Linux build's Host and relay, lumivane-cli.exe and the app
# (its probe) watching; and the Windows microphone capture hearing a tone player of the Linux side.
if [ -x "$relay" ]; then
    linux_build=$(dirname "$(dirname "$(realpath "$relay")")")
    windows_cli=$(realpath "$build/client/cli/lumivane-cli.exe")
    windows_audio_in_test=$(realpath "$build/client/audio_in/win32/wasapi_capture_test.exe")
    windows_app_probe=$(realpath "$build/client/app/win32/lumivane_app_probe.exe")
    (cd "$linux_build" && LUMIVANE_WINE=/usr/lib/wine/wine64 LUMIVANE_WINDOWS_CLI="$windows_cli" \
        LUMIVANE_WINDOWS_AUDIO_IN_TEST="$windows_audio_in_test" \
        LUMIVANE_WINDOWS_APP_PROBE="$windows_app_probe" \
        ctest --output-on-failure -L windows --timeout 180)
fi
