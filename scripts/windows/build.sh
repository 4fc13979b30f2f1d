#!/usr/bin/env bash
# Builds Lumivane for Windows into build-windows/: the dependencies first when the machine's cache
# lacks them (scripts/windows/build-deps.sh, half an hour on two cores), then the tree with the
# MinGW-w64 toolchain. Arguments go to cmake's configure step, e.g. -DLUMIVANE_TESTS=OFF.
#   LUMIVANE_WINDOWS_BUILD_DIR   the build directory (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${LUMIVANE_WINDOWS_BUILD_DIR:-build-windows}

deps=$(bash scripts/windows/build-deps.sh)
# Optimised as the Linux build (-O2), without its debug information: that makes every static link
# of the tests several times slower, and nothing here reads it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-toolchain.cmake" -DLUMIVANE_WINDOWS_DEPS="$deps" \
    -DLUMIVANE_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
