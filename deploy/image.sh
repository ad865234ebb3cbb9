#!/usr/bin/env bash
# Builds the container image from a built binary with podman (or the builder
# named by BUILDER: docker, buildah, or podman with options), needing no base
# image and no network: deploy/Containerfile over a context that holds the
# runtime root of runtime-root.sh.
#
# Usage: image.sh BINARY [TAG]   (TAG defaults to backend:VERSION, the
#                                 version in the root CMakeLists.txt)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 BINARY [TAG]" >&2
    exit 2
fi
binary=$1
version=$(sed -nE 's/^project\(backend VERSION ([0-9.]+).*/\1/p' "$here/../CMakeLists.txt")
[[ -n $version ]] || { echo "image: no version in CMakeLists.txt" >&2; exit 1; }
tag=${2:-backend:$version}
read -ra builder <<<"${BUILDER:-podman}"

context=$(mktemp -d -t backend-image.XXXXXX)
trap 'rm -rf "$context"' EXIT
"$here/runtime-root.sh" "$binary" "$context/root" >/dev/null
# The commit built, for the image's revision label, where this is a git checkout.
revision=$(git -C "$here/.." rev-parse HEAD 2>/dev/null || true)
"${builder[@]}" build -f "$here/Containerfile" --build-arg "VERSION=$version" \
    --build-arg "REVISION=$revision" -t "$tag" "$context"
