#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a while on its seed corpus.
#   scripts/fuzz.sh [--seconds N]    (default 60 per target)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
[ "${1:-}" = "--seconds" ] && seconds=$2
source "$top/scripts/packages.sh"
install_packages

dir=${INSTALLER_BUILD_ROOT:-$top/build-ci}/fuzz
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DINSTALLER_BUILD_TESTS=OFF -DINSTALLER_BUILD_FUZZ=ON >/dev/null
ninja -C "$dir" manifest_fuzz transfer_fuzz
for target in manifest transfer; do
    work=$(mktemp -d)
    cp "$top/fuzz/corpus/$target"/* "$work"/
    echo "== fuzzing $target for ${seconds}s"
    (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" \
        -max_len=4096 -print_final_stats=1 "$work" 2>&1 | tail -n 12)
    rm -rf "$work"
done
