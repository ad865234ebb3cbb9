#!/usr/bin/env bash
# SIGTERM and SIGINT end the server at once, also as PID 1 of its PID
# namespace (a container's entrypoint), where the kernel drops any signal that
# has no handler: there it exits with 128 plus the signal's number, the status
# a shell reports. Anywhere else it installs no handler, so the signal's own
# default action ends it. SIGQUIT stops it gracefully in either place, with
# exit status 0.
#
# Usage: pid1_test.sh BACKEND_BINARY
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $# -eq 1 ]] || fail "usage: $0 BACKEND_BINARY"
binary=$1

[[ $(id -u) -eq 0 ]] || skip "PID namespaces need root; run as root for this check"
# --mount-proc makes a mount namespace, which needs / to be a mount point.
requireRootMount
unshare --pid --fork --mount-proc true 2>/dev/null || skip "PID namespaces are not permitted here"

# caught PID SIGNAL: true when the process has a handler for SIGNAL (SigCgt is
# a mask in hex, bit N-1 for signal N).
caught() {
    local mask
    mask=$(awk '$1 == "SigCgt:" { print $2 }' "/proc/$1/status")
    (((16#$mask >> ($(kill -l "$2") - 1)) & 1))
}

# The server unshare started; its namespace's PID of it must be 1.
childOf() {
    local i child
    for ((i = 0; i < 100; i++)); do
        child=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
        if [[ -n $child ]]; then
            echo "${child%% *}"
            return 0
        fi
        sleep 0.1
    done
    fail "unshare started no process within 10 s"
}

# name | signal | run in a PID namespace of its own | exit status wanted
cases=(
    "PID 1, SIGTERM|TERM|yes|143"
    "PID 1, SIGINT|INT|yes|130"
    "not PID 1, SIGTERM|TERM|no|143"
    "not PID 1, SIGINT|INT|no|130"
    "PID 1, SIGQUIT|QUIT|yes|0"
    "not PID 1, SIGQUIT|QUIT|no|0"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name signal pid1 want <<<"$entry"
    log=${name//[ ,]/-}
    if [[ $pid1 == yes ]]; then
        # --kill-child: the server goes with unshare if the check gives up.
        startServer "$log" env BACKEND_PORT=0 unshare --pid --fork --mount-proc --kill-child "$binary"
        waited=$serverPid
        pid=$(childOf "$waited")
        startedPids+=("$pid")
        nspid=$(awk '$1 == "NSpid:" { print $NF }' "/proc/$pid/status")
        [[ $nspid == 1 ]] || fail "$name: the server is PID $nspid of its namespace, want 1"
    else
        # A shell starts background jobs with SIGINT ignored; a server started
        # by hand or by a supervisor has it at its default.
        startServer "$log" env --default-signal=INT BACKEND_PORT=0 "$binary"
        waited=$serverPid
        pid=$serverPid
    fi
    waitForLine "$log" "$pid" "Starting backend server in port 0"
    # Listening means serving has begun, with whatever handler it installs.
    listenPort "$log" "$pid"
    checkClock "$listeningPort"
    for sig in TERM INT; do
        if [[ $pid1 == yes ]] && ! caught "$pid" "$sig"; then
            fail "$name: as PID 1 the server has no handler for SIG$sig, which the kernel then drops"
        elif [[ $pid1 == no ]] && caught "$pid" "$sig"; then
            fail "$name: the server installed a handler for SIG$sig outside PID 1"
        fi
    done
    kill -s "$signal" "$pid"
    # No fallback to SIGKILL here: a server that ignores the signal runs on,
    # and the wait's deadline fails the check.
    waitForExit "$waited"
    ((exitStatus == want)) || { describeServer "$log"; fail "$name: exit status $exitStatus, want $want"; }
    [[ $(wc -l <"$workDir/$log.out") == 1 && ! -s $workDir/$log.err ]] ||
        { describeServer "$log"; fail "$name: the server printed more than its start-up line"; }
    echo "ok: $name ends the server with status $exitStatus"
done
