#!/usr/bin/env bash
# The README's quick start on a fresh Debian root: scripts/start installs only
# the build's packages, builds the server and serves /clock; scripts/deps test
# (the first step of scripts/test) adds the tests' packages. Neither starts a
# daemon or leaves a unit enabled. The root is debootstrap's minbase (made
# once and kept under the build directory, as are the packages downloaded),
# run in PID and mount namespaces of its own, so that whatever it started
# ends with it.
#
# Usage: quickstart_test.sh BUILD_DIR sanitize=SANITIZERS
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $# -eq 2 ]] || fail "usage: $0 BUILD_DIR sanitize=SANITIZERS"
buildDir=$(cd "$1" && pwd)
sanitizers=${2#sanitize=}
repo=$(cd "$here/../.." && pwd)

[[ -z $sanitizers ]] ||
    skip "the quick start is checked once, with the release build; this one is built with -fsanitize=$sanitizers"
command -v git >/dev/null || skip "git is not installed (scripts/deps test installs it)"
requireChroot
unshare --pid --fork --mount-proc true 2>/dev/null || skip "PID namespaces are not permitted here"
cache=$buildDir/deploy-cache
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
tarball=$(debianBase "$cache" "$suite")

root=$workDir/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The authorities this machine trusts, for the npm registry: a fresh root knows none yet.
mkdir -p "$root/etc/ssl"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/machine-ca.crt"
# What a fresh clone holds: the tracked files and those not yet committed, not what is ignored.
mkdir "$root/src"
git -C "$repo" ls-files -z -co --exclude-standard |
    tar -C "$repo" --null -T - -cf - | tar -C "$root/src" -xf -
mkdir -p "$cache/apt-archives/partial"

# inRoot NAME SCRIPT: starts SCRIPT with bash in the root, in /src, as root with a clean
# environment; sets serverPid to unshare's PID.
inRoot() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    startServer "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare --pid --fork --mount \
        --kill-child bash -c '
            mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" &&
            mount --bind "$1" "$0/var/cache/apt/archives" &&
            exec chroot "$0" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
                BACKEND_PORT=0 NODE_EXTRA_CA_CERTS=/etc/ssl/machine-ca.crt \
                bash -c "cd /src && $2"' "$root" "$cache/apt-archives" "$2"
}

# installedPackages: "name size-in-KiB" of every package installed in the root.
installedPackages() {
    dpkg-query --admindir="$root/var/lib/dpkg" -W \
        -f='${db:Status-Abbrev} ${Package} ${Installed-Size}\n' | awk '$1 == "ii" { print $2, $3 }' | sort
}

# Enablement links in the root but those of the init system's own units (a login
# prompt, for one), which installing systemd enables and scripts/deps leaves as they are.
enabledUnits() {
    local link name owner
    find "$root/etc/systemd/system" -mindepth 2 -maxdepth 2 -type l \
        \( -path '*.wants/*' -o -path '*.requires/*' \) 2>/dev/null | sort | while read -r link; do
        name=$(basename "$link")
        case $name in *@*.*) name=${name%%@*}@.${name##*.} ;; esac
        # One of the two paths is never found, so dpkg-query's status says nothing.
        owner=$(chroot "$root" dpkg-query -S "/lib/systemd/system/$name" \
            "/usr/lib/systemd/system/$name" 2>/dev/null || true)
        [[ $owner == systemd:* ]] || echo "${link#"$root"}"
    done
}

# added BEFORE AFTER: "N packages, M MB" that AFTER has beyond BEFORE.
added() {
    comm -13 "$1" "$2" | awk '{ n++; kib += $2 } END { printf "%d packages, %d MB", n, kib / 1024 }'
}

installedPackages >"$workDir/base.txt"
enabledUnits >"$workDir/base-units.txt"

# The quick start's first command, until the server it starts answers.
inRoot start scripts/start
startPid=$serverPid
serverExe=$root/src/build/backend
backendPid=
for ((i = 0; i < 9000; i++)); do
    for exe in /proc/[0-9]*/exe; do
        if [[ $(readlink "$exe" 2>/dev/null) == "$serverExe" ]]; then
            backendPid=${exe#/proc/}
            backendPid=${backendPid%/exe}
            break 2
        fi
    done
    if ! isRunning "$startPid"; then
        tail -n 30 "$workDir/start.out" "$workDir/start.err"
        fail "scripts/start ended without starting the server"
    fi
    sleep 0.1
done
[[ -n $backendPid ]] || fail "scripts/start started no server within 15 minutes"
grep -qx "Starting backend server in port 0" "$workDir/start.out" ||
    { tail -n 30 "$workDir/start.out"; fail "no start-up line from scripts/start"; }
listenPort start "$backendPid"
checkClock "$listeningPort"
kill -TERM "$backendPid"
waitForExit "$startPid"
installedPackages >"$workDir/start.txt"
echo "ok: scripts/start on a fresh root serves /clock; it installed $(added "$workDir/base.txt" "$workDir/start.txt")"

# Only the build's list: no package that only the tests name.
mapfile -t buildList < <("$repo/scripts/deps" --print build)
mapfile -t testList < <("$repo/scripts/deps" --print test)
for package in "${testList[@]}"; do
    [[ " ${buildList[*]} " == *" $package "* ]] && continue
    if grep -q "^$package " "$workDir/start.txt"; then
        fail "scripts/start installed $package, which only the tests need"
    fi
done
echo "ok: none of the $((${#testList[@]} - ${#buildList[@]})) packages only the tests name came with it"

# The tests' list on top, then every process still in the root's PID namespace
# but its first shell: a daemon started by an install would be one.
# shellcheck disable=SC2016 # expanded in the root
inRoot test 'scripts/deps test && for p in /proc/[0-9]*; do
    [ "$p" = /proc/1 ] || { read -r name <"$p/comm" && echo "left running: $name"; } || true; done'
waitForExit "$serverPid" 1500
if ((exitStatus != 0)); then
    tail -n 30 "$workDir/test.out" "$workDir/test.err"
    fail "scripts/deps test failed in the fresh root (status $exitStatus)"
fi
installedPackages >"$workDir/test.txt"
echo "ok: scripts/deps test installed $(added "$workDir/start.txt" "$workDir/test.txt") more" \
    "($(added "$workDir/base.txt" "$workDir/test.txt") in all)"
if grep '^left running:' "$workDir/test.out"; then
    fail "the tests' packages left daemons running"
fi
[[ ! -e $root/usr/sbin/policy-rc.d ]] || fail "scripts/deps left /usr/sbin/policy-rc.d behind"
enabledUnits >"$workDir/test-units.txt"
if ! diff "$workDir/base-units.txt" "$workDir/test-units.txt"; then
    fail "units enabled by the installs are left enabled (> above)"
fi
grep -q '^nginx-light ' "$workDir/test.txt" || fail "nginx-light is not among the tests' packages"
echo "ok: no daemon running and no unit enabled, nginx.service included"
