#!/usr/bin/env bash
# deploy/nginx/backend.conf is valid nginx, and in front of the real backend it
# proxies /clock over a pool of kept-alive connections: many client requests,
# each on its own client connection, reach the backend over one connection.
# Then, as a new user installs it: dropped as it is into Debian's own
# configuration with the default site present, on ports 80 and 5050 of a
# network namespace of the check's own, it is taken without a warning, answers
# its name through the backend, and leaves every other name to the default site.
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

# As Debian ships nginx: its nginx.conf, modules and default site, read where
# they are installed, with the example in conf.d. Only what nginx writes (pid,
# logs) moves to the temp dir. Ports 80 and 5050 are those of a network
# namespace of the check's own, so nothing on this machine is reached or
# taken; its holder is stopped on exit, and the namespace goes with it.
stock=/etc/nginx/nginx.conf
[[ -f $stock && -L /etc/nginx/sites-enabled/default ]] ||
    skip "no Debian nginx.conf with its default site enabled here; the check as installed is skipped"
[[ $(id -u) -eq 0 ]] || skip "the check as installed needs root for a network namespace"
unshare --net true 2>/dev/null || skip "network namespaces are not permitted here"
startServer netns unshare --net tail -f /dev/null
holder=$serverPid
for ((i = 0; i < 100; i++)); do
    [[ $(readlink "/proc/$holder/ns/net") != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.05
done
# nsenter joins the namespace and execs, so a PID started with it is the program's.
inNamespace=(nsenter --net="/proc/$holder/ns/net")
inNamespace() {
    "${inNamespace[@]}" "$@"
}
inNamespace ip link set lo up

installed=$workDir/etc-nginx
cp -a /etc/nginx "$installed"
cp "$site" "$installed/conf.d/backend.conf"
sed -e "s#/etc/nginx/#$installed/#g" \
    -e "s#^pid .*#pid $prefix/stock.pid;#" \
    -e "s#^\([[:space:]]*\)error_log .*#\1error_log $prefix/stock-error.log;#" \
    -e "s#^\([[:space:]]*\)access_log .*#\1access_log off;#" \
    "$stock" >"$installed/nginx.conf"
grep -q "include $installed/sites-enabled/\*;" "$installed/nginx.conf" ||
    fail "Debian's nginx.conf does not include sites-enabled/ as expected"
if ! inNamespace "$nginx" -t -c "$installed/nginx.conf" >"$prefix/stock-t.log" 2>&1 ||
    grep -q '\[warn\]\|\[emerg\]' "$prefix/stock-t.log"; then
    cat "$prefix/stock-t.log"
    fail "nginx -t with Debian's configuration and the default site warns or fails"
fi
echo "ok: Debian's nginx.conf with the default site takes the example without a warning"

startServer stock-backend "${inNamespace[@]}" env -i BACKEND_PORT=5050 "$binary"
waitForLine stock-backend "$serverPid" "Starting backend server in port 5050"
stockBackend=$serverPid
startServer stock-nginx "${inNamespace[@]}" "$nginx" -c "$installed/nginx.conf" -g 'daemon off;'
stockNginx=$serverPid
name=$(awk '$1 == "server_name" { sub(/;$/, "", $2); print $2; exit }' "$site")
[[ -n $name && $name != _ ]] || fail "the example's server_name is '$name', want a name of its own"

# GETs on fresh connections to port 80 with a Host header; prints each status
# and body, one a line. The first waits up to 10 s for nginx to listen.
get() {
    inNamespace python3 - "$@" <<'PY'
import socket, sys, time
host, target, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
deadline = time.monotonic() + 10
for i in range(count):
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", 80), timeout=5)
            break
        except ConnectionRefusedError:
            if i > 0 or time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    with conn:
        conn.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while chunk := conn.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    print(head.split(b" ")[1].decode(), body.decode(errors="replace").strip().splitlines()[0] if body.strip() else "")
PY
}
replies=$(get "$name" /clock "$requests") || { describeServer stock-nginx; fail "no reply through nginx"; }
bad=$(grep -vcE '^200 [0-9]+\.[0-9]{6}$' <<<"$replies" || true)
((bad == 0)) || { echo "$replies"; cat "$prefix/stock-error.log"; fail "$bad of $requests requests for $name/clock did not reach the backend"; }
hexPort=$(printf '%04X' 5050)
pooled=$(awk -v port="$hexPort" 'FNR > 1 { split($2, a, ":"); if (a[2] == port && $4 == "01") n++ }
    END { print n + 0 }' "/proc/$stockBackend/net/tcp" "/proc/$stockBackend/net/tcp6")
# Each worker keeps a pool of its own (worker_processes auto here).
workers=$(wc -w <"/proc/$stockNginx/task/$stockNginx/children")
((pooled >= 1 && pooled <= workers)) ||
    fail "$requests requests through Debian's nginx left $pooled backend connections open, want 1 to $workers pooled"
echo "ok: $requests requests for $name/clock reach the backend over $pooled pooled connections ($workers workers)"
other=$(get localhost /clock 1)
[[ $other == 404\ * ]] || fail "a request for another name got '$other', want the default site's 404"
echo "ok: other names still get the default site (404 for /clock)"
stopProcess "$stockNginx"
stopProcess "$stockBackend"
