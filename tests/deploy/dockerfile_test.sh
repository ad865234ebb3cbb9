#!/usr/bin/env bash
# deploy/Dockerfile builds as documented and its image runs as deployments run
# it (container.sh). The build needs its base image: imported here from a
# minimal Debian root that debootstrap makes, so that nothing but the package
# mirror is reached. The base, podman's storage and so its layer cache are
# kept under the build directory: a later run rebuilds only what changed.
#
# Usage: dockerfile_test.sh BUILD_DIR BACKEND_BINARY sanitize=SANITIZERS
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"
# shellcheck source=tests/deploy/container.sh
source "$here/container.sh"

[[ $# -eq 3 ]] || fail "usage: $0 BUILD_DIR BACKEND_BINARY sanitize=SANITIZERS"
buildDir=$(cd "$1" && pwd)
binary=$2
sanitizers=${3#sanitize=}
repo=$(cd "$here/../.." && pwd)
dockerfile=$repo/deploy/Dockerfile

[[ -z $sanitizers ]] ||
    skip "the image is checked once, with the release build; this one is built with -fsanitize=$sanitizers"
python3 -c 'import json' 2>/dev/null || skip "python3 is not installed"
cache=$buildDir/deploy-cache
usePodman "$cache/podman"

# The base the build stage names, e.g. debian:bookworm, as the registry's full name.
base=$(awk '$1 == "FROM" && $2 != "scratch" { print $2; exit }' "$dockerfile")
[[ $base =~ ^debian:([a-z]+)$ ]] || fail "the Dockerfile's build stage is FROM '$base', want debian:SUITE"
suite=${BASH_REMATCH[1]}
if ! "${podman[@]}" image exists "docker.io/library/$base"; then
    tarball=$(debianBase "$cache" "$suite")
    "${podman[@]}" import "$tarball" "docker.io/library/$base" >"$workDir/import.log" 2>&1 ||
        { cat "$workDir/import.log"; fail "podman could not import the base from $tarball"; }
fi

tag=localhost/backend:dockerfile
revision=$(git -C "$repo" rev-parse HEAD 2>/dev/null || true)
build=("${podman[@]}" build --network host "${containerOptions[@]:2}" -f "$dockerfile"
       --ignorefile "$repo/deploy/Dockerfile.dockerignore" --build-arg "REVISION=$revision")
# The build stage gets a name of its own, so that pruning what earlier runs
# left keeps its layers (the package install) for the next run.
if ! "${build[@]}" --target build -t localhost/backend-build:cache "$repo" >"$workDir/build.log" 2>&1 ||
    ! "${build[@]}" -t "$tag" "$repo" >>"$workDir/build.log" 2>&1; then
    tail -n 40 "$workDir/build.log"
    fail "podman could not build deploy/Dockerfile"
fi
"${podman[@]}" image prune -f >/dev/null
echo "ok: podman built deploy/Dockerfile from $base ($(grep -c ' Using cache ' "$workDir/build.log" || true) steps from the cache)"

got=$("${podman[@]}" image inspect -f \
    '{{index .Config.Labels "org.opencontainers.image.revision"}} {{.Config.StopSignal}} {{.Config.User}}' "$tag")
[[ $got == "$revision SIGQUIT 10001:10001" ]] ||
    fail "the image has revision, stop signal and user '$got', want '$revision SIGQUIT 10001:10001'"
checkImage "$tag" "$binary"
