#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install, build, and run what Lumivane has so far.
# (The desktop app does not exist yet; until it does, this shows the relay and lumivane-cli at work.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

cli=build/client/cli/lumivane-cli
relay=build/server/lumivane-relay
work=$(mktemp -d)
trap 'kill "$relay_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

echo
echo "== The app's built-in server and version text"
"$cli" version

echo
echo "== Join Codes as a Viewer would type them"
for typed in "abc-def" " AbC-dEf " "ABC DEF" "abc-deo"; do
    printf '%-12s -> ' "\"$typed\""
    "$cli" code "$typed" || true
done

echo
echo "== A local relay with a fresh certificate"
fingerprint=$("$relay" generate-cert --out "$work/certs")
echo "certificate fingerprint: $fingerprint"
"$relay" --listen 127.0.0.1:0 --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" 2>"$work/relay.log" &
relay_pid=$!
port=""
for _ in $(seq 50); do
    port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/relay.log")
    [ -n "$port" ] && break
    sleep 0.1
done
echo "relay listening on 127.0.0.1:$port"

echo
echo "== lumivane-cli probe against it"
printf 'pinned to its certificate: '
"$cli" probe --server "127.0.0.1:$port" --fingerprint "$fingerprint" || true
printf 'pinned to another one:     '
"$cli" probe --server "127.0.0.1:$port" --fingerprint "$(printf '%064d' 0)" || true

echo
echo "== The relay's log"
cat "$work/relay.log"
