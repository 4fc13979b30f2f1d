#!/usr/bin/env bash
# lumivane-cli.exe under Wine against a real relay on loopback: version with a lumivane.ini beside
# the program, code, and probe with the relay's certificate pinned and with another one.
#   cli_test.sh WINE CLI_EXE RELAY
set -euo pipefail
wine=$1 cli_exe=$2 relay=$3
work=$(mktemp -d)
relay_pid=""
trap '[ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

fail() { echo "FAILED: $*"; echo "--- relay log"; cat "$work/relay.log" 2>/dev/null || true; exit 1; }
# The program's own folder is where it looks for lumivane.ini, so it runs from a copy of its own;
# being static, it needs nothing beside it. Windows' console ends lines with CR LF.
cp "$cli_exe" "$work/lumivane-cli.exe"
cli() { "$wine" "$work/lumivane-cli.exe" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }

fingerprint=$("$relay" generate-cert --out "$work/certs")
other=$("$relay" generate-cert --out "$work/other-certs")
"$relay" --listen 127.0.0.1:0 --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" \
    2>"$work/relay.log" &
relay_pid=$!
port=$(bash "$(dirname "$0")/../../../scripts/relay-port.sh" "$work/relay.log") ||
    fail "the relay did not start"

out=$(cli code ' ab3-k7q ') || fail "code: $out"
[ "$out" = AB3-K7Q ] || fail "code printed '$out'"
out=$(cli code AB1-K7Q) && fail "code took a code with a 1"
[ "$out" = "There's no Session with that code. Check it with the Host." ] || fail "code printed '$out'"

printf 'server = 127.0.0.1:%s\n' "$port" >"$work/lumivane.ini"
out=$(cli version) || fail "version: $out"
[[ $(head -n1 <<<"$out") =~ ^"Server: 127.0.0.1:$port, certificate "[0-9a-f]{8}…$ ]] ||
    fail "version printed '$out'"
[[ $(sed -n 2p <<<"$out") == "Commit: "*", version v"* ]] || fail "version printed '$out'"

# With the relay's certificate pinned, through lumivane.ini and through --server.
out=$(cli probe --fingerprint "$fingerprint") || fail "probe through lumivane.ini: $out"
[ "$out" = Welcome ] || fail "probe through lumivane.ini printed '$out'"
out=$(cli probe --server "127.0.0.1:$port" --fingerprint "$fingerprint") || fail "probe: $out"
[ "$out" = Welcome ] || fail "probe printed '$out'"

# Pinned to another certificate, the relay is refused.
out=$(cli probe --server "127.0.0.1:$port" --fingerprint "$other") && fail "a probe with another pin succeeded"
[ "$out" = "The server is not the one this app trusts." ] || fail "probe with another pin printed '$out'"
# Going live runs the Windows Host's start-up as far as Wine goes: it has no screen capture service,
# and the Host says so and ends, instead of hanging or crashing.
out=$(cli host --source 0 --audio none --software-encoder --server "127.0.0.1:$port" \
    --fingerprint "$fingerprint" 2>&1) && fail "host went live under Wine: $out"
[[ $out == *"Windows cannot capture this Source: "* ]] || fail "host printed '$out'"
echo "lumivane-cli.exe under Wine: passed"
