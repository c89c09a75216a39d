#!/usr/bin/env bash
# Installs what the tests need, builds the installer and runs every test: a plain build with
# warnings as errors, the README's commands from a clean clone, the whole suite again under
# AddressSanitizer with UBSan, the threaded tests under ThreadSanitizer, and each fuzz target
# briefly. Everything is built under build-ci/ (or INSTALLER_BUILD_ROOT).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
source "$top/scripts/fuse.sh"
install_packages
# An e2e test runs the installer as an ordinary user, who mounts its image through /dev/fuse.
# Debian's udev rule makes that device 0666; where it was left narrower (0600 on some machines),
# open it as that rule does.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ] && [ "$(stat -c %a /dev/fuse)" != 666 ]; then
    chmod 0666 /dev/fuse
fi
require_fuse_mount

jobs=$(nproc)
build_root=${INSTALLER_BUILD_ROOT:-$top/build-ci}
export QT_QPA_PLATFORM=offscreen

# Line tables only: enough for a sanitizer's stack traces, and the builds stay quick on two cores.
# The sanitizer builds use -O1, the level the sanitizers are made for; it also shortens their build.
configure_and_test() {
    local name=$1 optimization=$2
    shift 2
    local dir="$build_root/$name"
    echo "== $name: build ($(date +%T))"
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$optimization -g1 -DNDEBUG" -DINSTALLER_WERROR=ON "$@" >/dev/null
    ninja -C "$dir"
    echo "== $name: tests ($(date +%T))"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

configure_and_test plain -O2
echo "== the README's commands, from a clean clone ($(date +%T))"
"$top/scripts/readme_commands.sh" "$build_root/readme"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    configure_and_test asan -O1 -DINSTALLER_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 configure_and_test tsan -O1 -DINSTALLER_SANITIZE=thread
"$top/scripts/fuzz.sh" --seconds 20
echo "All tests passed ($(date +%T))."
