#!/usr/bin/env bash
# The sandbox in deploy/backend.service fits what the server really does.
# systemd kills a process on a system call outside SystemCallFilter, refuses
# sockets outside RestrictAddressFamilies, and hides files (ProtectSystem,
# ProcSubset, PrivateDevices): a mistake there shows only in production. So
# this traces the server through start-up and a few requests, as the unit
# starts it, and checks every system call, socket and file it touched against
# the unit.
#
# Usage: sandbox_test.sh BACKEND_BINARY
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $# -eq 1 ]] || fail "usage: $0 BACKEND_BINARY"
binary=$1
unit=$here/../../deploy/backend.service

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian package systemd)"
strace=$(command -v strace) || skip "strace is not installed (Debian package strace)"
"$strace" -f -qq -o /dev/null true 2>/dev/null || skip "ptrace is not permitted here"

unitValues() {
    sed -n "s/^$1=//p" "$unit"
}

# SystemCallFilter= items, groups expanded through systemd's own tables.
expandFilter() {
    local item line
    for item in "$@"; do
        if [[ $item == @* ]]; then
            while read -r line; do
                [[ -z $line || $line == \#* ]] && continue
                if [[ $line == @* ]]; then
                    expandFilter "$line"
                else
                    echo "$line"
                fi
            done < <(systemd-analyze syscall-filter --no-pager "$item" | tail -n +2)
        else
            echo "$item"
        fi
    done
}

declare -A allowed=() denied=()
filterLines=0
while read -r line; do
    filterLines=$((filterLines + 1))
    if [[ $line == ~* ]]; then
        read -ra items <<<"${line#\~}"
        while read -r name; do denied[$name]=1; done < <(expandFilter "${items[@]}")
    else
        read -ra items <<<"$line"
        # Later lines amend earlier ones in order: an allow after a deny lets the call back in.
        while read -r name; do
            allowed[$name]=1
            unset "denied[$name]"
        done < <(expandFilter "${items[@]}")
    fi
done < <(unitValues SystemCallFilter)
((filterLines > 0 && ${#allowed[@]} > 0)) || fail "the unit has no SystemCallFilter allow list"
read -ra families <<<"$(unitValues RestrictAddressFamilies)"
((${#families[@]} > 0)) || fail "the unit has no RestrictAddressFamilies"

# The unit's environment: a numeric port, so no service lookup.
port=$(freePort)
traceDir=$workDir/trace
mkdir "$traceDir"
# -ff gives each thread its own file, so no call is split across lines.
startServer traced env -i "BACKEND_PORT=$port" "$strace" -ff -qq -o "$traceDir/t" "$binary"
stracePid=$serverPid
# strace forks short-lived children of its own to probe the kernel, so the
# server is the child whose command line is the binary's.
serverChild() {
    local pid argv0 i
    for ((i = 0; i < 100; i++)); do
        for pid in $(cat "/proc/$stracePid/task/$stracePid/children" 2>/dev/null || true); do
            argv0=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1) || true
            if [[ $argv0 == "$binary" ]]; then
                echo "$pid"
                return 0
            fi
        done
        sleep 0.1
    done
    fail "strace started no server within 10 s"
}
backendPid=$(serverChild)
startedPids+=("$backendPid")
waitForLine traced "$backendPid" "Starting backend server in port $port"
waitForListen traced "$backendPid" "$port"
for ((i = 0; i < 3; i++)); do
    checkClock "$port"
done
httpGet "$port" /no-such-path
[[ $replyStatus == 404 ]] || fail "GET /no-such-path: status $replyStatus, want 404"
# Stop the server, not strace: a detached tracee would run on.
stopProcess "$backendPid"
waitForExit "$stracePid"

problems=()
declare -A seen=()
while read -r name; do
    seen[$name]=1
done < <(sed -nE 's/^([a-z0-9_]+)\(.*/\1/p' "$traceDir"/t.*)
((${#seen[@]} > 10)) || fail "the trace holds only ${#seen[@]} distinct system calls; strace output unreadable?"
for name in "${!seen[@]}"; do
    if [[ -z ${allowed[$name]:-} ]]; then
        problems+=("system call $name is outside SystemCallFilter's allow list")
    elif [[ -n ${denied[$name]:-} ]]; then
        problems+=("system call $name is denied by SystemCallFilter")
    fi
done

while read -r family; do
    [[ " ${families[*]} " == *" $family "* ]] ||
        problems+=("socket family $family is outside RestrictAddressFamilies")
done < <(sed -nE 's/^socket(pair)?\((AF_[A-Z0-9]+),.*/\2/p' "$traceDir"/t.* | sort -u)

# Files opened successfully, with the flags they were opened with.
while IFS=$'\t' read -r path flags; do
    if [[ $flags =~ O_WRONLY|O_RDWR|O_CREAT|O_TRUNC ]] && [[ $path != /tmp/* && $path != /var/tmp/* && $path != /dev/null ]]; then
        problems+=("$path is opened for writing; ProtectSystem=strict makes it read-only")
    fi
    case $path in
        /proc/self/* | /proc/thread-self/* | /proc/[0-9]*/*) ;;
        /proc/*) problems+=("$path is hidden by ProcSubset=pid") ;;
        /dev/null | /dev/zero | /dev/full | /dev/random | /dev/urandom | /dev/tty | /dev/shm/*) ;;
        /dev/*) problems+=("$path is not among PrivateDevices' devices") ;;
    esac
done < <(sed -nE 's/^(openat\(AT_FDCWD, |open\()"([^"]*)", ([A-Z_|]+).*\) = [0-9]+$/\2\t\3/p' \
    "$traceDir"/t.* | sort -u)

if ((${#problems[@]} > 0)); then
    printf '  %s\n' "${problems[@]}"
    fail "the unit's sandbox would break the server"
fi
echo "ok: ${#seen[@]} distinct system calls, sockets and files fit the unit's sandbox"
