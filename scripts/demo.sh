#!/usr/bin/env bash
# The installer's main job, on this machine: builds a small demo Tavrino, signs it for the demo
# team, publishes it into a download folder served by a local HTTPS nginx, builds install-tavrino
# against that server, the stand-in system tools and a sandbox Applications folder, and runs it.
# With a display it shows the real window; without one it runs under Xvfb and saves screenshots.
#
#   scripts/demo.sh            install the demo Tavrino 1.0
#   scripts/demo.sh --upgrade  publish 2.0 and upgrade to it, with the old Tavrino running
#
# Everything it makes lives in demo-run/ (override with INSTALLER_DEMO_DIR), HOME included.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
source "$top/scripts/fuse.sh"
install_packages
require_fuse_mount

upgrade=0
[ "${1:-}" = "--upgrade" ] && upgrade=1
demo=${INSTALLER_DEMO_DIR:-$top/demo-run}
team=QRV0000001
port=48443
mkdir -p "$demo"/{certs,signing,downloads/downloads,tools,Applications,home,screenshots,nginx}

echo "== building the tools"
cmake -S "$top" -B "$demo/build-tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DINSTALLER_BUILD_TESTS=OFF >/dev/null
ninja -C "$demo/build-tools" hdiutil codesign ditto sign-bundle make-signing-identity make-demo-bundle \
    publish-release tavrino-demo >/dev/null

tools="$demo/build-tools/tools"
[ -f "$demo/certs/ca.pem" ] || sh "$top/tests/support/test_certs.sh" "$demo/certs"
[ -f "$demo/signing/$team.pem" ] || "$tools/make-signing-identity" --out "$demo/signing" --team "$team"
cp "$tools/hdiutil" "$tools/codesign" "$tools/ditto" "$demo/tools/"
cp "$demo/signing/root.pem" "$demo/tools/codesign-root.pem"

version=1.0
[ $upgrade = 1 ] && version=2.0
echo "== publishing Tavrino $version"
rm -rf "$demo/release" && mkdir -p "$demo/release"
"$tools/make-demo-bundle" --out "$demo/release" --version "$version"
"$tools/sign-bundle" --key "$demo/signing/$team-key.pem" --cert "$demo/signing/$team.pem" "$demo/release/Tavrino.app"
rm -f "$demo/downloads/downloads"/*
"$tools/publish-release" --bundle "$demo/release/Tavrino.app" --out "$demo/downloads/downloads" --version "$version"

echo "== building install-tavrino against https://127.0.0.1:$port/downloads/"
cmake -S "$top" -B "$demo/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DINSTALLER_BUILD_TESTS=OFF \
    -DINSTALLER_TEAM_ID=$team -DINSTALLER_DOWNLOAD_HOST=127.0.0.1:$port -DINSTALLER_CA_FILE="$demo/certs/ca.pem" \
    -DINSTALLER_TOOL_DIR="$demo/tools" -DINSTALLER_SYSTEM_APPLICATIONS="$demo/Applications" >/dev/null
ninja -C "$demo/build" install-tavrino >/dev/null

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

# nginx on the demo's fixed port, serving the download folder slowly enough to watch the download.
sh "$top/tests/support/nginx_server.sh" --port $port --rate 300k "$demo/nginx" "$demo/downloads" \
    "$demo/certs/leaf.pem" "$demo/certs/leaf.key" >/dev/null &
pids+=($!)
for _ in $(seq 50); do curl -fs --cacert "$demo/certs/ca.pem" -o /dev/null "https://127.0.0.1:$port/downloads/latest.json" && break; sleep 0.1; done

export HOME="$demo/home"
export XDG_RUNTIME_DIR="$demo/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME
headless=0
if [ -z "${DISPLAY:-}" ]; then
    headless=1
    # Xvfb picks a free display and writes its number; the installer starts once the display answers.
    number_file="$demo/xvfb-display"
    rm -f "$number_file"
    Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
    xvfb=$!
    pids+=($xvfb)
    ready=0
    for _ in $(seq 300); do
        kill -0 $xvfb 2>/dev/null || break
        # The number counts once its line has ended.
        number=""
        [ -s "$number_file" ] && [ -z "$(tail -c 1 "$number_file")" ] && number=$(head -n 1 "$number_file")
        if [ -n "$number" ] && DISPLAY=":$number" xdpyinfo >/dev/null 2>&1; then
            ready=1
            break
        fi
        sleep 0.1
    done
    if [ $ready = 0 ]; then
        echo "The virtual display (Xvfb) did not start or did not answer within 30 seconds, so the installer was not started." >&2
        exit 1
    fi
    export DISPLAY=":$number"
    echo "== Xvfb on display $DISPLAY"
fi

if [ $upgrade = 1 ] && [ -x "$demo/Applications/Tavrino.app/Contents/MacOS/Tavrino" ]; then
    echo "== starting the installed Tavrino, so the installer has to ask before closing it"
    "$demo/Applications/Tavrino.app/Contents/MacOS/Tavrino" >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
fi

echo "== running install-tavrino"
"$demo/build/install-tavrino" &
installer=$!
pids+=($installer)

shots="$demo/screenshots/run-$version"
rm -rf "$shots" && mkdir -p "$shots"
count=0 last=""
while kill -0 $installer 2>/dev/null; do
    if [ $headless = 1 ]; then
        # The alert asks before closing the running copy; nobody sits at this screen, so answer it.
        alert=$(xdotool search --name "^Install Tavrino$" 2>/dev/null | tail -n +2 | head -n 1 || true)
        if [ -n "$alert" ]; then
            import -window root "$shots/alert.png" 2>/dev/null || true
            xdotool windowfocus --sync "$alert" key Return 2>/dev/null || true
        fi
        shot="$shots/tmp.png"
        if import -window root -crop 560x300+232+150 "$shot" 2>/dev/null; then
            sum=$(md5sum < "$shot")
            # Skip frames taken before the window is drawn (an empty screen).
            mean=$(convert "$shot" -format "%[fx:mean]" info: 2>/dev/null || echo 0)
            if [ "$sum" != "$last" ] && [ "$mean" != "0" ]; then
                count=$((count + 1)); last=$sum
                mv "$shot" "$shots/$(printf %02d $count).png"
            fi
        fi
    fi
    sleep 0.2
done
wait $installer && status=0 || status=$?
rm -f "$shots/tmp.png"
if [ $headless = 1 ]; then
    sleep 1
    import -window root "$shots/tavrino.png" 2>/dev/null || true
fi

echo "== install-tavrino exited with status $status"
if [ -f "$demo/Applications/Tavrino.app/Contents/Info.plist" ]; then
    echo "Installed: $(grep -A1 CFBundleShortVersionString "$demo/Applications/Tavrino.app/Contents/Info.plist" | tail -1 | sed 's/<[^>]*>//g; s/^[[:space:]]*//')"
    echo "           in $demo/Applications/Tavrino.app"
fi
pgrep -f "$demo/Applications/Tavrino.app/Contents/MacOS/Tavrino" >/dev/null && echo "Tavrino is running."
[ $headless = 1 ] && echo "Screenshots of the stages: $shots/"
exit $status
