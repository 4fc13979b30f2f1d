#!/usr/bin/env bash
# The whole test run: build, every ctest suite (with the services they need), the sanitizer build's unit
# tests, a short run of every fuzz target, and the Windows build's tests under Wine. Expects the
# packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== build"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"

echo "== tests"
# The suites labelled `windows` need the Windows build: its stage below runs them.
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300 -LE windows)

echo "== Debian packages: build, install with apt-get, run, purge"
cmake --build build --target package -j "$jobs" >/dev/null
bash tests/package_test.sh build

# The sanitizer builds compile only the test programs they run (each ctest entry is named after its
# program), not the tools and benchmarks.
tests_labelled() { (cd build && ctest -N -L "$1" | sed -n 's/^ *Test *#[0-9]*: //p'); }

# Besides the unit tests, suites labelled `asan` (the relay's abuse and cluster suites) run here too.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer: unit tests, the abuse and cluster suites"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIVANE_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs" --target $(tests_labelled 'unit|asan')
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" -L 'unit|asan' --timeout 300)

echo "== ThreadSanitizer: tests of threaded code"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIVANE_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target $(tests_labelled threads)
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L threads --timeout 300)

echo "== fuzz targets, briefly"
FUZZ_SECONDS=${FUZZ_SECONDS:-5} scripts/fuzz.sh

# The dependencies come from the machine's cache (scripts/windows/build-deps.sh builds them once,
# in about half an hour).
echo "== Windows: cross build and tests under Wine"
windows_started=$SECONDS
bash scripts/windows/test.sh
echo "Windows stage: $((SECONDS - windows_started)) s"
