#!/usr/bin/env bash
# In a chroot into a plain directory, / is not a mount point, and the checks
# that need mount namespaces or containers cannot run: unshare --mount and
# podman's runc fail with EINVAL on it ("remount /: invalid argument"). They
# must skip and say so, not blame permissions, and never start podman there
# (a failed run leaves overlay mounts behind). With the same directory made a
# mount point (bound onto itself), the same checks get past that point.
#
# Usage: chroot_test.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $(id -u) -eq 0 ]] || skip "chroot needs root; run as root for this check"
requireRootMount
unshare --mount true 2>/dev/null || skip "mount namespaces are not permitted here"

# A root of the few programs the checks' preambles run, with their libraries.
root=$workDir/root
programs=(bash env awk mktemp id chroot unshare rm mkdir dirname basename cat sort true)
for program in "${programs[@]}"; do
    path=$(type -P "$program") || fail "$program is not installed"
    path=$(readlink -f "$path")
    install -D -m 0755 "$path" "$root/usr/bin/$program"
    while read -r library; do
        [[ -e $root$library ]] || install -D -m 0755 "$(readlink -f "$library")" "$root$library"
    done < <(ldd "$path" | sed -nE 's#^[[:space:]]*(.*=>[[:space:]]*)?(/[^[:space:]]+)[[:space:]]+\(0x[0-9a-f]+\)$#\2#p')
done
for dir in bin lib lib64; do
    [[ -e $root/$dir ]] || ln -s "usr/$dir" "$root/$dir"
done
mkdir -p "$root/proc" "$root/tmp" "$root/checks" "$root/dev"
mknod -m 0666 "$root/dev/null" c 1 3
ln -s /proc/self/fd "$root/dev/fd"
cp "$here/lib.sh" "$here/container.sh" "$root/checks/"

# runInRoot BIND CALL: runs CALL after sourcing the checks' helpers, chrooted
# into the root, in a mount namespace of its own with /proc mounted; with
# BIND=yes the root is first bound onto itself, making it a mount point.
# Prints the output and exit status.
runInRoot() {
    local bind=$1 call=$2
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount bash -c '
        root=$1 bind=$2 call=$3
        if [[ $bind == yes ]]; then mount --bind "$root" "$root"; fi
        mount -t proc proc "$root/proc"
        chroot "$root" /usr/bin/env -i PATH=/usr/bin bash -c "
            source /checks/lib.sh && source /checks/container.sh && $call && echo passed" 2>&1
        echo "status $?"' _ "$root" "$bind" "$call"
}

# name | helper the checks call first
cases=(
    "mount namespaces (package, image, quickstart)|requireChroot"
    "containers (oci, dockerfile, systemd)|usePodman /tmp/storage"
    "PID namespaces (pid1)|requireRootMount"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name call <<<"$entry"
    output=$(runInRoot no "$call")
    if [[ $output != *"status $skipCode"* || $output != *"/ is not a mount point"* ]]; then
        echo "$output"
        fail "$name: in a chroot whose root is no mount point, '$call' does not skip naming the cause"
    fi
    echo "ok: $name: skips, saying / is not a mount point"
    output=$(runInRoot yes "$call")
    if [[ $output == *"/ is not a mount point"* ]]; then
        echo "$output"
        fail "$name: '$call' blames the root when it is a mount point"
    fi
done
echo "ok: with the root bound onto itself none of them blames it"
