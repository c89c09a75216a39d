#!/bin/sh
# Each bad build setting must stop the configure step with a message that names the variable.
# Usage: bad_settings_test.sh SOURCE_DIR WORK_DIR
set -u
source_dir=$1 work=$2
failures=0

expect_refused() {
    variable=$1 value=$2
    rm -rf "$work/build"
    if output=$(cmake -S "$source_dir" -B "$work/build" -G Ninja -DINSTALLER_BUILD_TESTS=OFF "-D$variable=$value" 2>&1); then
        echo "FAIL: $variable='$value' was accepted"
        failures=$((failures + 1))
    elif ! printf '%s' "$output" | grep -q "$variable"; then
        echo "FAIL: $variable='$value' was refused without naming the variable"
        failures=$((failures + 1))
    fi
}

expect_refused INSTALLER_TEAM_ID "ABC123"
expect_refused INSTALLER_TEAM_ID "abcde12345"
expect_refused INSTALLER_TEAM_ID "ABCDE123456"
expect_refused INSTALLER_TEAM_ID 'ABCDE1234"'
expect_refused INSTALLER_DOWNLOAD_HOST ""
expect_refused INSTALLER_DOWNLOAD_HOST "https://host"
expect_refused INSTALLER_DOWNLOAD_HOST "host/path"
expect_refused INSTALLER_DOWNLOAD_HOST "user@host"
expect_refused INSTALLER_DOWNLOAD_HOST "host:0"
expect_refused INSTALLER_DOWNLOAD_HOST "host:70000"
expect_refused INSTALLER_DOWNLOAD_HOST "host name"
expect_refused INSTALLER_CA_FILE "$work/no-such-file.pem"
expect_refused INSTALLER_SUPPORT_EMAIL "not an address"
expect_refused INSTALLER_TOOL_DIR "/usr/bin\"x"
expect_refused INSTALLER_SYSTEM_APPLICATIONS "/Applications\"; x"
expect_refused INSTALLER_BUNDLE_ID ""
expect_refused INSTALLER_BUNDLE_ID "launcher"
expect_refused INSTALLER_BUNDLE_ID "local..launcher"
expect_refused INSTALLER_BUNDLE_ID ".local.launcher"
expect_refused INSTALLER_BUNDLE_ID 'local.quorvel.launcher"'
expect_refused INSTALLER_BUNDLE_ID "local.quorvel launcher"
rm -rf "$work/build"
[ $failures -eq 0 ] && echo "21 passed, 0 failed"
exit $failures
