#!/usr/bin/env bash
# Prints the address of the Debian archive this machine installs bookworm from, read from its own apt
# sources (deb822 .sources files or one-line .list entries), so that scripts adding a suite (backports,
# source packages) use the same mirror without naming one.
set -euo pipefail
shopt -s nullglob

from_deb822() {
  # A stanza's URIs line, where the stanza's Suites hold plain "bookworm".
  awk '
    /^[[:space:]]*$/ { if (uris != "" && suites ~ /(^|[[:space:]])bookworm([[:space:]]|$)/) { print uris; exit }
                       uris = ""; suites = ""; next }
    /^URIs:/   { uris = $2 }
    /^Suites:/ { $1 = ""; suites = $0 }
    END { if (uris != "" && suites ~ /(^|[[:space:]])bookworm([[:space:]]|$)/) print uris }
  ' "$@"
}

from_list() {
  # deb [options] URI bookworm components...
  sed -n -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+bookworm[[:space:]].*/\2/p' "$@"
}

mirror=""
sources=(/etc/apt/sources.list.d/*.sources)
lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
existing_lists=()
for f in "${lists[@]}"; do [ -f "$f" ] && existing_lists+=("$f"); done
if [ ${#sources[@]} -gt 0 ]; then mirror=$(from_deb822 "${sources[@]}" | head -n1); fi
if [ -z "$mirror" ] && [ ${#existing_lists[@]} -gt 0 ]; then mirror=$(from_list "${existing_lists[@]}" | head -n1); fi
if [ -z "$mirror" ]; then
  echo "debian-mirror.sh: no bookworm entry in this machine's apt sources" >&2
  exit 1
fi
echo "${mirror%/}"
