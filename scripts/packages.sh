#!/usr/bin/env bash
# The Debian packages the installer, its tests, its tools and its demo use. Sourced by the scripts;
# run by itself (scripts/packages.sh), it installs those that are missing.
INSTALLER_PACKAGES=(
    build-essential g++ cmake ninja-build pkg-config git
    qt6-base-dev libgl-dev libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libplist-dev
    googletest libgtest-dev
    nginx-light apache2 lighttpd lighttpd-mod-openssl curl python3 procps bsdutils util-linux iproute2
    squashfs-tools squashfuse fuse3
    xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core libxdamage-dev
    dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0 orca
    clang libclang-rt-14-dev
)

# Installs what is missing; as root directly, otherwise through sudo.
install_packages() {
    local missing=()
    for package in "${INSTALLER_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

[ "${BASH_SOURCE[0]}" != "$0" ] || install_packages
