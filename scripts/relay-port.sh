#!/usr/bin/env bash
# Waits up to 5 s for the relay's log line "event=EVENT address=127.0.0.1 port=N" in LOG (a text
# log on loopback) and prints N; fails when it does not come.
#   relay-port.sh LOG [EVENT]        EVENT: listening (default) or admin_listening
set -euo pipefail
log=$1
event=${2:-listening}
for _ in $(seq 50); do
    port=$(sed -n "s/.*event=$event address=127.0.0.1 port=\([0-9]*\).*/\1/p" "$log")
    if [ -n "$port" ]; then
        echo "$port"
        exit 0
    fi
    sleep 0.1
done
exit 1
