#!/usr/bin/env bash
# lumivane-cli.exe selftest under Wine: it ends cleanly, prints a row for every facility, finds
# Wine's GPU device, and says "not available" with a message for what Wine lacks (screen capture,
# any H.264 encoder, decoding on the GPU, the video processor, process loopback). The microphone
# depends on the sound server the run has, so only its row is required.
#   selftest_test.sh WINE CLI_EXE
set -uo pipefail
wine=$1 cli_exe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAILED: $*"; echo "--- output"; cat "$work/out"; echo "--- errors"; cat "$work/err"; exit 1; }
"$wine" "$cli_exe" selftest >"$work/out.raw" 2>"$work/err"
status=$?
tr -d '\r' <"$work/out.raw" >"$work/out"
cat "$work/out"
[ "$status" -eq 0 ] || fail "selftest exited with $status"
grep -q 'Unhandled exception\|page fault' "$work/err" && fail "selftest crashed"

row() { grep -E "^$1 {2,}" "$work/out" | sed -E "s/^$1 +//"; }
for facility in "GPU" "Screen capture" "Encoder" "Decoder on GPU" "Video processor" \
    "Process loopback" "Microphone"; do
    [ "$(grep -cE "^$facility {2,}" "$work/out")" -eq 1 ] || fail "no single row for $facility"
    [ -n "$(row "$facility")" ] || fail "the row of $facility is empty"
done
[[ $(row "GPU") =~ ^.+", LUID "[0-9a-f]{8}:[0-9a-f]{8}", feature level 11_"[01]$ ]] ||
    fail "GPU row: $(row GPU)"
for facility in "Screen capture" "Encoder" "Decoder on GPU" "Video processor" "Process loopback"; do
    [[ $(row "$facility") =~ ^"not available: ".+ ]] ||
        fail "$facility should be not available under Wine: $(row "$facility")"
done
echo "lumivane-cli.exe selftest under Wine: passed"
