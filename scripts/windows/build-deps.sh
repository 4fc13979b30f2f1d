#!/usr/bin/env bash
# Cross-builds Lumivane's Windows dependencies (GnuTLS with gmp, nettle and libtasn1; ngtcp2; Opus;
# GoogleTest) from Debian's source packages at pinned versions, as static libraries for
# x86_64-w64-mingw32, and prints the prefix holding them.
#
# The prefix lives in a machine-wide cache, keyed by a hash of this script (which pins the versions),
# the toolchain file, the compiler and the GoogleTest sources, and is reused while that key holds. A
# build happens in a temporary directory renamed into place once complete, so a killed build never
# leaves a half prefix behind.
#   LUMIVANE_WINDOWS_DEPS_CACHE   the cache's root (default /var/cache/lumivane/windows-deps)
# Progress goes to stderr; stdout carries the prefix only.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
toolchain=$root/cmake/mingw-w64-toolchain.cmake
triple=x86_64-w64-mingw32
cache=${LUMIVANE_WINDOWS_DEPS_CACHE:-/var/cache/lumivane/windows-deps}

# Debian 12 versions (ngtcp2 from bookworm-backports: Debian 12's own 0.12 leaks the streams a peer
# opens to send only).
gmp_version=2:6.2.1+dfsg1-1.1
nettle_version=3.8.1-2
libtasn1_version=4.19.0-2+deb12u1
gnutls_version=3.7.9-2+deb12u7
opus_version=1.3.1-3
ngtcp2_version=1.11.0-1~bpo12+1

log() { echo "build-deps: $*" >&2; }

for tool in "$triple-gcc-posix" "$triple-g++-posix" "$triple-strip" apt-get dpkg-source autoreconf autopoint curl cmake; do
  command -v "$tool" >/dev/null || { log "$tool is missing; run scripts/install-deps.sh"; exit 1; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { log "/usr/src/googletest is missing (package googletest)"; exit 1; }

key=$({
  cat "$0" "$toolchain"
  "$triple-g++-posix" --version | head -n1
  dpkg-query -W -f '${Version}\n' googletest
} | sha256sum | cut -c1-16)
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  $SUDO mkdir -p "$cache"
  $SUDO chown "$(id -u):$(id -g)" "$cache"
fi

# One build at a time per cache; a second caller waits and then finds the prefix ready.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# Whatever a killed build left behind.
rm -rf "$cache"/.build-*

work=$(mktemp -d "$cache/.build-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
src=$work/src
logs=$work/logs
mkdir -p "$stage" "$src" "$logs"
log "building into $prefix (logs in $logs while it runs)"

# A private apt state with deb-src entries for the machine's own mirror: nothing of the system's
# apt configuration changes and the system's apt lock is not taken.
mirror=$(bash "$root/scripts/debian-mirror.sh")
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
printf 'deb-src %s bookworm main\ndeb-src %s bookworm-backports main\n' "$mirror" "$mirror" \
  >"$apt_dir/sources.list"
apt_private=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1)
apt-get "${apt_private[@]}" update >"$logs/apt.log" 2>&1 || { cat "$logs/apt.log" >&2; exit 1; }

log "fetching the source packages"
(cd "$src" && apt-get "${apt_private[@]}" source --download-only \
  "gmp=$gmp_version" "nettle=$nettle_version" "libtasn1-6=$libtasn1_version" \
  "gnutls28=$gnutls_version" "opus=$opus_version") >>"$logs/apt.log" 2>&1 \
  || { tail -n 20 "$logs/apt.log" >&2; exit 1; }
# The backport's .dsc and Debian tarball are missing from the archive; its orig tarball is there.
# Its address and checksum come from the suite's signed Sources index.
read -r ngtcp2_url ngtcp2_file ngtcp2_sum < <(
  apt-get "${apt_private[@]}" --print-uris source "ngtcp2=$ngtcp2_version" 2>/dev/null \
    | sed -n -E "s/^'([^']*)' (ngtcp2_[^ ]*\.orig\.tar\.[a-z]+) [0-9]+ SHA256:([0-9a-f]+)$/\1 \2 \3/p")
[ -n "${ngtcp2_url:-}" ] || { log "ngtcp2 $ngtcp2_version is not in the Sources index"; exit 1; }
curl -fsS -o "$src/$ngtcp2_file" "$ngtcp2_url"
echo "$ngtcp2_sum  $src/$ngtcp2_file" | sha256sum -c --quiet

for dsc in "$src"/*.dsc; do
  package=$(basename "$dsc" | cut -d_ -f1)
  dpkg-source --no-check -x "$dsc" "$src/$package" >>"$logs/apt.log" 2>&1
done
mkdir -p "$src/ngtcp2"
tar -xf "$src/$ngtcp2_file" -C "$src/ngtcp2" --strip-components=1

export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig
export PKG_CONFIG_PATH=
export CPPFLAGS="-I$stage/include"
export LDFLAGS="-L$stage/lib"
export CC=$triple-gcc-posix CXX=$triple-g++-posix
autotools=(--host="$triple" --build="$(gcc -dumpmachine)" --prefix="$stage" --disable-shared --enable-static)

# Runs one step with its output in logs/<name>.log and its time in the prefix's build-times.txt.
step() {
  local name=$1
  shift
  local started=$SECONDS
  local rc
  log "$name ..."
  # Not `if ! "$@"`: bash ignores errexit inside a function called as a condition.
  set +e
  (set -e; "$@") >"$logs/$name.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$logs/$name.log" >&2
    log "$name failed"
    return 1
  fi
  log "$name done in $((SECONDS - started)) s"
  echo "$name $((SECONDS - started)) s" >>"$stage/build-times.txt"
}

build_gmp() {
  cd "$src/gmp"
  # Debian's tarball leaves out doc/, which configure still lists.
  mkdir -p doc
  printf 'all install install-strip check installcheck uninstall clean distclean mostlyclean maintainer-clean distdir dvi html info pdf ps tags ctags:\n' \
    >doc/Makefile.in
  ./configure "${autotools[@]}"
  make -j2
  make install
}

build_nettle() {
  cd "$src/nettle"
  # Debian's patches leave the generated files older than their sources; they need no regeneration.
  touch aclocal.m4 configure config.h.in stamp-h.in
  ./configure "${autotools[@]}" --disable-documentation --disable-openssl \
    --with-include-path="$stage/include" --with-lib-path="$stage/lib"
  make -j2 libnettle.a libhogweed.a
  make install-headers install-static install-pkgconfig
}

build_libtasn1() {
  cd "$src/libtasn1-6"
  ./configure "${autotools[@]}" --disable-doc --disable-valgrind-tests
  make -j2 -C lib
  make -C lib install
}

prepare_gnutls() {
  cd "$src/gnutls28"
  # Debian's patches change configure.ac and add a gnulib module.
  # gtk-doc is not installed; the tarball carries its macros, and the manual is not built.
  GTKDOCIZE=true autoreconf -f -i
}

build_gnutls() {
  cd "$src/gnutls28"
  ./configure "${autotools[@]}" --without-p11-kit --with-included-unistring --disable-cxx --disable-doc \
    --disable-manpages --disable-tests --disable-tools --disable-guile --disable-nls --without-idn \
    --without-zlib --without-brotli --without-zstd --without-tpm --without-tpm2 --disable-libdane \
    --disable-openssl-compatibility
  make -j2
  make install
  # The header declares gnutls_malloc and gnutls_free as DLL imports on Windows, which a static link
  # cannot satisfy.
  sed -i 's/__declspec(dllimport)//' "$stage/include/gnutls/gnutls.h"
}

build_opus() {
  cd "$src/opus"
  ./configure "${autotools[@]}" --disable-doc --disable-extra-programs --disable-stack-protector
  make -j2
  make install
}

build_ngtcp2() {
  cd "$src/ngtcp2"
  ./configure "${autotools[@]}" --enable-lib-only --with-gnutls --without-openssl --without-libev \
    --without-libnghttp3 --without-jemalloc
  make -j2
  make install
}

build_googletest() {
  cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_GMOCK=OFF
  cmake --build "$work/googletest" -j 2
  cmake --install "$work/googletest"
}

# Two lanes keep both cores busy through the serial stretches (configure scripts, autoreconf).
# nettle needs gmp; GnuTLS needs nettle and libtasn1; ngtcp2 needs GnuTLS.
started=$SECONDS
# Each lane is a subshell with errexit: a failing step ends its lane.
(step gmp build_gmp; step nettle build_nettle) &
lane_a=$!
(step gnutls-autoreconf prepare_gnutls; step libtasn1 build_libtasn1) &
lane_b=$!
failed=0
wait "$lane_a" || failed=1
wait "$lane_b" || failed=1
[ "$failed" -eq 0 ] || exit 1
(step gnutls build_gnutls; step ngtcp2 build_ngtcp2) &
lane_a=$!
(step opus build_opus; step googletest build_googletest) &
lane_b=$!
wait "$lane_a" || failed=1
wait "$lane_b" || failed=1
[ "$failed" -eq 0 ] || exit 1
echo "total $((SECONDS - started)) s" >>"$stage/build-times.txt"

# Only the static libraries, headers and package files are kept. libtool's .la files and the
# .pc/.cmake files name the temporary prefix: drop the former, point the latter at the final one.
rm -rf "$stage/share/doc" "$stage/share/info" "$stage/share/man" "$stage/bin"
find "$stage" -name '*.la' -delete
# The autotools build with -g; that debug information would only slow every static link.
"$triple-strip" --strip-debug "$stage"/lib/*.a
grep -rlI --null -F "$stage" "$stage" | xargs -0 -r sed -i "s|$stage|$prefix|g"
touch "$stage/.complete"
rm -rf "$prefix"
mv -T "$stage" "$prefix"
# Prefixes of older keys are of no further use.
find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype egrep -regex '.*/[0-9a-f]{16}' ! -name "$key" \
  -exec rm -rf {} +
log "done in $((SECONDS - started)) s: $prefix"
echo "$prefix"
