# shellcheck shell=bash disable=SC2034 # the globals set here are read by the checks
# Helpers shared by the deploy checks (sourced, not run). Every wait here has a
# deadline, and every process a check starts is stopped by its PID on exit.
set -euo pipefail
export LC_ALL=C

# CTest reports this code as skipped (SKIP_RETURN_CODE in CMakeLists.txt).
readonly skipCode=77

skip() {
    echo "SKIP: $*"
    exit "$skipCode"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

exitStatus=0
serverPid=0
replyStatus=''
replyBody=''
workDir=$(mktemp -d -t backend-deploy.XXXXXX)
startedPids=()

# True while the process exists and has not exited; a child that has exited but
# not been reaped yet counts as gone. Its stat file can be briefly unreadable
# while it runs execve, which is not an exit.
isRunning() {
    local state
    [[ -d /proc/$1 ]] || return 1
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
    [[ $state != Z && $state != X ]]
}

stopProcess() {
    local pid=$1 i
    if isRunning "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            isRunning "$pid" || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local pid
    for pid in "${startedPids[@]}"; do
        stopProcess "$pid"
    done
    rm -rf "$workDir"
}
trap cleanup EXIT

# A TCP port nothing on this machine is bound to, below the usual ephemeral
# range so an outgoing connection cannot take it between the check and bind.
freePort() {
    local used port i hex
    used=" "
    while read -r hex; do
        used+="$((16#$hex)) "
    done < <(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    for ((i = 0; i < 200; i++)); do
        port=$((20000 + RANDOM % 12000))
        if [[ $used != *" $port "* ]]; then
            echo "$port"
            return 0
        fi
    done
    fail "no free TCP port found"
}

# startServer NAME COMMAND...: runs COMMAND in the background with its output in
# $workDir/NAME.out and .err; sets serverPid.
startServer() {
    local name=$1
    shift
    "$@" >"$workDir/$name.out" 2>"$workDir/$name.err" </dev/null &
    serverPid=$!
    startedPids+=("$serverPid")
}

describeServer() {
    local name=$1
    echo "--- stdout of $name:"
    cat "$workDir/$name.out"
    echo "--- stderr of $name:"
    cat "$workDir/$name.err"
}

# waitForLine NAME PID LINE: waits up to 10 s for LINE to be the first line the
# server printed. The line must arrive while the server runs: a server that
# buffers it would show nothing in a journal or a container log.
waitForLine() {
    local name=$1 pid=$2 want=$3 i first alive
    for ((i = 0; i < 200; i++)); do
        # Looked at before the output, so that a line printed just before
        # exiting is still seen.
        alive=yes
        isRunning "$pid" || alive=no
        if [[ $(wc -l <"$workDir/$name.out") -gt 0 ]]; then
            first=$(head -n 1 "$workDir/$name.out")
            [[ $first == "$want" ]] && return 0
            describeServer "$name"
            fail "$name: first line is '$first', want '$want'"
        fi
        if [[ $alive == no ]]; then
            describeServer "$name"
            fail "$name: exited before printing '$want'"
        fi
        sleep 0.05
    done
    describeServer "$name"
    fail "$name: no start-up line within 10 s"
}

# waitForListen NAME PID PORT: waits up to 10 s until 127.0.0.1:PORT accepts.
waitForListen() {
    local name=$1 pid=$2 port=$3 i
    for ((i = 0; i < 100; i++)); do
        # shellcheck disable=SC2016 # $0 is expanded by the inner shell
        if timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$port" 2>/dev/null; then
            return 0
        fi
        if ! isRunning "$pid"; then
            describeServer "$name"
            fail "$name: exited instead of listening on port $port"
        fi
        sleep 0.1
    done
    describeServer "$name"
    fail "$name: nothing accepts on 127.0.0.1:$port within 10 s"
}

# listenPort NAME PID: waits up to 10 s for the process to listen on TCP and sets
# listeningPort to that socket's port. This is how a check learns the port the
# system chose for BACKEND_PORT=0, which the server announces nowhere: the
# process's socket descriptors, matched by inode with the listening sockets of
# its network namespace.
listeningPort=0
listenPort() {
    local name=$1 pid=$2 i fd link inodes hex
    for ((i = 0; i < 100; i++)); do
        inodes=" "
        for fd in "/proc/$pid/fd/"*; do
            link=$(readlink "$fd" 2>/dev/null) || continue
            [[ $link =~ ^socket:\[([0-9]+)\]$ ]] && inodes+="${BASH_REMATCH[1]} "
        done
        # State 0A is LISTEN; the tenth field is the socket's inode.
        hex=$(awk -v inodes="$inodes" 'FNR > 1 && $4 == "0A" && index(inodes, " " $10 " ") {
                split($2, a, ":"); print a[2]; exit }' \
            "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" 2>/dev/null) || true
        if [[ -n $hex ]]; then
            listeningPort=$((16#$hex))
            return 0
        fi
        if ! isRunning "$pid"; then
            describeServer "$name"
            fail "$name: exited instead of listening"
        fi
        sleep 0.1
    done
    describeServer "$name"
    fail "$name: no listening socket within 10 s"
}

# startChrooted NAME ROOT UID:GID PORT_TEXT PROGRAM: starts PROGRAM (a path inside
# ROOT) chrooted into ROOT as UID:GID with nothing in its environment but
# BACKEND_PORT, as a container engine starts an image; sets serverPid. A mount
# namespace of the server's own gives the root a /proc (sanitizer runtimes,
# for one, read it) that goes away with the server. unshare and bash exec in
# turn, so the PID started is the server's.
startChrooted() {
    local name=$1 root=$2 user=$3 portText=$4 program=$5
    mkdir -p "$root/proc"
    # shellcheck disable=SC2016 # expanded by the inner shell
    startServer "$name" env -i "BACKEND_PORT=$portText" "$(command -v unshare)" --mount \
        "$BASH" -c '"$3" -t proc proc "$0/proc" && exec "$1" --userspec="$2" "$0" "$4"' \
        "$root" "$(command -v chroot)" "$user" "$(command -v mount)" "$program"
}

# requireRootMount: skips unless / is a mount point of this mount namespace. In
# a chroot into a plain directory it is not, and then whatever makes / private
# or remounts it fails with EINVAL: unshare --mount ("cannot change root
# filesystem propagation"), and podman's runc ("remount /: invalid argument"),
# whose failed runs also leave their overlay mounts behind. Mount namespaces
# themselves may be permitted all the same.
requireRootMount() {
    [[ -r /proc/self/mountinfo ]] ||
        skip "/proc is not mounted here, so mounts cannot be seen or made as the check needs"
    awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo ||
        skip "/ is not a mount point here (a chroot into a plain directory?): unshare --mount" \
            "and podman's runc cannot make it private (\"remount /: invalid argument\");" \
            "run from a root that is a mount point (mount --bind DIR DIR before chroot DIR)"
}

# requireChroot: skips unless this process may chroot and make mount namespaces.
requireChroot() {
    [[ $(id -u) -eq 0 ]] || skip "chroot needs root; run as root for this check"
    chroot / true 2>/dev/null || skip "chroot is not permitted here"
    requireRootMount
    unshare --mount true 2>/dev/null || skip "mount namespaces are not permitted here"
}

# waitForExit PID [SECONDS]: waits up to SECONDS (10) for the process to end;
# sets exitStatus.
waitForExit() {
    local pid=$1 limit=${2:-10} i
    for ((i = 0; i < limit * 10; i++)); do
        if ! isRunning "$pid"; then
            exitStatus=0
            wait "$pid" || exitStatus=$?
            return 0
        fi
        sleep 0.1
    done
    fail "process $pid still runs after $limit s"
}

# httpGet PORT TARGET: one GET over a fresh connection to 127.0.0.1:PORT; sets
# replyStatus (the status code) and replyBody. Each read waits at most 5 s.
httpGet() {
    local port=$1 target=$2 fd line length=
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$target" "$port" >&"$fd"
    IFS= read -r -t 5 line <&"$fd" || fail "GET $target: no status line within 5 s"
    line=${line%$'\r'}
    [[ $line =~ ^HTTP/1\.1\ ([0-9]{3})\  ]] || fail "GET $target: bad status line '$line'"
    replyStatus=${BASH_REMATCH[1]}
    while IFS= read -r -t 5 line <&"$fd"; do
        line=${line%$'\r'}
        [[ -z $line ]] && break
        if [[ ${line,,} =~ ^content-length:[[:space:]]*([0-9]+) ]]; then
            length=${BASH_REMATCH[1]}
        fi
    done
    [[ -n $length ]] || fail "GET $target: reply has no Content-Length"
    replyBody=
    if ((length > 0)); then
        IFS= read -r -t 5 -N "$length" replyBody <&"$fd" ||
            fail "GET $target: body shorter than $length bytes"
    fi
    exec {fd}>&-
}

# checkClock PORT: GET /clock answers 200 with the Unix time divided by 10 in
# six decimals, within a minute of this machine's clock.
checkClock() {
    local port=$1
    httpGet "$port" /clock
    [[ $replyStatus == 200 ]] || fail "GET /clock: status $replyStatus, want 200"
    [[ $replyBody =~ ^-?[0-9]+\.[0-9]{6}$ ]] || fail "GET /clock: body '$replyBody' is not a time"
    awk -v body="$replyBody" -v now="$(date +%s)" \
        'BEGIN { d = body * 10 - now; exit !(d > -60 && d < 60) }' ||
        fail "GET /clock: body '$replyBody' is far from the time now ($(date +%s) s)"
}

# debianBase CACHE_DIR SUITE [PACKAGE...]: prints the path of a tarball of a
# minimal Debian root of SUITE (debootstrap's minbase, from the mirror this
# machine's apt uses), with PACKAGEs added, made once and kept in CACHE_DIR for
# later runs. Checks that run at the same time wait for each other's making of it.
debianBase() {
    local cache=$1 suite=$2 tarball lock mirror name include=()
    shift 2
    name=debian-$suite-minbase
    if (($# > 0)); then
        name+=-$(IFS=-; echo "$*")
        include=("--include=$(IFS=,; echo "$*")")
    fi
    tarball=$cache/$name.tar
    command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/deps installs it)"
    [[ $(id -u) -eq 0 ]] || skip "debootstrap needs root; run as root for this check"
    mkdir -p "$cache"
    exec {lock}>"$cache/debian.lock"
    flock "$lock"
    if [[ ! -f $tarball ]]; then
        mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(IDENTIFIER)' |
            awk -v suite="$suite" '$2 == suite && $3 == "Packages" { print $1; exit }')
        [[ -n $mirror ]] || fail "this machine's apt has no source for $suite"
        if ! debootstrap --variant=minbase "${include[@]}" "$suite" "$workDir/bootstrap" "$mirror" \
            >"$workDir/debootstrap.log" 2>&1; then
            tail -n 20 "$workDir/debootstrap.log" >&2
            fail "debootstrap of $suite from $mirror failed"
        fi
        tar --numeric-owner -C "$workDir/bootstrap" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
        rm -rf "$workDir/bootstrap"
    fi
    exec {lock}>&-
    echo "$tarball"
}

# buildPackage CPACK BUILD_DIR: makes the one .deb of BUILD_DIR's configuration in
# the work directory and sets deb to its path. Outside the build directory, so
# that checks of other builds running at the same time never share CPack's
# staging tree.
buildPackage() {
    local debs
    if ! "$1" -G DEB -B "$workDir/cpack" --config "$2/CPackConfig.cmake" \
        >"$workDir/cpack.log" 2>&1; then
        cat "$workDir/cpack.log"
        fail "cpack -G DEB failed"
    fi
    debs=("$workDir"/cpack/*.deb)
    ((${#debs[@]} == 1)) || fail "cpack made ${#debs[@]} packages, want 1"
    deb=${debs[0]}
}
