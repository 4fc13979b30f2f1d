#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (default 5) on its seed corpus.
#   FUZZ_SECONDS=600 scripts/fuzz.sh              all targets, ten minutes each
#   FUZZ_SECONDS=600 scripts/fuzz.sh fuzz_decode  one target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-5}
build=${FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMIVANE_FUZZ=ON -DLUMIVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi
failed=0
for t in "${targets[@]}"; do
    work=$(mktemp -d)
    seeds=()
    [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
    echo "== $t for ${seconds}s"
    if ! "$build/fuzz/$t" -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=2048 \
            -artifact_prefix="$work/" -print_final_stats=0 "$work" "${seeds[@]}" 2>"$work/log"; then
        tail -n 40 "$work/log"
        echo "FAILED: $t (artifacts in $work)"
        failed=$((failed + 1))
    else
        grep -E '^#[0-9]+.*DONE' "$work/log" | tail -n 1 || true
        rm -rf "$work"
    fi
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
