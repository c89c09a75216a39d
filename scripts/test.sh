#!/usr/bin/env bash
# Installs what the tests need, builds the installer and runs every test: a plain build with
# warnings as errors, the whole suite again under AddressSanitizer with UBSan, the threaded tests
# under ThreadSanitizer, and each fuzz target briefly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
install_packages

jobs=$(nproc)
build_root=${INSTALLER_BUILD_ROOT:-$top/build-ci}
export QT_QPA_PLATFORM=offscreen

configure_and_test() {
    local name=$1 labels=$2
    shift 2
    local dir="$build_root/$name"
    echo "== $name: build"
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSTALLER_WERROR=ON "$@" >/dev/null
    ninja -C "$dir"
    echo "== $name: tests"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 ${labels:+-L "$labels"})
}

configure_and_test plain ""
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    configure_and_test asan "" -DINSTALLER_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    configure_and_test tsan "unit|integration" -DINSTALLER_SANITIZE=thread
if [ -x "$top/scripts/fuzz.sh" ]; then
    "$top/scripts/fuzz.sh" --seconds 20
fi
echo "All tests passed."
