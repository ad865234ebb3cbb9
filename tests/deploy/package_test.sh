#!/usr/bin/env bash
# The Debian package: built by CPack from this build, clean for lintian,
# installed with dpkg into a fresh root that holds nothing but the packages its
# Depends line names (copied from this machine's own installed packages), where
# the unit is enabled, passes systemd's checks, and the installed binary serves
# /clock from that root alone; then removed, leaving only the configuration
# Debian keeps, and purged, leaving nothing.
#
# Usage: package_test.sh BUILD_DIR CPACK_COMMAND VERSION sanitize=SANITIZERS
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $# -eq 4 ]] || fail "usage: $0 BUILD_DIR CPACK_COMMAND VERSION sanitize=SANITIZERS"
buildDir=$1
cpack=$2
version=$3
sanitizers=${4#sanitize=}
repo=$(cd "$here/../.." && pwd)

[[ -z $sanitizers ]] ||
    skip "packages are made from the release build; this one is built with -fsanitize=$sanitizers"
for tool in dpkg dpkg-deb dpkg-shlibdeps lintian systemd-analyze groff hardening-check; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed (scripts/deps test installs dpkg-dev, lintian, systemd, groff, devscripts)"
done
requireChroot

buildPackage "$cpack" "$buildDir"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == backend ]] || fail "package name '$(field Package)', want backend"
[[ $(field Version) == "$version" ]] || fail "package version '$(field Version)', want $version"
[[ $(field Architecture) == $(dpkg --print-architecture) ]] ||
    fail "architecture '$(field Architecture)', want $(dpkg --print-architecture)"
# The Debian changelog names the same version and maintainer as the package.
firstEntry=$(head -n 1 "$repo/deploy/debian/changelog")
[[ $firstEntry == "backend ($version) "* ]] ||
    fail "deploy/debian/changelog starts with '$firstEntry', want version $version"
grep -qF -- " -- $(field Maintainer)  " "$repo/deploy/debian/changelog" ||
    fail "deploy/debian/changelog has no entry by the package's maintainer '$(field Maintainer)'"
echo "ok: cpack made $(basename "$deb")"

# Reproducible with no setting by hand: a second package from the same build is
# the same bytes, its time stamps the changelog's latest date.
if ! "$cpack" -G DEB -B "$workDir/cpack-again" --config "$buildDir/CPackConfig.cmake" \
    >"$workDir/cpack-again.log" 2>&1; then
    cat "$workDir/cpack-again.log"
    fail "the second cpack -G DEB failed"
fi
cmp "$deb" "$workDir/cpack-again/$(basename "$deb")" || fail "two packages of one build differ"
stamp=$(dpkg-parsechangelog -l "$repo/deploy/debian/changelog" -S Timestamp)
newest=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk '{ print $4 "T" $5 }' | sort | tail -n 1)
[[ $(date -u -d "$newest" +%s) == "$stamp" ]] ||
    fail "the newest file in the package is of $newest, want the changelog's $(date -u -d "@$stamp" +%FT%T)"
echo "ok: a second package is the same bytes, dated as the changelog ($(date -u -d "@$stamp" +%F))"

# Hardened as Debian's own daemons are: what hardening-check asks of them.
# Control-flow protection is left out: the instructions are in the code, but
# the linker drops the ELF marking since liburing's static library and the
# toolchain's start files lack it, as in Debian's own daemons.
mkdir "$workDir/contents"
dpkg-deb -x "$deb" "$workDir/contents"
if ! hardening-check --nocfprotection "$workDir/contents/usr/sbin/backend" >"$workDir/hardening.txt" 2>&1; then
    cat "$workDir/hardening.txt"
    fail "hardening-check finds the packaged binary lacking"
fi
for feature in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
    "Read-only relocations" "Immediate binding"; do
    grep -q "^ $feature: yes" "$workDir/hardening.txt" ||
        { cat "$workDir/hardening.txt"; fail "hardening-check: no '$feature: yes'"; }
done
echo "ok: hardening-check: PIE, stack protector, fortified functions, RELRO and immediate binding"

# Every file the package holds, with its mode: the binary where a daemon goes,
# its manual page in section 8, the unit where packages put units, the port in
# /etc/default, and the documents every package carries.
expected=$(
    cat <<'FILES'
-rw-r--r-- ./etc/default/backend
-rw-r--r-- ./usr/lib/systemd/system/backend.service
-rw-r--r-- ./usr/lib/systemd/system/backend.socket
-rwxr-xr-x ./usr/sbin/backend
-rw-r--r-- ./usr/share/doc/backend/changelog.gz
-rw-r--r-- ./usr/share/doc/backend/copyright
-rw-r--r-- ./usr/share/man/man8/backend.8.gz
FILES
)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k 2)
if [[ $actual != "$expected" ]]; then
    diff <(echo "$expected") <(echo "$actual") || true
    fail "the package's files differ from the expected list (< expected, > found)"
fi
owners=$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)
[[ $owners == root/root ]] || fail "files owned by '$owners', want root/root"
echo "ok: it holds exactly the expected files, owned by root"

# Lintian's errors are defects; its warnings too, unless listed here with the
# reason they stay (there is none today), and so are its hardening tags, at
# whatever level.
declare -A acceptedWarnings=()
lintian --display-info --fail-on none "$deb" >"$workDir/lintian.txt" 2>&1 || {
    cat "$workDir/lintian.txt"
    fail "lintian could not check the package"
}
problems=()
while read -r severity _ tag _; do
    case $severity in
        E:) problems+=("error $tag") ;;
        W:) [[ -n ${acceptedWarnings[$tag]:-} ]] || problems+=("warning $tag") ;;
    esac
    [[ $tag != hardening-* ]] || problems+=("$severity $tag")
done <"$workDir/lintian.txt"
if ((${#problems[@]} > 0)); then
    cat "$workDir/lintian.txt"
    fail "lintian: ${problems[*]}"
fi
echo "ok: lintian reports no error, no warning and no hardening tag"

# The root: merged /usr as on a Debian system, an empty dpkg database, and the
# packages the Depends line names with their own dependencies, registered and
# with their files, taken from this machine. Nothing else: a library that
# shlibdeps left out of Depends is missing there, and the server cannot start.
root=$workDir/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
for dir in bin lib lib64 sbin; do
    mkdir -p "$root/usr/$dir"
    ln -s "usr/$dir" "$root/$dir"
done
# Package names in a Depends value: alternatives take the first installed one.
dependencyNames() {
    local alternatives name
    tr ',' '\n' <<<"$1" | while read -r alternatives; do
        [[ -n $alternatives ]] || continue
        while read -r name; do
            name=${name%%[ (:]*}
            if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
                echo "$name"
                break
            fi
        done < <(tr '|' '\n' <<<"$alternatives" | sed 's/^ *//')
    done
}
declare -A copied=()
pending=()
while read -r name; do pending+=("$name"); done < <(dependencyNames "$(field Depends)")
((${#pending[@]} > 0)) || fail "the package has no dependencies; shlibdeps did not run"
echo "Depends: $(field Depends)"
while ((${#pending[@]} > 0)); do
    name=${pending[0]}
    pending=("${pending[@]:1}")
    [[ -z ${copied[$name]:-} ]] || continue
    copied[$name]=1
    # This architecture's copy where a library is installed for several.
    qualified=$(dpkg-query -W -f='${binary:Package}' "$name:$(dpkg --print-architecture)" 2>/dev/null ||
        dpkg-query -W -f='${binary:Package}' "$name")
    dpkg-query -s "$qualified" >>"$root/var/lib/dpkg/status"
    echo >>"$root/var/lib/dpkg/status"
    dpkg-query -L "$qualified" >"$root/var/lib/dpkg/info/$qualified.list"
    # Files and symlinks; tar makes their directories, through the root's
    # merged-/usr symlinks.
    while read -r path; do
        [[ -d $path && ! -L $path ]] || echo "${path#/}"
    done <"$root/var/lib/dpkg/info/$qualified.list" >"$workDir/files.txt"
    tar -C / --no-recursion -cf - -T "$workDir/files.txt" | tar -C "$root" -xf -
    while read -r dependency; do
        pending+=("$dependency")
    done < <(dependencyNames "$(dpkg-query -W -f='${Depends}, ${Pre-Depends}' "$qualified")")
done
echo "ok: a root with only ${!copied[*]}"
find "$root" -not -type d | sort >"$workDir/before.txt"
find "$root" -type d | sort >"$workDir/before-dirs.txt"

# Maintainer scripts run on this machine with DPKG_ROOT set, as in a bootstrap;
# they must touch the root alone. dpkg checks the dependencies for real.
rootDpkg() {
    if ! dpkg --root="$root" --force-script-chrootless "$@" >"$workDir/dpkg.log" 2>&1; then
        cat "$workDir/dpkg.log"
        fail "dpkg $* failed in the root"
    fi
    if grep -q 'warning' "$workDir/dpkg.log"; then
        cat "$workDir/dpkg.log"
        fail "dpkg $* warned"
    fi
}
rootDpkg --install "$deb"
state=$(dpkg-query --root="$root" -W -f='${Status}' backend)
[[ $state == "install ok installed" ]] || fail "after install the package is '$state'"
while read -r path; do
    [[ -e $root$path ]] || fail "dpkg lists $path, missing in the root"
done < <(dpkg-query --root="$root" -L backend)
conffiles=$(dpkg-query --root="$root" -W -f='${Conffiles}' backend | awk 'NF { print $1 }')
[[ $conffiles == /etc/default/backend ]] || fail "conffiles '$conffiles', want /etc/default/backend"
echo "ok: dpkg installs it into the root; /etc/default/backend is its one conffile"

# Enabled the Debian way, both of them: deb-systemd-helper made the symlinks
# that "systemctl enable" would, for each unit's WantedBy=.
unit=$root/usr/lib/systemd/system/backend.service
for entry in multi-user.target.wants/backend.service sockets.target.wants/backend.socket; do
    wants=$root/etc/systemd/system/$entry
    [[ -L $wants ]] || fail "install did not enable ${entry#*/}: no $wants"
    target=$(readlink "$wants")
    [[ $target == /lib/systemd/system/${entry#*/} || $target == /usr/lib/systemd/system/${entry#*/} ]] ||
        fail "the enablement symlink $entry points at '$target'"
    echo "ok: ${entry#*/} is enabled (${entry%/*} -> $target)"
done
cmp -s "$root/usr/lib/systemd/system/backend.socket" "$repo/deploy/backend.socket" ||
    fail "the installed backend.socket differs from deploy/backend.socket"

# The installed unit is deploy/backend.service with the package's paths.
execStart=$(sed -n 's/^ExecStart=//p' "$unit")
environmentFile=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
[[ $execStart == /usr/sbin/backend ]] || fail "installed unit: ExecStart=$execStart"
[[ $environmentFile == /etc/default/backend ]] || fail "installed unit: EnvironmentFile=-$environmentFile"
diff <(grep -vE '^(ExecStart|EnvironmentFile)=' "$repo/deploy/backend.service") \
    <(grep -vE '^(ExecStart|EnvironmentFile)=' "$unit") ||
    fail "the installed unit differs from deploy/backend.service beyond those two paths"
# systemd's checks, against this machine's systemd units: verify wants
# ExecStart's binary to exist, so the copy names the one in the root, and
# finds Documentation='s manual page among the root's. Any output is a finding.
mkdir "$workDir/units"
sed "s#^ExecStart=/usr/sbin/backend#ExecStart=$root/usr/sbin/backend#" "$unit" \
    >"$workDir/units/backend.service"
cp "$root/usr/lib/systemd/system/backend.socket" "$workDir/units/"
if ! output=$(MANPATH=$root/usr/share/man systemd-analyze verify "$workDir/units/backend.service" \
    "$workDir/units/backend.socket" 2>&1) ||
    [[ -n $output ]]; then
    echo "$output"
    fail "systemd-analyze verify reports problems with the installed unit"
fi
echo "ok: the installed unit runs /usr/sbin/backend, reads /etc/default/backend, verifies silently"

# systemd reads the environment file; the server never does. Its assignment
# must be one systemd takes and give the documented default.
grep -qxE 'BACKEND_PORT=5050' "$root/etc/default/backend" ||
    fail "/etc/default/backend does not set BACKEND_PORT=5050"
[[ $(grep -vcE '^(#.*|BACKEND_PORT=.*|)$' "$root/etc/default/backend") == 0 ]] ||
    fail "/etc/default/backend holds lines other than comments and BACKEND_PORT"

# The manual page as installed renders without a single warning.
page=$root/usr/share/man/man8/backend.8.gz
if ! output=$(gzip -dc "$page" | groff -ww -man -Tutf8 -z 2>&1) || [[ -n $output ]]; then
    echo "$output"
    fail "groff warns about the installed manual page"
fi
header=$(gzip -dc "$page" | grep -m 1 '^\.TH ')
[[ $header == *"\"backend $version\""* ]] || fail "the manual page's header '$header' names no version $version"
echo "ok: the manual page renders without warnings and names version $version"

# The installed binary, from the root alone, as an unprivileged user.
startChrooted installed "$root" 65534:65534 0 /usr/sbin/backend
pid=$serverPid
waitForLine installed "$pid" "Starting backend server in port 0"
listenPort installed "$pid"
checkClock "$listeningPort"
stopProcess "$pid"
umount "$root/proc" 2>/dev/null || true
rmdir "$root/proc"
echo "ok: /usr/sbin/backend in the root serves /clock on port $listeningPort, which the system chose"

# Removal keeps the configuration (the conffile) and the units' enablement
# state, masked so that nothing starts them, for a reinstall to restore.
rootDpkg --remove backend
state=$(dpkg-query --root="$root" -W -f='${Status}' backend)
[[ $state == "deinstall ok config-files" ]] || fail "after remove the package is '$state'"
left=$(comm -13 "$workDir/before.txt" <(find "$root" -not -type d | sort) |
    sed "s#^$root##" | grep -vE '^/var/lib/dpkg/' || true)
kept=$(
    cat <<'KEPT'
/etc/default/backend
/etc/systemd/system/backend.service
/etc/systemd/system/backend.socket
/etc/systemd/system/multi-user.target.wants/backend.service
/etc/systemd/system/sockets.target.wants/backend.socket
/var/lib/systemd/deb-systemd-helper-enabled/backend.service.dsh-also
/var/lib/systemd/deb-systemd-helper-enabled/backend.socket.dsh-also
/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/backend.service
/var/lib/systemd/deb-systemd-helper-enabled/sockets.target.wants/backend.socket
/var/lib/systemd/deb-systemd-helper-masked/backend.service
/var/lib/systemd/deb-systemd-helper-masked/backend.socket
KEPT
)
if [[ $left != "$kept" ]]; then
    diff <(echo "$kept") <(echo "$left") || true
    fail "remove left other files than the configuration and enablement state (< want, > left)"
fi
for name in backend.service backend.socket; do
    [[ $(readlink "$root/etc/systemd/system/$name") == /dev/null ]] || fail "remove did not mask $name"
done
echo "ok: remove keeps only /etc/default/backend and both units' masked enablement state"

# Purge removes those too: every file in the root is one it had before install.
rootDpkg --purge backend
[[ -z $(dpkg-query --root="$root" -W -f='${Status}' backend 2>/dev/null) ]] ||
    fail "after purge dpkg still knows the package"
left=$(comm -13 "$workDir/before.txt" <(find "$root" -not -type d | sort) |
    sed "s#^$root##" | grep -vE '^/var/lib/dpkg/' || true)
[[ -z $left ]] || fail "purge left files behind: $left"
# Directories deb-systemd-helper made for its state stay, empty, as on any
# system where systemd's package owns them; dpkg's database is dpkg's.
while read -r dir; do
    case ${dir#"$root"} in
        /var/lib/dpkg/*) continue ;;
        /etc/systemd | /etc/systemd/system | /var/lib/systemd) ;;
        *) fail "purge left the directory ${dir#"$root"}" ;;
    esac
    [[ -z $(find "$dir" -not -type d) ]] || fail "purge left files in ${dir#"$root"}"
done < <(comm -13 "$workDir/before-dirs.txt" <(find "$root" -type d | sort))
echo "ok: purge leaves nothing of the package in the root"
