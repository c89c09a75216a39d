#!/usr/bin/env bash
# Runs the README's commands as a newcomer would: in a clean clone of this repository's HEAD, each
# block of README.md that follows the line "<!-- run by scripts/readme_commands.sh -->", in the
# README's order, each by a shell of its own (bash -euo pipefail, so any failing command fails it).
# There is no display, as on CI: Qt programs draw offscreen, and the demo starts an Xvfb of its own.
# A block that starts a server in the background (a command ending in "&" that names --port N) is
# followed by a wait until port N listens, as a reader typing the next command would wait.
#
# Before the README's blocks, the demo runs with its port held by another program: it must stop
# having made nothing, naming the port, that program and a command for a free port, and that
# command must then work. After them, every picture the README shows must have been drawn again,
# and the copies its commands install must be in place.
#
# It builds everything in the clone: a path the README names must be made by a command the README
# gives before it, which a build made otherwise would hide. It runs in network, process and mount
# namespaces of its own (and a user namespace unless run as root), so the README's ports are free
# whatever else runs on this machine, and no server, mount or program it starts outlives it; HOME
# is a folder of its own. The packages must be installed already (scripts/test.sh does that).
#
#   scripts/readme_commands.sh [DIR]    (DIR: where the clone goes; default build-ci/readme)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
marker='<!-- run by scripts/readme_commands.sh -->'

if [ "${1:-}" != --in-namespaces ]; then
    dir=${1:-${INSTALLER_BUILD_ROOT:-$top/build-ci}/readme}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    rm -rf "$dir/clone" "$dir/home" "$dir/blocks"
    git clone --quiet "$top" "$dir/clone"
    namespaces=(--net --pid --fork --mount-proc --kill-child)
    [ "$(id -u)" = 0 ] || namespaces=(--user --map-root-user "${namespaces[@]}")
    exec unshare "${namespaces[@]}" bash "$0" --in-namespaces "$dir"
fi

dir=$2
started=$(date +%s)
fail() {
    echo "README commands: $*" >&2
    exit 1
}
# Waits until something listens on 127.0.0.1:PORT, for at most 10 seconds.
wait_for_listener() {
    for _ in $(seq 100); do
        [ -z "$(ss -Hltn "sport = :$1")" ] || return 0
        sleep 0.1
    done
    return 1
}
# The ports named by the commands of a block that end in "&", continuation lines joined.
background_ports() {
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$1" | sed 's/[[:space:]]#.*$//' | grep -E '&[[:space:]]*$' |
        grep -oE -- '--port [0-9]+' | cut -d' ' -f2 || true
}
installed_version() {
    grep -A1 CFBundleShortVersionString "$1/Contents/Info.plist" 2>/dev/null | tail -n 1 | sed 's/<[^>]*>//g; s/[[:space:]]//g'
}

ip link set lo up
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/home/runtime QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY XDG_DATA_HOME
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cd "$dir/clone"

echo "== README commands: the demo with its port taken ($(date +%T))"
/usr/bin/python3 -c 'import signal, socket
s = socket.socket()
s.bind(("127.0.0.1", 48443))
s.listen()
signal.pause()' &
holder=$!
wait_for_listener 48443 || fail "the listener that takes the demo's port did not start"
if said=$(timeout 120 scripts/demo.sh 2>&1); then fail "the demo ran with its port taken: $said"; fi
echo "$said"
[[ $said == *"Port 48443 on 127.0.0.1 is already in use by python3 (process $holder)"* ]] ||
    fail "the demo did not say that python3 (process $holder) holds port 48443"
[ ! -e demo-run ] || fail "the demo made demo-run/ before it stopped"
read -ra advice < <(sed -n 's/.*choose another port: \(scripts\/demo\.sh --port [0-9]*\)$/\1/p' <<<"$said") || true
[ ${#advice[@]} -gt 0 ] || fail "the demo did not give a command for another port"
echo "== README commands: ${advice[*]}, as the demo advises ($(date +%T))"
timeout 300 "${advice[@]}" || fail "${advice[*]} failed"
kill $holder

blocks=$dir/blocks
mkdir -p "$blocks"
awk -v marker="$marker" -v out="$blocks" '
    $0 == marker { armed = NR; next }
    armed && $0 == "```sh" { file = sprintf("%s/%03d-%d.sh", out, ++count, NR + 1); armed = 0; next }
    armed { print "README.md:" armed ": no ```sh block follows the marker" > "/dev/stderr"; exit 1 }
    file && $0 == "```" { close(file); file = ""; next }
    file { print > file }
' README.md || fail "README.md marks a block it does not give"
count=$(find "$blocks" -name '*.sh' | wc -l)
[ "$count" -gt 0 ] || fail "README.md marks no block"

# Drawn again by the README's own command, or missing.
rm -f docs/*.png
for block in "$blocks"/*.sh; do
    line=${block##*-}
    line=${line%.sh}
    echo "== README.md line $line ($(date +%T))"
    sed 's/^/$ /' "$block"
    timeout 300 bash -euo pipefail "$block" || fail "the commands of README.md line $line failed"
    for port in $(background_ports "$block"); do
        wait_for_listener "$port" || fail "nothing listens on port $port after README.md line $line"
    done
done

for picture in $(grep -o '](docs/[^)]*\.png)' README.md | sed 's/^](//; s/)$//'); do
    [ -s "$picture" ] || fail "the README shows $picture, which its commands did not draw"
done
[ "$(installed_version demo-run/Applications/Tavrino.app)" = 2.0 ] || fail "the demo did not leave Tavrino 2.0 installed"
[ "$(installed_version build/Applications/Tavrino.app)" = 2.1 ] ||
    fail "the installer built for your own server did not install Tavrino 2.1"
echo "== README commands: $count blocks ran, in $(($(date +%s) - started)) s"
