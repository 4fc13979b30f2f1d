#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install, build, and run what Lumivane has so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

cli=build/client/cli/lumivane-cli
echo
echo "== The app's server and version text"
"$cli" version
echo
echo "== Join Codes as a Viewer would type them"
for typed in "abc-def" " AbC-dEf " "ABC DEF" "abc-deo"; do
    printf '%-12s -> ' "\"$typed\""
    "$cli" code "$typed" || true
done
