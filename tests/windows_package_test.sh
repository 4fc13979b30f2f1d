#!/usr/bin/env bash
# The Windows setup program and portable zip as a user meets them, under Wine in a prefix of the
# test's own: each is smaller than 15 MB; the setup installs silently without administrator rights
# into the user's programs folder, where every program carries Lumivane's icon and version and
# lumivane-cli.exe runs; the Start-menu entry (the app, lumivane.exe) and the uninstall entry are in place; the uninstaller
# removes all of it again but the user's lumivane.ini. Then lumivane-cli.exe runs straight from the
# unpacked zip.
#   tests/windows_package_test.sh BUILD_WINDOWS     (after: cmake --build BUILD_WINDOWS --target package)
set -euo pipefail
build=$(cd "$1" && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
work=$(mktemp -d)
# No menu entries or file types for the real desktop from the shortcuts the setup makes.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
# Windows' console ends lines with CR LF.
win() { "$wine" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }

setup=$(ls "$build"/lumivane-*-win64-setup.exe 2>/dev/null | head -n 1)
zip=$(ls "$build"/lumivane-*-win64.zip 2>/dev/null | head -n 1)
[ -f "$setup" ] && [ -f "$zip" ] || fail "no setup program or zip in $build (cmake --build $1 --target package)"
limit=$((15 * 1024 * 1024))
for file in "$setup" "$zip"; do
    size=$(stat -c %s "$file")
    awk -v name="$(basename "$file")" -v size="$size" 'BEGIN { printf "%s: %d bytes (%.2f MB)\n", name, size, size / 1048576 }'
    [ "$size" -lt "$limit" ] || fail "$(basename "$file") is not under 15 MB"
done

version=$(sed -n 's/^LUMIVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
# The program's version line: the commit it was built from and the project's version.
check_version() {
    local out
    out=$(win "$1" version) || fail "$1 version: $out"
    [[ $(sed -n 2p <<<"$out") =~ ^"Commit: "[0-9a-f]{7}", version v$version"$ ]] ||
        fail "$1 version printed '$out'"
}

"$wine" wineboot --init >/dev/null 2>&1
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Lumivane'
programs_windows="$(win cmd /c echo %LOCALAPPDATA%)\\Programs\\Lumivane"
programs=$(unix_path "$programs_windows")
start_menu=$(unix_path "$(win cmd /c echo %APPDATA%)\\Microsoft\\Windows\\Start Menu\\Programs")
[ -n "$programs" ] && [ -n "$start_menu" ] || fail "winepath found no user folders"

echo "== setup /S"
"$wine" "$setup" /S || fail "the setup program exited with $?"
[ -f "$programs/lumivane.exe" ] && [ -f "$programs/lumivane-cli.exe" ] && [ -f "$programs/Uninstall.exe" ] ||
    fail "not installed in $programs: $(ls -A "$programs" 2>&1)"
ls -l "$programs"
# The installed program reads the lumivane.ini a user puts beside it, which uninstalling leaves.
printf 'server = 127.0.0.1:4433\n' >"$programs/lumivane.ini"
check_version "$programs/lumivane-cli.exe"
[[ $(win "$programs/lumivane-cli.exe" version | head -n 1) == "Server: 127.0.0.1:4433, "* ]] ||
    fail "the installed lumivane-cli.exe did not read the lumivane.ini beside it"
# Every program shipped, the setup and its uninstaller say what they are, and show Lumivane's icon
# with its large size.
for program in "$setup" "$programs"/*.exe; do
    info=$(wrestool -x --raw --type=version "$program" | tr -d '\0')
    for field in "ProductNameLumivane" "FileVersion$version" "ProductVersion$version"; do
        [[ $info == *"$field"* ]] || fail "$(basename "$program")'s version resource lacks $field"
    done
    wrestool -x --type=group_icon "$program" >"$work/icon.ico"
    icotool -l "$work/icon.ico" | grep -q -- '--width=256' || fail "$(basename "$program") has no 256-pixel icon"
done

shortcut="$start_menu/Lumivane.lnk"
[ -f "$shortcut" ] || fail "no Start-menu entry: $(ls -A "$start_menu")"
tr -d '\0' <"$shortcut" | grep -q 'lumivane.exe' || fail "the Start-menu entry does not run lumivane.exe"
entry=$(win reg query "$uninstall_key") || fail "no uninstall entry"
echo "$entry"
# reg prints "    NAME    TYPE    VALUE".
values=$(sed -E 's/^ +//; s/ {4}/ /g' <<<"$entry")
for value in "DisplayName REG_SZ Lumivane" "DisplayVersion REG_SZ $version" \
    "DisplayIcon REG_SZ $programs_windows\\Uninstall.exe,0" \
    "UninstallString REG_SZ \"$programs_windows\\Uninstall.exe\""; do
    grep -qxF "$value" <<<"$values" || fail "the uninstall entry lacks '$value'"
done

echo "== Uninstall.exe /S"
"$wine" "$programs/Uninstall.exe" /S || fail "the uninstaller exited with $?"
# The uninstaller runs from a copy in the temporary folder, so that it can delete itself: wait for
# the prefix's last program to end.
"$wineserver" -w
[ "$(ls -A "$programs")" = lumivane.ini ] || fail "left after uninstalling: $(ls -A "$programs")"
[ ! -e "$shortcut" ] || fail "the Start-menu entry is left after uninstalling"
win reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall entry is left after uninstalling"

echo "== the portable zip"
unzip -q "$zip" -d "$work/zip"
portable=$(ls "$work"/zip/*/lumivane-cli.exe) || fail "no lumivane-cli.exe in $(basename "$zip")"
check_version "$portable"
echo "Windows setup program and zip: passed"
