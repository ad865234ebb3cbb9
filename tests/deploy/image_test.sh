#!/usr/bin/env bash
# The container image holds nothing but what deploy/runtime-root.sh gathers.
# Without a container engine, this proves the same premise with a chroot: the
# binary starts from that root alone, as the image's user, answers /clock, and
# resolves a service-name port from the root's own services file.
#
# Usage: image_test.sh BACKEND_BINARY
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $# -eq 1 ]] || fail "usage: $0 BACKEND_BINARY"
binary=$1
repo=$(cd "$here/../.." && pwd)
dockerfile=$repo/deploy/Dockerfile

requireChroot

# Kubernetes can only check runAsNonRoot against a numeric user.
userLine=$(grep -E '^USER ' "$dockerfile" | tail -n 1) || fail "Dockerfile has no USER"
[[ $userLine =~ ^USER\ ([0-9]+):([0-9]+)$ ]] || fail "Dockerfile's '$userLine' is not a numeric uid:gid"
uid=${BASH_REMATCH[1]}
gid=${BASH_REMATCH[2]}
((uid != 0)) || fail "the image runs as root"

root=$workDir/root
"$repo/deploy/runtime-root.sh" "$binary" "$root" >"$workDir/files.txt"
echo "runtime root holds:"
sed 's/^/  /' "$workDir/files.txt"

# The name exists only in the root's services file, so a server that answers
# on its port looked it up inside the root.
serviceName=backendtest
if grep -qE "^${serviceName}[[:space:]]" /etc/services; then
    fail "$serviceName is already in this machine's /etc/services; the check would prove nothing"
fi
namedPort=$(freePort)
printf '%s %s/tcp\n' "$serviceName" "$namedPort" >>"$root/etc/services"
numericPort=$(freePort)
[[ $numericPort != "$namedPort" ]] || numericPort=$(freePort)

runInRoot() {
    startChrooted "$1" "$root" "$uid:$gid" "$2" /usr/local/bin/backend
}

# name | BACKEND_PORT | port it must answer on
cases=(
    "numeric|$numericPort|$numericPort"
    "service name|$serviceName|$namedPort"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name portText port <<<"$entry"
    log=${name// /-}
    runInRoot "$log" "$portText"
    pid=$serverPid
    waitForLine "$log" "$pid" "Starting backend server in port $portText"
    waitForListen "$log" "$pid" "$port"
    checkClock "$port"
    stopProcess "$pid"
    echo "ok: $name (BACKEND_PORT=$portText) answers /clock on $port from the root"
done

# A name the root cannot resolve fails the start with the documented line and
# exit status 0, which is why the unit restarts on any exit.
runInRoot unknown-name backendmissing
pid=$serverPid
waitForExit "$pid"
if ((exitStatus != 0)); then
    describeServer unknown-name
    fail "unresolvable port: exit status $exitStatus, want 0"
fi
first=$(head -n 1 "$workDir/unknown-name.out")
second=$(sed -n 2p "$workDir/unknown-name.out")
[[ $first == "Starting backend server in port backendmissing" ]] ||
    fail "unresolvable port: first line '$first'"
[[ $second == "Failed to start server: "?* ]] ||
    fail "unresolvable port: second line '$second', want 'Failed to start server: <reason>'"
echo "ok: an unresolvable name ends with '$second' and status 0"
