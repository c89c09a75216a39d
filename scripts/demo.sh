#!/usr/bin/env bash
# The installer's main job, on this machine: builds a small demo Tavrino, signs it for the demo
# team, publishes it into a download folder served by a local HTTPS nginx, builds install-tavrino
# against that server, the stand-in system tools and a sandbox Applications folder, and runs it.
# With a display it shows the real window; without one it runs under Xvfb and saves screenshots.
#
#   scripts/demo.sh [--port PORT]            install the demo Tavrino 1.0
#   scripts/demo.sh --upgrade [--port PORT]  publish 2.0 and upgrade to it, with the old Tavrino running
#
# The server listens on 127.0.0.1:PORT (48443 unless --port says otherwise), and the installer is
# built for that port. A port that is taken stops the demo before it builds anything, naming the
# port, what holds it where that can be seen, and the command for another port.
# Everything it makes lives in demo-run/ (override with INSTALLER_DEMO_DIR), HOME included; the
# server's logs are in demo-run/nginx/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage="usage: $0 [--upgrade] [--port PORT]"
upgrade=0 port=48443
while [ $# -gt 0 ]; do
    case $1 in
    --upgrade) upgrade=1; shift ;;
    --port)
        [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
        port=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
if ! [[ $port =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
    echo "The port must be a number from 1 to 65535, not \"$port\"." >&2
    exit 2
fi

source "$top/scripts/packages.sh"
source "$top/scripts/fuse.sh"
install_packages

# Why 127.0.0.1:PORT cannot be bound as nginx binds it (with SO_REUSEADDR, so a connection of an
# earlier run still closing does not count): the errno's name and the system's words, or nothing.
bind_error() {
    /usr/bin/python3 -c '
import errno, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError as e:
    print(errno.errorcode.get(e.errno, "E?"), e.strerror)' "$1"
}

# What listens on PORT, as "nginx (process 26759), nginx (process 26772)", or nothing where ss cannot
# see it (another user's program is seen only by root).
port_holder() {
    ss -Hltnp "sport = :$1" 2>/dev/null | grep -o '"[^"]*",pid=[0-9]*' | sort -u -t= -k2n |
        sed 's/^"\(.*\)",pid=\(.*\)$/\1 (process \2)/' | paste -sd, | sed 's/,/, /g'
}

# The demo's command line again with another port: the first free one above PORT.
another_port_command() {
    local candidate=$(($1 + 1)) last=$(($1 + 50))
    [ $last -le 65535 ] || last=65535
    while [ $candidate -le $last ] && [ -n "$(bind_error $candidate)" ]; do candidate=$((candidate + 1)); done
    [ $candidate -le $last ] || candidate=PORT
    echo "$0$([ $upgrade = 1 ] && echo " --upgrade") --port $candidate"
}

# Stops the demo, with one sentence, unless its server can listen on the port.
require_free_port() {
    local error holder
    error=$(bind_error "$port")
    [ -n "$error" ] || return 0
    case ${error%% *} in
    EADDRINUSE)
        holder=$(port_holder "$port")
        echo "Port $port on 127.0.0.1 is already in use by ${holder:-another program}, so the demo's server" \
            "cannot listen there. Stop that program, or choose another port: $(another_port_command "$port")" >&2 ;;
    EACCES)
        echo "Port $port on 127.0.0.1 is open only to root here, so the demo's server cannot listen there." \
            "Choose a port above 1023: $(another_port_command 1023)" >&2 ;;
    *)
        echo "The demo's server cannot listen on 127.0.0.1:$port (${error#* })." >&2 ;;
    esac
    exit 1
}

require_free_port
require_fuse_mount

demo=${INSTALLER_DEMO_DIR:-$top/demo-run}
team=QRV0000001
mkdir -p "$demo"/{certs,signing,downloads/downloads,tools,Applications,home,screenshots,nginx}

[ -f "$demo/certs/ca.pem" ] || sh "$top/tests/support/test_certs.sh" "$demo/certs"
echo "== building install-tavrino against https://127.0.0.1:$port/downloads/, and the tools"
# The tools take no build setting, so one folder builds both.
cmake -S "$top" -B "$demo/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DINSTALLER_BUILD_TESTS=OFF \
    -DINSTALLER_TEAM_ID=$team -DINSTALLER_DOWNLOAD_HOST=127.0.0.1:$port -DINSTALLER_CA_FILE="$demo/certs/ca.pem" \
    -DINSTALLER_TOOL_DIR="$demo/tools" -DINSTALLER_SYSTEM_APPLICATIONS="$demo/Applications" >/dev/null
ninja -C "$demo/build" install-tavrino hdiutil codesign ditto sign-bundle make-signing-identity make-demo-bundle \
    publish-release tavrino-demo check-release >/dev/null

tools="$demo/build/tools"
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

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

# nginx on the demo's port, serving the download folder slowly enough to watch the download. It is
# ready once it has written its pid file, which it does only after binding the port, and answers;
# until then an answer could come from another server that took the port since the check above.
log="$demo/nginx/error.log"
touch "$log"
log_start=$(($(stat -c %s "$log") + 1))
rm -f "$demo/nginx/nginx.pid"
sh "$top/tests/support/nginx_server.sh" --port "$port" --rate 300k "$demo/nginx" "$demo/downloads" \
    "$demo/certs/leaf.pem" "$demo/certs/leaf.key" >/dev/null &
server=$!
pids+=($server)
ready=0
for _ in $(seq 50); do
    kill -0 $server 2>/dev/null || break
    if [ "$(cat "$demo/nginx/nginx.pid" 2>/dev/null)" = "$server" ] &&
        curl -fs --max-time 2 --cacert "$demo/certs/ca.pem" -o /dev/null "https://127.0.0.1:$port/downloads/latest.json"; then
        ready=1
        break
    fi
    sleep 0.1
done
if [ $ready = 0 ]; then
    if kill -0 $server 2>/dev/null; then
        echo "nginx, the demo's server, did not answer on https://127.0.0.1:$port/ within 5 seconds, so the" \
            "installer was not started. Its error log is $log." >&2
    else
        reason=$(tail -c +"$log_start" "$log" | grep -m 1 -E '\[(emerg|alert|crit)\]' | sed 's/^[^]]*] [0-9#]*: //' || true)
        echo "nginx, the demo's server, did not start on 127.0.0.1:$port${reason:+ ($reason)}, so the installer" \
            "was not started. Its error log is $log." >&2
        require_free_port
    fi
    exit 1
fi
echo "== nginx serves $demo/downloads on https://127.0.0.1:$port/ (its logs: $demo/nginx/)"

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
    # The window goes to this display, whatever platform the caller's Qt programs were told to use.
    unset QT_QPA_PLATFORM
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
