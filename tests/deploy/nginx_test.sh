#!/usr/bin/env bash
# deploy/nginx/backend.conf is valid nginx, and in front of the real backend it
# proxies /clock over a pool of kept-alive connections: many client requests,
# each on its own client connection, reach the backend over one connection.
#
# Usage: nginx_test.sh BACKEND_BINARY
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $# -eq 1 ]] || fail "usage: $0 BACKEND_BINARY"
binary=$1
site=$here/../../deploy/nginx/backend.conf

nginx=$(PATH=$PATH:/usr/sbin:/sbin command -v nginx) ||
    skip "nginx is not installed (Debian package nginx); its syntax and proxy checks are skipped"

# A main configuration that keeps everything nginx writes in the temp dir and
# runs one foreground process, so that it is one PID to stop.
prefix=$workDir/nginx
mkdir -p "$prefix"
writeMain() {
    local siteFile=$1
    cat <<CONF
daemon off;
master_process off;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events {
    worker_connections 64;
}
http {
    access_log off;
    client_body_temp_path $prefix/client-body;
    proxy_temp_path $prefix/proxy;
    fastcgi_temp_path $prefix/fastcgi;
    uwsgi_temp_path $prefix/uwsgi;
    scgi_temp_path $prefix/scgi;
    include $siteFile;
}
CONF
}

# nginx -t binds the listening sockets too, so even the syntax check runs the
# example moved to free loopback ports; nothing else in it changes.
backendPort=$(freePort)
proxyPort=$(freePort)
[[ $proxyPort != "$backendPort" ]] || proxyPort=$(freePort)
grep -q '127\.0\.0\.1:5050' "$site" || fail "the example does not proxy to 127.0.0.1:5050"
sed -e "s/127\.0\.0\.1:5050/127.0.0.1:$backendPort/" \
    -e "s/^\([[:space:]]*\)listen 80;/\1listen 127.0.0.1:$proxyPort;/" \
    -e '/^[[:space:]]*listen \[::\]:80;/d' \
    "$site" >"$prefix/site.conf"
grep -q "listen 127.0.0.1:$proxyPort;" "$prefix/site.conf" || fail "the example does not listen on port 80"
writeMain "$prefix/site.conf" >"$prefix/nginx.conf"
if ! "$nginx" -t -q -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" >"$prefix/t.log" 2>&1; then
    cat "$prefix/t.log" "$prefix/error.log" 2>/dev/null || true
    fail "nginx -t rejects deploy/nginx/backend.conf"
fi
echo "ok: nginx -t accepts the example"

startServer backend env -i "BACKEND_PORT=$backendPort" "$binary"
backendPid=$serverPid
waitForLine backend "$backendPid" "Starting backend server in port $backendPort"
waitForListen backend "$backendPid" "$backendPort"

startServer nginx "$nginx" -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf"
nginxPid=$serverPid
waitForListen nginx "$nginxPid" "$proxyPort"

# Established TCP connections whose local end is the backend's port; the
# backend is dual-stack, so IPv4 peers show in tcp6 as mapped addresses.
backendConnections() {
    local hexPort
    hexPort=$(printf '%04X' "$backendPort")
    awk -v port="$hexPort" 'FNR > 1 { split($2, a, ":"); if (a[2] == port && $4 == "01") n++ }
        END { print n + 0 }' /proc/net/tcp /proc/net/tcp6
}

requests=20
for ((i = 0; i < requests; i++)); do
    checkClock "$proxyPort"
done
echo "ok: $requests requests for /clock through nginx answered"

connections=$(backendConnections)
if ((connections != 1)); then
    cat "$prefix/error.log"
    fail "$requests proxied requests left $connections open backend connections, want 1 pooled"
fi
echo "ok: they shared one kept-alive backend connection"
