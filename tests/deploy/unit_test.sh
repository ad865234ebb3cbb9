#!/usr/bin/env bash
# deploy/backend.service starts the binary where the documented install puts
# it, and with deploy/backend.socket passes systemd's own checks without a
# single warning; the service keeps its hardening in systemd's "OK" exposure
# band. (tests/deploy/systemd_test.sh runs the pair under a real systemd.)
#
# Usage: unit_test.sh BACKEND_BINARY BUILD_DIR CMAKE_COMMAND
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $# -eq 3 ]] || fail "usage: $0 BACKEND_BINARY BUILD_DIR CMAKE_COMMAND"
binary=$1
buildDir=$2
cmake=$3
unit=$here/../../deploy/backend.service
socket=$here/../../deploy/backend.socket

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian package systemd)"

execStart=$(sed -n 's/^ExecStart=//p' "$unit")
[[ -n $execStart && $execStart != *$'\n'* ]] || fail "the unit needs exactly one ExecStart"
execPath=${execStart%% *}

# The install the README documents must put the binary at ExecStart's path.
# It rewrites the build directory's install_manifest.txt, which a user's undo
# of a real install reads, so the check keeps the user's and puts it back.
manifest=$buildDir/install_manifest.txt
if [[ -f $manifest ]]; then
    cp -p "$manifest" "$workDir/user-manifest.txt"
    trap 'cp -p "$workDir/user-manifest.txt" "$manifest"; cleanup' EXIT
else
    trap 'rm -f "$manifest"; cleanup' EXIT
fi
stage=$workDir/stage
DESTDIR=$stage "$cmake" --install "$buildDir" --prefix /usr/local >"$workDir/install.log" ||
    { cat "$workDir/install.log"; fail "cmake --install failed"; }
[[ -x $stage$execPath ]] ||
    fail "cmake --install --prefix /usr/local puts nothing executable at ExecStart's $execPath"
cmp -s "$stage$execPath" "$binary" || fail "$execPath from the install is not the built binary"
echo "ok: cmake --install --prefix /usr/local puts the binary at $execPath"

# The same install puts this very unit where systemd looks for local units,
# and the environment file where its EnvironmentFile= says.
cmp -s "$stage/usr/local/lib/systemd/system/backend.service" "$unit" ||
    fail "cmake --install --prefix /usr/local installs a unit other than deploy/backend.service"
environmentFile=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
[[ -n $environmentFile && $environmentFile != *$'\n'* ]] ||
    fail "the unit needs exactly one optional EnvironmentFile"
[[ -f $stage$environmentFile ]] ||
    fail "cmake --install --prefix /usr/local installs no environment file at $environmentFile"
cmp -s "$stage/usr/local/lib/systemd/system/backend.socket" "$socket" ||
    fail "cmake --install --prefix /usr/local installs no backend.socket, or another one"
echo "ok: it installs the unit and its socket as they are and the environment file at $environmentFile"

# verify wants the command to exist, so the copy runs the staged one, and
# Documentation='s manual page to be found, so it looks among the staged
# pages; its exit status ignores unknown keys and bad values, hence any
# output is a failure.
mkdir "$workDir/units"
copy=$workDir/units/backend.service
sed "s#^ExecStart=$execPath#ExecStart=$stage$execPath#" "$unit" >"$copy"
cp "$socket" "$workDir/units/backend.socket"
if ! output=$(MANPATH=$stage/usr/local/share/man systemd-analyze verify "$copy" \
    "$workDir/units/backend.socket" 2>&1) ||
    [[ -n $output ]]; then
    echo "$output"
    fail "systemd-analyze verify reports problems"
fi
echo "ok: systemd-analyze verify is silent"

# 2.0 in systemd's tenths; the unit scores about 1.0 today.
threshold=20
if ! output=$(systemd-analyze security --offline=yes --threshold="$threshold" "$copy" 2>&1); then
    grep -E '✗|Overall' <<<"$output" || echo "$output"
    fail "exposure above $((threshold / 10)).$((threshold % 10))"
fi
grep -E 'Overall' <<<"$output"

# The documented undo of that install (deploy/README.md), xargs rm on the
# manifest, removes every file it put, so that the package's units are not
# overridden by these. The manifest names the files without DESTDIR, so here
# each gets the stage in front: nothing outside it is touched.
sed "s#^#$stage#" "$manifest" | xargs rm --
left=$(find "$stage" -not -type d)
[[ -z $left ]] || fail "xargs rm < install_manifest.txt left files: $left"
echo "ok: xargs rm < install_manifest.txt removes all $(grep -c . "$manifest") files it installed"
