#!/usr/bin/env bash
# The relay and the companion tool as a user runs them: make a certificate, start the relay, probe it.
set -euo pipefail
relay=$1 cli=$2
work=$(mktemp -d)
trap 'kill "$relay_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

fail() { echo "FAILED: $*"; echo "--- relay log"; cat "$work/relay.log" || true; exit 1; }

fingerprint=$("$relay" generate-cert --out "$work/certs")
[[ $fingerprint =~ ^[0-9a-f]{64}$ ]] || fail "generate-cert printed '$fingerprint'"
[ "$(stat -c %a "$work/certs/key.pem")" = 600 ] || fail "the key is readable by others"
"$relay" generate-cert --out "$work/certs" >/dev/null 2>&1 && fail "generate-cert overwrote a key"
# Under a permissive umask the key is still created private; a folder with a certificate but no key
# is refused and keeps no stray key.
(umask 000; "$relay" generate-cert --out "$work/open" >/dev/null) || fail "generate-cert under umask 000"
[ "$(stat -c %a "$work/open/key.pem")" = 600 ] || fail "the key was created readable by others"
mkdir "$work/half" && echo kept >"$work/half/cert.pem"
"$relay" generate-cert --out "$work/half" >/dev/null 2>&1 && fail "generate-cert overwrote a certificate"
[ ! -e "$work/half/key.pem" ] || fail "generate-cert left a key without its certificate"
[ "$(cat "$work/half/cert.pem")" = kept ] || fail "generate-cert changed an existing certificate"

"$relay" --listen 127.0.0.1:0 --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" \
    --min-version 2026.1.1-0 2>"$work/relay.log" &
relay_pid=$!
port=$(bash "$(dirname "$0")/../scripts/relay-port.sh" "$work/relay.log") ||
    fail "the relay did not start"

out=$("$cli" probe --server "127.0.0.1:$port" --fingerprint "$fingerprint") || fail "probe: $out"
[ "$out" = Welcome ] || fail "probe printed '$out'"

other=$(printf '%064d' 0)
out=$("$cli" probe --server "127.0.0.1:$port" --fingerprint "$other") && fail "an untrusted probe succeeded"
[ "$out" = "The server is not the one this app trusts." ] || fail "untrusted probe printed '$out'"

# Bad command lines are refused with a reason, and nothing starts.
"$relay" --listen nowhere --cert x --key y 2>"$work/usage.log" && fail "accepted --listen nowhere"
grep -q -- "--listen" "$work/usage.log" || fail "no reason for a bad --listen"
"$relay" --listen 127.0.0.1:0 --cert "$work/missing.pem" --key "$work/certs/key.pem" 2>/dev/null &&
    fail "started without a certificate"

grep -q "$fingerprint" "$work/relay.log" || fail "the relay did not log its certificate"
! grep -qi "token" "$work/relay.log" || fail "the relay logged a token"
echo "relay process test: passed"
