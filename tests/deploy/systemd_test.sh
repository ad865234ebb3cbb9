#!/usr/bin/env bash
# The Debian package's unit pair under a real systemd: PID 1 of a podman
# container whose root is a Debian root with systemd (made by debootstrap once
# and kept under the build directory, as is the image imported from it), on
# this machine's network, so the socket unit listens on its loopback. The
# package installs and enables both units; the port is moved as backend(8)
# says; then backend.socket holds the listener and passes it to the server,
# 20 restarts of backend.service and an upgrade of the package under steady
# load refuse and lose nothing, a connection to the socket of the stopped
# service starts it, a crash is restarted at once, a port taken elsewhere
# fails the socket without a restart loop, and a stop is recorded as clean.
#
# Usage: systemd_test.sh BUILD_DIR CPACK_COMMAND sanitize=SANITIZERS
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"
# shellcheck source=tests/deploy/container.sh
source "$here/container.sh"

[[ $# -eq 3 ]] || fail "usage: $0 BUILD_DIR CPACK_COMMAND sanitize=SANITIZERS"
buildDir=$(cd "$1" && pwd)
cpack=$2
sanitizers=${3#sanitize=}

[[ -z $sanitizers ]] ||
    skip "the package is made from the release build; this one is built with -fsanitize=$sanitizers"
python3 -c 'import json' 2>/dev/null || skip "python3 is not installed"
cache=$buildDir/deploy-cache
usePodman "$cache/podman-systemd"

# The root is of this machine's Debian release, whose libraries the binary was
# linked against.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
base=localhost/backend-systemd-root:$suite
if ! "${podman[@]}" image exists "$base"; then
    tarball=$(debianBase "$cache" "$suite" systemd systemd-sysv dbus)
    "${podman[@]}" import "$tarball" "$base" >"$workDir/import.log" 2>&1 ||
        { cat "$workDir/import.log"; fail "podman could not import the root from $tarball"; }
fi

buildPackage "$cpack" "$buildDir"

# systemd as the container's PID 1, as these machines run containers; seccomp
# off, so that the server may use io_uring as it does here.
name=systemd
startedContainers+=("$name")
if ! "${podman[@]}" run -d --name "$name" --systemd=always "${containerOptions[@]}" \
    --security-opt seccomp=unconfined "$base" /sbin/init >"$workDir/run.log" 2>&1; then
    cat "$workDir/run.log"
    if grep -qiE 'permission denied|operation not permitted|cgroup' "$workDir/run.log"; then
        skip "no container can run systemd here: podman run failed (above)"
    fi
    fail "podman could not start systemd in a container"
fi
inContainer() {
    "${podman[@]}" exec "$name" "$@"
}
# --wait waits for the boot to end, once systemd answers on its bus at all.
for ((i = 0; i < 300; i++)); do
    state=$(timeout 60 "${podman[@]}" exec "$name" systemctl is-system-running --wait 2>&1 || true)
    [[ $state == *"Failed to connect to bus"* ]] || break
    sleep 0.1
done
if [[ $state != running ]]; then
    inContainer systemctl --failed --no-pager || true
    fail "systemd in the container is '$state' after boot, want running"
fi
echo "ok: systemd runs as the container's PID 1: is-system-running says running"

# Installed as an administrator would, with the package's own scripts. They
# would start the socket on port 5050 of this machine, where other checks may
# run: a policy-rc.d that says "not now" (as scripts/deps uses) holds the start
# back until the port is moved below.
"${podman[@]}" cp "$deb" "$name:/tmp/backend.deb"
# shellcheck disable=SC2016 # expanded by the container's shell
if ! inContainer sh -c 'printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d &&
        chmod +x /usr/sbin/policy-rc.d && dpkg -i /tmp/backend.deb; status=$?
        rm -f /usr/sbin/policy-rc.d; exit $status' >"$workDir/dpkg.log" 2>&1; then
    cat "$workDir/dpkg.log"
    fail "dpkg -i failed under systemd"
fi
enabled=$(inContainer systemctl is-enabled backend.socket backend.service | tr '\n' ' ')
[[ $enabled == "enabled enabled " ]] || fail "after install the units are '$enabled', want both enabled"
echo "ok: dpkg -i installs the package and enables backend.socket and backend.service"

# The port moved as backend(8) and /etc/default/backend say: the environment
# file, a drop-in for the socket, a restart of both.
port=$(freePort)
inContainer sh -c "sed -i 's/^BACKEND_PORT=.*/BACKEND_PORT=$port/' /etc/default/backend &&
    mkdir -p /etc/systemd/system/backend.socket.d &&
    printf '[Socket]\nListenStream=\nListenStream=$port\n' >/etc/systemd/system/backend.socket.d/port.conf &&
    systemctl daemon-reload && systemctl restart backend.socket backend.service"

journal() {
    inContainer journalctl -u backend.service -o cat --no-pager
}
# show PROPERTY: the service's property.
show() {
    inContainer systemctl show -P "$1" backend.service
}
# probe: one GET /clock on a new connection, within 5 s; true on a 200.
probe() {
    python3 - "$port" <<'PY'
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as conn:
        conn.sendall(b"GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        sys.exit(0 if conn.recv(64).startswith(b"HTTP/1.1 200 ") else 1)
except OSError:
    sys.exit(1)
PY
}
# waitForService OLD_PID: waits up to 20 s for the service to be active with a
# main process other than OLD_PID that answers; sets mainPid.
mainPid=0
waitForService() {
    local old=$1 i
    for ((i = 0; i < 200; i++)); do
        mainPid=$(show MainPID)
        if [[ $(show ActiveState) == active && $mainPid != 0 && $mainPid != "$old" ]] && probe; then
            return 0
        fi
        sleep 0.1
    done
    inContainer systemctl status --no-pager backend.socket backend.service || true
    journal | tail -n 20
    fail "backend.service is not serving on port $port within 20 s"
}
waitForService 0
echo "ok: after the documented port change the service serves on port $port"

# The listener is systemd's (the container's PID 1 holds it) and the server
# got that very socket, as made by the unit: dual-stack, SO_REUSEADDR, and the
# unit's backlog as far as the kernel's cap allows.
initPid=$("${podman[@]}" inspect -f '{{.State.Pid}}' "$name")
containerPids=$(readlink "/proc/$initPid/ns/pid")
# hostPid: sets serverPid to this machine's PID of the service's main process.
hostPid() {
    local status pid
    serverPid=
    for status in /proc/[0-9]*/status; do
        pid=${status#/proc/}
        pid=${pid%/status}
        [[ $(readlink "/proc/$pid/ns/pid" 2>/dev/null) == "$containerPids" ]] || continue
        if [[ $(awk '$1 == "NSpid:" { print $NF }' "$status" 2>/dev/null) == "$mainPid" ]]; then
            serverPid=$pid
            return 0
        fi
    done
    fail "no process on this machine is the container's PID $mainPid"
}
hostPid
python3 - "$initPid" "$serverPid" "$port" <<'PY' || fail "the passed listener is not the unit's (above)"
import ctypes, os, socket, sys
initPid, serverPid, port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
pidfdOpen, pidfdGetfd = 434, 438


def listeners(pid):
    """Descriptor numbers of pid that are TCP sockets listening on port."""
    inodes = set()
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(path) as table:
            for line in list(table)[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            found.append((int(fd), link))
    return found


held, served = listeners(initPid), listeners(serverPid)
problems = []
if len(held) != 1:
    problems.append(f"systemd holds {len(held)} listeners on port {port}, want 1")
if [fd for fd, _ in served] != [3]:
    problems.append(f"the server's listeners on port {port} are descriptors {served}, want 3")
elif held and served[0][1] != held[0][1]:
    problems.append("the server's descriptor 3 is not systemd's socket")
if not problems:
    pidfd = libc.syscall(pidfdOpen, serverPid, 0)
    fd = libc.syscall(pidfdGetfd, pidfd, 3, 0) if pidfd >= 0 else -1
    if fd < 0:
        sys.exit(f"  cannot take the server's descriptor 3: {os.strerror(ctypes.get_errno())}")
    sock = socket.socket(fileno=fd)
    v6only = sock.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY)
    reuse = sock.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR)
    if sock.family != socket.AF_INET6 or v6only != 0:
        problems.append(f"family {sock.family}, IPV6_V6ONLY {v6only}: want one dual-stack socket")
    if reuse != 1:
        problems.append("SO_REUSEADDR is not set")
    sock.detach()
    os.close(fd)
for problem in problems:
    print("  " + problem)
sys.exit(1 if problems else 0)
PY
backlog=$(ss -Hltn "sport = :$port" | awk '{ print $3; exit }')
somaxconn=$(cat /proc/sys/net/core/somaxconn)
want=$((somaxconn < 65535 ? somaxconn : 65535))
[[ $backlog == "$want" ]] || fail "the listener's backlog is '$backlog', want $want (65535 capped by somaxconn)"
echo "ok: systemd holds the dual-stack listener (SO_REUSEADDR, backlog $backlog) and passed it as descriptor 3"
first=$(journal | grep -m 1 '^Starting backend server' || true)
[[ $first == "Starting backend server in port $port" ]] || fail "the journal's start-up line is '$first'"
echo "ok: the journal's start-up line names port $port"

# restartsUnderLoad LOOP: 20 restarts under steady load (new connections and
# kept-alive ones) of the server running LOOP, then an upgrade under the same
# load (the package installed again, as apt does for a new version), whose
# scripts restart the service and keep the socket. Nothing may be refused,
# lost or cut.
restarts=20
restartsUnderLoad() {
    local loop=$1 stopFile=$workDir/load-$1.stop i old got summary socketSince
    hostPid
    got=$(eventLoop "$serverPid")
    [[ $got == "$loop" ]] || fail "the service runs $got, want $loop"
    startServer "load-$loop" python3 "$here/restart_load.py" "$port" "$stopFile" 120 2000 8
    local loadPid=$serverPid
    for ((i = 0; i < restarts; i++)); do
        old=$mainPid
        inContainer systemctl restart backend.service
        waitForService "$old"
    done
    socketSince=$(inContainer systemctl show -P ActiveEnterTimestampMonotonic backend.socket)
    old=$mainPid
    inContainer dpkg -i /tmp/backend.deb >"$workDir/upgrade.log" 2>&1 ||
        { cat "$workDir/upgrade.log"; fail "dpkg -i of the package over itself failed"; }
    waitForService "$old"
    [[ $(inContainer systemctl show -P ActiveEnterTimestampMonotonic backend.socket) == "$socketSince" ]] ||
        fail "the upgrade restarted backend.socket, which drops its queue"
    touch "$stopFile"
    waitForExit "$loadPid" 30
    # One line per kind of client: the counts, and whether any is a loss.
    summary=$(python3 - "$workDir/load-$loop.out" <<'PY'
import json, sys
bad = False
for line in open(sys.argv[1]):
    r = json.loads(line)
    bad = bad or r["ok"] == 0 or any(r[k] for k in ("refused", "lost", "cut", "failed"))
    print(f"{r['kind']}: {r['ok']} ok, {r['refused']} refused, {r['lost']} lost, {r['cut']} cut,"
          f" {r['failed']} failed, longest wait {r['longest_wait_ms']} ms")
sys.exit(1 if bad else 0)
PY
) || { cat "$workDir/load-$loop.out"; fail "$loop: the restarts refused, lost or cut requests: $summary"; }
    if journal | grep -q '^Failed to start server'; then
        journal | grep '^Failed to start server' | head -n 3
        fail "$loop: the server failed to serve during the restarts"
    fi
    echo "ok: on $loop, $restarts restarts of backend.service and an upgrade that kept the socket," \
        "under load, none refused, lost or cut:"
    while read -r line; do echo "  $line"; done <<<"$summary"
}
restartsUnderLoad io_uring
# The same on epoll: io_uring refused to the service as a container's default
# seccomp profile refuses it, with EPERM rather than systemd's kill.
inContainer sh -c 'mkdir -p /etc/systemd/system/backend.service.d &&
    printf "[Service]\nSystemCallFilter=~io_uring_setup io_uring_enter io_uring_register\nSystemCallErrorNumber=EPERM\n" \
        >/etc/systemd/system/backend.service.d/epoll.conf && systemctl daemon-reload'
old=$mainPid
inContainer systemctl restart backend.service
waitForService "$old"
restartsUnderLoad epoll
inContainer sh -c 'rm /etc/systemd/system/backend.service.d/epoll.conf && systemctl daemon-reload'

# A connection to the socket while the service is stopped starts it.
inContainer systemctl stop backend.service
[[ $(show ActiveState) == inactive ]] || fail "backend.service did not stop"
[[ $(inContainer systemctl is-active backend.socket) == active ]] ||
    fail "stopping backend.service stopped its socket too"
probe || { journal | tail -n 20; fail "a connection to the stopped service's socket got no answer"; }
[[ $(show ActiveState) == active ]] || fail "a connection did not start backend.service"
echo "ok: a connection to the socket of the stopped service starts it and is answered"

# A crash is restarted after RestartSec; what arrives meanwhile waits in the queue.
old=$(show MainPID)
inContainer systemctl kill -s KILL backend.service
probe || fail "a connection made right after a crash got no answer"
waitForService "$old"
[[ $(show NRestarts) == 1 ]] || fail "NRestarts is $(show NRestarts) after one crash, want 1"
# What the crash cost, from the journal's own time stamps: the old process's
# end to the new one's start.
cost=$(inContainer journalctl -u backend.service -o short-monotonic --no-pager | awk '
    { line = $0; sub(/^\[ */, "", line); split(line, stamp, "]") }
    /Main process exited, code=killed, status=9\/KILL/ { exited = stamp[1] }
    exited != "" && /Started backend.service/ { printf "%d", (stamp[1] - exited) * 1000; exit }')
[[ -n $cost ]] || fail "the journal shows no crash followed by a start"
echo "ok: a crash is restarted ${cost} ms after the process ended, and a connection made meanwhile is answered"

# A port taken by another program fails the socket, and nothing retries it: no
# restart loop. Once the port is free again, a reset and a start serve.
inContainer systemctl stop backend.socket backend.service
startServer holder python3 -c 'import signal, socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
signal.pause()' "$port"
holderPid=$serverPid
waitForLine holder "$holderPid" listening
restartsBefore=$(show NRestarts)
if inContainer systemctl start backend.service 2>"$workDir/start.err"; then
    fail "backend.service started although another program holds port $port"
fi
[[ $(inContainer systemctl is-active backend.socket || true) == failed ]] ||
    fail "with the port taken backend.socket is not failed"
[[ $(show ActiveState) != activating && -z $(inContainer systemctl list-jobs --no-legend) ]] ||
    fail "with the port taken backend.service is '$(show ActiveState)', with jobs queued"
[[ $(show NRestarts) == "$restartsBefore" ]] ||
    fail "with the port taken the service restarted ($restartsBefore, then $(show NRestarts))"
stopProcess "$holderPid"
inContainer systemctl reset-failed backend.socket backend.service
inContainer systemctl start backend.socket backend.service
waitForService 0
echo "ok: a port taken by another program fails backend.socket, with no restart loop; freed, it serves again"

# A stop is the drain, recorded by systemd as a clean one.
inContainer systemctl stop backend.socket backend.service
got="$(show Result) $(show ExecMainCode) $(show ExecMainStatus)"
# CLD_EXITED is 1: the process exited by itself, with status 0.
[[ $got == "success 1 0" ]] || { journal | tail -n 10; fail "the stop is recorded as '$got', want 'success 1 0' (exit 0)"; }
echo "ok: systemctl stop drains and the server exits with status 0, a clean stop"

# Nothing is left: the container, and every mount podman made for it.
stopContainers
releaseMounts
left=$(mountsUnder "$podmanStorage"; mountsUnder "$workDir")
[[ -z $left ]] || fail "mounts left behind: $left"
echo "ok: the container is removed and none of its mounts is left"
