#!/usr/bin/env bash
# The Debian packages as a user installs them: both .deb files from BUILD with apt-get (which
# fetches what their Depends name), the programs run from /usr/bin, the relay's user, unit and
# configuration in place; then both are purged again. Needs root (or sudo) and apt.
#   tests/package_test.sh BUILD
set -euo pipefail
build=$(cd "$1" && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
cleanup() {
    $SUDO apt-get purge -y -q lumivane lumivane-relay >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

app_deb=$(ls "$build"/lumivane_*.deb 2>/dev/null | head -n 1)
relay_deb=$(ls "$build"/lumivane-relay_*.deb 2>/dev/null | head -n 1)
[ -f "$app_deb" ] && [ -f "$relay_deb" ] || fail "no packages in $build (cmake --build $1 --target package)"
for deb in "$app_deb" "$relay_deb"; do
    echo "== dpkg -I $(basename "$deb")"
    dpkg -I "$deb"
    dpkg -I "$deb" control | grep -q '^Depends: .*libc6' || fail "$(basename "$deb") has no shared library Depends"
done

$SUDO apt-get install -y -q "$app_deb" "$relay_deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }

fingerprint=$(/usr/bin/lumivane-relay generate-cert --out "$work/certs")
[[ $fingerprint =~ ^[0-9a-f]{64}$ ]] || fail "lumivane-relay generate-cert printed '$fingerprint'"
version=$(/usr/bin/lumivane-cli version) || fail "lumivane-cli version: $version"
[ -n "$version" ] || fail "lumivane-cli version printed nothing"
echo "lumivane-cli version: $version"
[ -x /usr/bin/lumivane ] || fail "no /usr/bin/lumivane"
getent passwd lumivane-relay >/dev/null || fail "no lumivane-relay user"
[ -f /etc/lumivane/relay.conf ] || fail "no /etc/lumivane/relay.conf"
unit=$(dpkg -L lumivane-relay | grep 'lumivane-relay.service$') || fail "no service unit"
[ -f /usr/share/applications/lumivane.desktop ] || fail "no desktop entry"
[ -f /usr/share/icons/hicolor/scalable/apps/lumivane.svg ] || fail "no scalable icon"
[ -f /usr/share/icons/hicolor/48x48/apps/lumivane.png ] || fail "no 48x48 icon"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi

# The packaged configuration is what the service runs with: it parses, and names the key the unit
# waits for.
/usr/bin/lumivane-relay --config /etc/lumivane/relay.conf --listen 127.0.0.1:0 \
    --cert "$work/certs/cert.pem" --key "$work/certs/key.pem" --grace-period x 2>"$work/conf.log" &&
    fail "a bad option was accepted"
grep -q -- "--grace-period" "$work/conf.log" || fail "the packaged configuration does not parse: $(cat "$work/conf.log")"

$SUDO apt-get purge -y -q lumivane lumivane-relay >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
[ ! -e /usr/bin/lumivane-relay ] && [ ! -e /usr/bin/lumivane-cli ] || fail "programs left after purge"
echo "package test: passed"
