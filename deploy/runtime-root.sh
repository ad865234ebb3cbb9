#!/usr/bin/env bash
# Gathers everything the backend needs at run time into an otherwise empty
# directory: the binary, the shared libraries and loader it links against, and
# what service-name ports need to resolve. The image's runtime stage is exactly
# this directory, and the deploy tests chroot into the same thing, so this file
# is the one list of what the image holds.
#
# Usage: runtime-root.sh BINARY ROOT   (ROOT must not exist yet or be empty)
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 BINARY ROOT" >&2
    exit 2
fi
binary=$1
root=$2

if [[ ! -x $binary ]]; then
    echo "runtime-root: $binary is not an executable file" >&2
    exit 1
fi
mkdir -p "$root"
if [[ -n $(ls -A "$root") ]]; then
    echo "runtime-root: $root is not empty" >&2
    exit 1
fi

# Copies the file a path resolves to, under the path itself: the loader and the
# libraries are looked up by these names, not by their versioned targets.
copyResolved() {
    local path=$1 mode=$2
    install -D -m "$mode" "$(readlink -f "$path")" "$root$path"
    echo "$path"
}

install -D -m 0755 "$binary" "$root/usr/local/bin/backend"
echo /usr/local/bin/backend

# ldd prints "name => /path (addr)" for libraries and "/path (addr)" for the
# loader; the vDSO has no path and lives in the kernel.
lddOutput=$(ldd "$binary" 2>&1) || {
    if grep -q 'not a dynamic executable' <<<"$lddOutput"; then
        lddOutput=
    else
        echo "runtime-root: ldd failed: $lddOutput" >&2
        exit 1
    fi
}
if grep -q 'not found' <<<"$lddOutput"; then
    echo "runtime-root: unresolved libraries:" >&2
    grep 'not found' <<<"$lddOutput" >&2
    exit 1
fi
while read -r path; do
    copyResolved "$path" 0755
done < <(sed -nE 's#^[[:space:]]*(.*=>[[:space:]]*)?(/[^[:space:]]+)[[:space:]]+\(0x[0-9a-f]+\)$#\2#p' \
    <<<"$lddOutput")

# BACKEND_PORT may name a service; glibc resolves it through nsswitch.conf. The
# host's nsswitch.conf may name modules (db, systemd) that are not in this root,
# so the root gets one that asks the services file alone.
copyResolved /etc/services 0644
printf 'services: files\n' >"$root/etc/nsswitch.conf"
chmod 0644 "$root/etc/nsswitch.conf"
echo /etc/nsswitch.conf
