# shellcheck shell=bash disable=SC2034 # the globals set here are read by the checks
# Running an image in a real container (sourced after lib.sh): podman with
# runc, on the host's network, within the limits this machine lets a
# container keep, with configuration and storage of the check's own so that
# nothing of this machine's podman set-up is read or touched.

podman=()
# usePodman STORAGE_DIR: sets podman to a command line whose images live in
# STORAGE_DIR (overlay where this machine mounts it there, vfs otherwise), or
# skips where podman cannot run a container here.
podmanStorage=
usePodman() {
    local storage=$1 driver
    requireRootMount
    command -v podman >/dev/null || skip "podman is not installed (scripts/deps installs it)"
    command -v runc >/dev/null || skip "runc is not installed (scripts/deps installs it)"
    [[ $(id -u) -eq 0 ]] || skip "these containers need root; run as root for this check"
    podmanStorage=$(cd "$(dirname "$storage")" && pwd)/$(basename "$storage")
    mkdir -p "$storage" "$workDir/podman-run" "$workDir/podman-tmp"
    # Files of the check's own: the command line's options and podman's defaults.
    : >"$workDir/containers.conf"
    export CONTAINERS_CONF=$workDir/containers.conf CONTAINERS_STORAGE_CONF=$workDir/storage.conf
    export TMPDIR=$workDir/podman-tmp
    for driver in overlay vfs; do
        printf '[storage]\ndriver = "%s"\ngraphroot = "%s"\nrunroot = "%s"\n' "$driver" \
            "$storage/$driver" "$workDir/podman-run/$driver" >"$CONTAINERS_STORAGE_CONF"
        podman=(podman --runtime runc --cgroup-manager cgroupfs --events-backend none)
        forgetRunDirectory
        "${podman[@]}" info >"$workDir/podman-info.txt" 2>&1 && return 0
    done
    cat "$workDir/podman-info.txt"
    skip "podman cannot set up its storage here (neither overlay nor vfs)"
}

# forgetRunDirectory: podman keeps a record of containers beside the images,
# which remembers the run directory (in this run's temp dir) it was made with
# and wins over the configuration: kept in a cache, it would send later runs'
# state to a temp dir long removed. It holds no image and, once the run's
# containers are removed, nothing else, so each run starts and ends without it.
forgetRunDirectory() {
    [[ -z $podmanStorage ]] || rm -f "$podmanStorage"/*/libpod/bolt_state.db
}

# The way containers run on these machines: runc, the host's network, and the
# limits a container may not raise here.
containerOptions=(--network host --ulimit nofile=4096:4096 --ulimit nproc=1024:1024)
startedContainers=()
containerPid=0

stopContainers() {
    local name
    for name in "${startedContainers[@]}"; do
        "${podman[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
    done
    startedContainers=()
    awaitPodmanHelpers
}

# awaitPodmanHelpers: waits up to 10 s for the processes podman left working
# on this check's containers (conmon, and the cleanup it runs when a container
# ends) to end: they name this check's run directory, and one that ran after
# the temp dir was removed would make that directory anew.
awaitPodmanHelpers() {
    local i
    for ((i = 0; i < 100; i++)); do
        # The list of processes is made before grep starts, so grep's own
        # command line, which names the directory too, is not in it.
        grep -qlzF "$workDir/podman-run" /proc/[0-9]*/cmdline 2>/dev/null || return 0
        sleep 0.1
    done
}

# The mounts at or below DIR in this mount namespace, deepest first.
mountsUnder() {
    awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo |
        sort -r
}

# releaseMounts: unmounts what podman left mounted in this check's storage and
# temp dir (a run that failed half-way leaves the container's overlay, and the
# overlay driver keeps its home mounted), so that nothing stays in this
# machine's mount table. Only mounts under those two dirs are touched.
releaseMounts() {
    local dir mount
    for dir in $podmanStorage "$workDir"; do
        [[ -n $dir ]] || continue
        while read -r mount; do
            umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
        done < <(mountsUnder "$dir")
    done
}
trap 'stopContainers; releaseMounts; forgetRunDirectory; cleanup' EXIT

# startContainer NAME IMAGE OPTIONS...: runs IMAGE detached with the port
# chosen by the system; sets containerPid, the server's PID on this machine.
startContainer() {
    local name=$1 image=$2 i state
    shift 2
    startedContainers+=("$name")
    : >"$workDir/$name.out"
    : >"$workDir/$name.err"
    if ! "${podman[@]}" run -d --name "$name" "${containerOptions[@]}" -e BACKEND_PORT=0 "$@" \
        "$image" >"$workDir/$name.run" 2>&1; then
        cat "$workDir/$name.run"
        if grep -qiE 'permission denied|operation not permitted|cgroup' "$workDir/$name.run"; then
            skip "no container can run here: podman run failed (above)"
        fi
        fail "$name: podman run failed"
    fi
    for ((i = 0; i < 100; i++)); do
        state=$("${podman[@]}" inspect -f '{{.State.Status}} {{.State.Pid}}' "$name")
        if [[ $state == running\ * && ${state#running } -gt 0 ]]; then
            containerPid=${state#running }
            return 0
        fi
        [[ $state == running* || $state == created* || $state == configured* ]] || break
        sleep 0.1
    done
    "${podman[@]}" logs "$name" || true
    fail "$name: the container is '$state', not running"
}

# eventLoop PID: "io_uring" or "epoll", from the kinds of the process's descriptors.
eventLoop() {
    local links
    links=$(find "/proc/$1/fd" -type l -exec readlink {} + 2>/dev/null)
    if grep -q 'anon_inode:\[io_uring\]' <<<"$links"; then
        echo io_uring
    elif grep -q 'anon_inode:\[eventpoll\]' <<<"$links"; then
        echo epoll
    else
        echo none
    fi
}

threadCount() {
    find "/proc/$1/task" -mindepth 1 -maxdepth 1 | wc -l
}

# checkImage IMAGE BINARY: the image as deployments run it, against BINARY
# run on this machine for the replies it must match.
checkImage() {
    local image=$1 binary=$2 uid want got
    want=$("${podman[@]}" image inspect -f '{{.Config.User}}' "$image")
    uid=${want%%:*}

    # The host binary's replies, to compare with the container's, and the loop
    # it picks when nothing refuses io_uring.
    startServer host env BACKEND_PORT=0 "$binary"
    local hostPid=$serverPid
    waitForLine host "$hostPid" "Starting backend server in port 0"
    listenPort host "$hostPid"
    python3 "$here/exchange.py" "$listeningPort" >"$workDir/host.replies"
    local hostLoop
    hostLoop=$(eventLoop "$hostPid")
    stopProcess "$hostPid"

    # As a hardened deployment runs it: read-only, no capability, its own user,
    # the runtime's default seccomp profile.
    startContainer hardened "$image" --read-only --cap-drop all
    local pid=$containerPid
    listenPort hardened "$pid"
    checkClock "$listeningPort"
    read -r _ got _ < <(grep '^Uid:' "/proc/$pid/status")
    [[ $got == "$uid" ]] || fail "the server runs as uid $got, want the image's $uid"
    got=$(awk '$1 == "CapEff:" { print $2 }' "/proc/$pid/status")
    [[ $got =~ ^0+$ ]] || fail "the server has capabilities $got, want none"
    got=$(awk '$1 == "NSpid:" { print $NF }' "/proc/$pid/status")
    [[ $got == 1 ]] || fail "the server is PID $got of the container, want 1"
    got=$(eventLoop "$pid")
    [[ $got == epoll ]] ||
        fail "under the default seccomp profile the server runs $got, want epoll (io_uring refused)"
    python3 "$here/exchange.py" "$listeningPort" >"$workDir/container.replies"
    if ! diff "$workDir/host.replies" "$workDir/container.replies" >"$workDir/replies.diff"; then
        cat "$workDir/replies.diff"
        fail "the container's replies differ from the host binary's (< host on $hostLoop, > container)"
    fi
    local workers=$(($(threadCount "$pid") - 1))
    echo "ok: read-only, no capabilities, uid $uid, PID 1, $workers workers on epoll;" \
        "replies identical to the host binary's on $hostLoop"

    # podman stop sends the image's stop signal, SIGQUIT, and kills after 10 s
    # (exit code 137). The server drains: a kept-alive connection that sits idle
    # is closed cleanly, and it ends with status 0, a clean stop.
    startServer idle-client python3 "$here/idle_client.py" "$listeningPort"
    local clientPid=$serverPid
    waitForLine idle-client "$clientPid" "idle"
    "${podman[@]}" stop hardened >/dev/null
    got=$("${podman[@]}" inspect -f '{{.State.ExitCode}}' hardened)
    [[ $got == 0 ]] || fail "podman stop: exit code $got, want 0 (the drain ending cleanly)"
    waitForExit "$clientPid" 20
    [[ $(sed -n 2p "$workDir/idle-client.out") == closed ]] ||
        { describeServer idle-client; fail "podman stop: the idle connection was not closed cleanly"; }
    if [[ -n $("${podman[@]}" logs hardened 2>&1 | sed 1d) ]]; then
        "${podman[@]}" logs hardened
        fail "the server printed more than its start-up line"
    fi
    echo "ok: podman stop drains: the idle connection closed cleanly, exit code 0, no message"

    # One worker under a quota of one CPU, on any machine.
    startContainer quota "$image" --cpus 1
    pid=$containerPid
    listenPort quota "$pid"
    checkClock "$listeningPort"
    got=$(($(threadCount "$pid") - 1))
    ((got == 1)) || fail "under --cpus 1 the server runs $got workers, want 1"
    echo "ok: under --cpus 1 it runs one worker (without a quota: $workers)"
    # SIGTERM still ends it at once as PID 1, as a shell reports a process it killed.
    "${podman[@]}" kill -s TERM quota >/dev/null
    timeout 15 "${podman[@]}" wait quota >/dev/null || fail "SIGTERM did not end the container within 15 s"
    got=$("${podman[@]}" inspect -f '{{.State.ExitCode}}' quota)
    [[ $got == 143 ]] || fail "SIGTERM: exit code $got, want 143"
    "${podman[@]}" rm -f -t 0 quota >/dev/null
    echo "ok: SIGTERM ends it with exit code 143"

    # Where seccomp allows it, the same image picks io_uring as the host binary
    # does: the profile is what made it epoll above.
    if [[ $hostLoop == io_uring ]]; then
        startContainer unconfined "$image" --security-opt seccomp=unconfined
        pid=$containerPid
        listenPort unconfined "$pid"
        got=$(eventLoop "$pid")
        [[ $got == io_uring ]] || fail "without seccomp the server runs $got, want io_uring as on the host"
        "${podman[@]}" rm -f -t 0 unconfined >/dev/null
        echo "ok: without the seccomp profile it runs io_uring, as on this machine"
    fi
}
