#!/usr/bin/env bash
# Measures the installer's hot paths beside standard tools in one run and prints its tables.
#
# download: the download and the resumed download against curl (first to last byte, wall and
# processor time, page faults), the wait from the last byte to the install stage, the hashing job
# against OpenSSL's own SHA-256 limit, peak memory during the download over idle and of a 2 GiB
# against a 64 MiB download, the progress refresh rate; the whole job (the real installer from its
# start to its first tool call) against curl, curl -o, sync and openssl dgst, and its manifest
# request against curl's. The files (2 GiB, 512 MiB and 64 MiB of random bytes) are served by a throwaway HTTPS
# nginx on 127.0.0.1.
# startup: under Xvfb, the installer's first paint, the answer to its first request (from the same
# nginx's log) and its idle memory, beside a program that builds the same window and that program
# plus one libcurl request and one SHA-256 after its first paint (bench/window_peer.cpp,
# bench/request_peer.cpp).
# INSTALLER_BENCH_BASELINE may name the source folder of another version of the installer: a copy of
# it, with this bench/ folder in place of its own, is built with the same settings, and its
# download, resume, hashing, whole job and start-up are measured in the same rounds, before and after.
# install: disk images of the demo bundle and of a large one (5,000 files, 300 MB) made with zstd,
# xz and gzip, their sizes and the installer's install stage from each (attach, codesign, ditto,
# detach: the stand-in tools, run by the installer's own install stage); then that stage beside
# squashfuse with cp -a and beside unsquashfs -d, from the same image.
#
# Everything lives in a temporary folder that is removed at the end. The exit status is 0 when every
# figure could be measured, whether or not it meets its target: this is a report, not a test.
# Usage: bench/run.sh [download|startup|install]...   (all three when none is named;
# INSTALLER_BENCH_BUILD names the build folder, default build-bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
source "$top/scripts/fuse.sh"
install_packages
parts=${*:-download startup install}

build=${INSTALLER_BENCH_BUILD:-$top/build-bench}
echo "== build (Release)" >&2
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DINSTALLER_BUILD_BENCH=ON \
    -DINSTALLER_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" installer-bench hdiutil codesign ditto sign-bundle make-signing-identity make-demo-bundle \
    tavrino-demo >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/installer-bench.XXXXXX")
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

install_bench() {
    require_fuse_mount
    local tools=$build/tools team=QRV0000001
    echo "== bundles, signatures and tools in $work" >&2
    "$tools/make-signing-identity" --out "$work/signing" --team $team
    "$tools/make-demo-bundle" --out "$work/demo" --version 1.0
    "$build/bench/installer-bench" make-bundle --out "$work/large" >/dev/null
    for bundle in "$work/demo/Tavrino.app" "$work/large/Tavrino.app"; do
        "$tools/sign-bundle" --key "$work/signing/$team-key.pem" --cert "$work/signing/$team.pem" "$bundle"
    done
    mkdir -p "$work/tools" "$work/install"
    cp "$tools/hdiutil" "$tools/codesign" "$tools/ditto" "$work/tools/"
    cp "$work/signing/root.pem" "$work/tools/codesign-root.pem"
    echo "== measuring the install stage (a few minutes)" >&2
    "$build/bench/installer-bench" install-compare --demo "$work/demo/Tavrino.app" --large "$work/large/Tavrino.app" \
        --tools "$work/tools" --team $team --work "$work/install" --rounds 7
}

# The throwaway HTTPS nginx on 127.0.0.1 serving $work/www, started once: $base is its download
# folder. access.log has what each answer sent, requests.log when each request was answered.
serve() {
    [ -n "$nginx_pid" ] && return 0
    echo "== certificates and server in $work" >&2
    mkdir -p "$work/www/downloads" "$work/nginx/temp" "$work/run"
    sh "$top/tests/support/test_certs.sh" "$work/certs"

    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    user=""
    [ "$(id -u)" = 0 ] && user="user root root;"
    cat > "$work/nginx/nginx.conf" <<CONF
$user
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
    log_format bench '\$status \$body_bytes_sent \$http_range \$uri';
    log_format timed '\$msec \$request_uri';
    access_log $work/nginx/access.log bench;
    access_log $work/nginx/requests.log timed;
    client_body_temp_path $work/nginx/temp/body;
    proxy_temp_path $work/nginx/temp/proxy;
    fastcgi_temp_path $work/nginx/temp/fastcgi;
    uwsgi_temp_path $work/nginx/temp/uwsgi;
    scgi_temp_path $work/nginx/temp/scgi;
    default_type application/octet-stream;
    gzip off;
    sendfile on;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/certs/leaf.pem;
        ssl_certificate_key $work/certs/leaf.key;
        root $work/www;
    }
}
CONF
    /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g "daemon off;" &
    nginx_pid=$!
    base="https://127.0.0.1:$port/downloads/"
    for _ in $(seq 50); do
        curl -s -o /dev/null --cacert "$work/certs/ca.pem" "$base" && break
        sleep 0.1
    done
    # The probes above are not part of the measurements.
    : > "$work/nginx/access.log"
}

# The installer built with the bench's settings (this server, a stand-in hdiutil) and the start-up
# peers, once.
bench_installer_built=0
build_bench_installer() {
    [ $bench_installer_built = 1 ] && return 0
    echo "== the installer built with the bench's settings (this server, a stand-in hdiutil), and its peers" >&2
    cmake -S "$top" -B "$build" -DINSTALLER_BENCH_HOST="127.0.0.1:$port" \
        -DINSTALLER_BENCH_CA_FILE="$work/certs/ca.pem" >/dev/null
    ninja -C "$build" install-tavrino-bench window-peer request-peer >/dev/null
    bench_installer_built=1
}

download_bench() {
    serve
    echo "== files in $work" >&2
    image=$work/www/downloads/bench-2g.dmg
    small=$work/www/downloads/bench-64m.img
    head -c 2147483648 /dev/urandom > "$image"
    head -c 67108864 /dev/urandom > "$small"

    build_bench_installer
    build_baseline
    local baseline
    read -r -a baseline <<<"$(baseline_option installer-bench)"
    echo "== measuring (a few minutes)" >&2
    "$build/bench/installer-bench" compare --base "$base" --ca "$work/certs/ca.pem" \
        --image "$image" --small "$small" --log "$work/nginx/access.log" --work "$work/run" "${baseline[@]}"

    head -c 536870912 /dev/urandom > "$work/www/downloads/bench-512m.dmg"

    echo "== measuring the whole job (a few minutes)" >&2
    # As root in a process namespace of its own: the installer asks before closing a copy of Tavrino
    # that runs anywhere it can see, and that question would stop the run.
    alone=()
    [ "$(id -u)" = 0 ] && alone=(unshare --pid --fork --mount-proc)
    "${alone[@]}" "$build/bench/installer-bench" endtoend --installer "$build/bench/install-tavrino-bench" \
        --base "$base" --ca "$work/certs/ca.pem" --www "$work/www" --images bench-512m.dmg,bench-2g.dmg \
        --work "$work/run" $(baseline_option install-tavrino-bench)
}

# The baseline named by INSTALLER_BENCH_BASELINE, once, built from a copy that carries this bench.
baseline_built=0
build_baseline() {
    [ -z "${INSTALLER_BENCH_BASELINE:-}" ] || [ $baseline_built = 1 ] && return 0
    echo "== the baseline from $INSTALLER_BENCH_BASELINE, with this bench and the same settings" >&2
    mkdir -p "$work/baseline-source"
    tar -C "$INSTALLER_BENCH_BASELINE" --exclude='./build*' --exclude=./.git --exclude=./bench -cf - . |
        tar -C "$work/baseline-source" -xf -
    cp -a "$top/bench" "$work/baseline-source/bench"
    cmake -S "$work/baseline-source" -B "$work/baseline" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DINSTALLER_BUILD_BENCH=ON -DINSTALLER_BUILD_TESTS=OFF -DINSTALLER_BENCH_HOST="127.0.0.1:$port" \
        -DINSTALLER_BENCH_CA_FILE="$work/certs/ca.pem" >/dev/null
    ninja -C "$work/baseline" installer-bench install-tavrino-bench >/dev/null
    baseline_built=1
}

# --baseline PROGRAM for a bench command, when there is a baseline: its build of PROGRAM.
baseline_option() {
    [ -n "${INSTALLER_BENCH_BASELINE:-}" ] && echo "--baseline $work/baseline/bench/$1"
    return 0
}

startup_bench() {
    serve
    build_bench_installer
    build_baseline
    local baseline
    read -r -a baseline <<<"$(baseline_option install-tavrino-bench)"
    echo "== measuring the start-up (about 3.5 s a run)" >&2
    "$build/bench/installer-bench" startup --installer "$build/bench/install-tavrino-bench" "${baseline[@]}" \
        --window-peer "$build/bench/window-peer" --request-peer "$build/bench/request-peer" \
        --base "$base" --ca "$work/certs/ca.pem" --requests "$work/nginx/requests.log" --www "$work/www" \
        --work "$work/run"
}

for part in $parts; do
    case $part in
    download) download_bench ;;
    startup) startup_bench ;;
    install) install_bench ;;
    *) echo "usage: bench/run.sh [download|startup|install]..." >&2; exit 2 ;;
    esac
done
