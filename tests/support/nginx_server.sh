#!/bin/sh
# Runs a throwaway nginx in the foreground as the caller's child, serving ROOT over TLS (HTTP/2
# offered by ALPN, HTTP/1.1 otherwise; no compression) on 127.0.0.1, with every file of its own
# (configuration, pid, logs, temporary folders) inside DIR. It prints the port and a newline on
# stdout, then becomes nginx (exec), so the caller's child is nginx itself: SIGTERM stops it.
# Without --port it takes a port that was free a moment before nginx binds it; if nginx exits at
# once, run this again. --rate limits each connection to RATE bytes per second (nginx's
# limit_rate: "300k" is 300 KiB/s).
# Usage: nginx_server.sh [--port PORT] [--rate RATE] DIR ROOT CERT.pem KEY.pem
set -eu
port="" rate=0
while [ $# -gt 0 ]; do
    case $1 in
    --port) port=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    *) break ;;
    esac
done
[ $# -eq 4 ] || { echo "usage: nginx_server.sh [--port PORT] [--rate RATE] DIR ROOT CERT.pem KEY.pem" >&2; exit 2; }
dir=$1 root=$2 cert=$3 key=$4
mkdir -p "$dir/temp"
# nginx takes the paths of its configuration relative to its prefix, the folder DIR itself.
dir=$(cd "$dir" && pwd) root=$(cd "$root" && pwd)
cert=$(cd "$(dirname "$cert")" && pwd)/$(basename "$cert") key=$(cd "$(dirname "$key")" && pwd)/$(basename "$key")
[ -n "$port" ] || port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=""
[ "$(id -u)" = 0 ] && user="user root root;"
cat > "$dir/nginx.conf" <<CONF
$user
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    default_type application/octet-stream;
    gzip off;
    server {
        listen 127.0.0.1:$port ssl http2;
        ssl_certificate $cert;
        ssl_certificate_key $key;
        root $root;
        limit_rate $rate;
    }
}
CONF
echo "$port"
exec /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g "daemon off;"
