#!/usr/bin/env bash
# The OCI image that deploy/image.sh builds with podman: its configuration is
# the Dockerfile's runtime stage (labels, user, environment, port, stop signal,
# entrypoint), its one layer is exactly the runtime root with no shell and
# nothing else, and it runs in a real container as deployments run it
# (container.sh).
#
# Usage: oci_test.sh BACKEND_BINARY sanitize=SANITIZERS
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"
# shellcheck source=tests/deploy/container.sh
source "$here/container.sh"

[[ $# -eq 2 ]] || fail "usage: $0 BACKEND_BINARY sanitize=SANITIZERS"
binary=$1
sanitizers=${2#sanitize=}
repo=$(cd "$here/../.." && pwd)

[[ -z $sanitizers ]] ||
    skip "images are made from the release build; this one is built with -fsanitize=$sanitizers"
python3 -c 'import json' 2>/dev/null || skip "python3 is not installed"
# Storage of this check's own, removed with it: no image of this machine is
# seen or touched.
usePodman "$workDir/storage"
version=$(sed -nE 's/^project\(backend VERSION ([0-9.]+).*/\1/p' "$repo/CMakeLists.txt")
tag=localhost/backend:check
if ! BUILDER="${podman[*]}" "$repo/deploy/image.sh" "$binary" "$tag" >"$workDir/build.log" 2>&1; then
    cat "$workDir/build.log"
    fail "deploy/image.sh could not build the image"
fi
echo "ok: podman built $tag from deploy/Containerfile"

# The runtime root the image must hold, made here the same way.
expected=$workDir/expected
"$repo/deploy/runtime-root.sh" "$binary" "$expected" >/dev/null
rootBytes=$(find "$expected" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')

"${podman[@]}" image inspect "$tag" >"$workDir/inspect.json"
# The Dockerfile's last stage, the image people pull, sets the same things.
revision=$(git -C "$repo" rev-parse HEAD 2>/dev/null || true)
python3 - "$workDir/inspect.json" "$repo/deploy/Dockerfile" "$repo/deploy/Containerfile" \
    "$rootBytes" "$revision" "$version" <<'PY' || fail "the image's configuration is wrong (above)"
import json, re, sys

image = json.load(open(sys.argv[1]))[0]
config = image["Config"]
rootBytes = int(sys.argv[4])
revision = sys.argv[5]

def runtimeStage(path):
    """ARG, LABEL, USER, ENV, EXPOSE, STOPSIGNAL and ENTRYPOINT of the last
    stage of a Dockerfile, continued lines joined."""
    text = re.sub(r"\\\n\s*", " ", open(path).read())
    lines = text.splitlines()
    last = max(i for i, line in enumerate(lines) if line.startswith("FROM "))
    stage = {"FROM": lines[last].split()[1], "ENV": []}
    for line in lines[last + 1:]:
        match = re.match(r"(ARG|LABEL|USER|ENV|EXPOSE|STOPSIGNAL|ENTRYPOINT) (.*)", line)
        if not match:
            continue
        key, value = match.groups()
        if key in ("ENV", "ARG"):
            stage.setdefault(key, []).append(value)
        else:
            stage[key] = value
    return stage

problems = []
docker = runtimeStage(sys.argv[2])
container = runtimeStage(sys.argv[3])
for key in ("FROM", "ARG", "LABEL", "USER", "ENV", "EXPOSE", "STOPSIGNAL", "ENTRYPOINT"):
    if docker.get(key) != container.get(key):
        problems.append(f"Dockerfile's runtime stage has {key} {docker.get(key)!r}, "
                        f"Containerfile {container.get(key)!r}")
if docker["FROM"] != "scratch":
    problems.append(f"the runtime stage is FROM {docker['FROM']}, want scratch")
if config.get("User") != docker["USER"]:
    problems.append(f"image user {config.get('User')!r}, want {docker['USER']!r}")
if config.get("Entrypoint") != json.loads(docker["ENTRYPOINT"]):
    problems.append(f"entrypoint {config.get('Entrypoint')!r}, want {docker['ENTRYPOINT']}")
if config.get("Cmd"):
    problems.append(f"a Cmd {config['Cmd']!r} would become the server's arguments")
if sorted(config.get("ExposedPorts", {})) != [docker["EXPOSE"] + "/tcp"]:
    problems.append(f"exposed ports {sorted(config.get('ExposedPorts', {}))}, "
                    f"want {docker['EXPOSE']}/tcp")
if config.get("StopSignal") != docker["STOPSIGNAL"]:
    problems.append(f"stop signal {config.get('StopSignal')!r}, want {docker['STOPSIGNAL']}")
# What scanners and registries show: the version built is the project's, the
# revision the commit built (image.sh passes both).
labels = config.get("Labels") or {}
version = sys.argv[6]
wanted = {"org.opencontainers.image.title": "backend",
          "org.opencontainers.image.version": version,
          "org.opencontainers.image.revision": revision}
for name, value in wanted.items():
    if labels.get(name) != value:
        problems.append(f"label {name} is {labels.get(name)!r}, want {value!r}")
if f"VERSION={version}" not in docker.get("ARG", []):
    problems.append(f"the Dockerfile's default VERSION is not the project's {version}")
for assignment in docker["ENV"]:
    if assignment not in config.get("Env", []):
        problems.append(f"the image's environment lacks {assignment}")
layers = image["RootFS"]["Layers"]
if len(layers) != 1:
    problems.append(f"{len(layers)} layers, want the one of the runtime root")
# The layer is the root's files plus tar headers; anything more came from elsewhere.
if image["Size"] > rootBytes + 64 * 1024:
    problems.append(f"image size {image['Size']} bytes, the runtime root has {rootBytes}")
for problem in problems:
    print("  " + problem)
if problems:
    sys.exit(1)
print(f"image: version {labels['org.opencontainers.image.version']}, user {config['User']}, "
      f"stop signal {config['StopSignal']}, entrypoint {config['Entrypoint']}, "
      f"ports {sorted(config['ExposedPorts'])}, {image['Size']} bytes "
      f"(runtime root {rootBytes})")
PY
echo "ok: the image's labels, user, environment, port, stop signal, entrypoint and size are the Dockerfile's runtime stage"

# The file system a container of this image starts with.
container=$("${podman[@]}" create "$tag")
exported=$workDir/exported
mkdir "$exported"
"${podman[@]}" export "$container" | tar -C "$exported" -xf -
"${podman[@]}" rm "$container" >/dev/null
# The engine adds its mount points (/proc, /dev, /sys, /etc/hosts, ...) at run
# time; the image's own content is exactly the runtime root.
(cd "$exported" && find . -not -type d -printf '%M %p\n' | sort) >"$workDir/exported.txt"
(cd "$expected" && find . -not -type d -printf '%M %p\n' | sort) >"$workDir/expected.txt"
if ! diff "$workDir/expected.txt" "$workDir/exported.txt" >"$workDir/files.diff"; then
    cat "$workDir/files.diff"
    fail "the image's files differ from the runtime root (< root, > image)"
fi
while read -r _ path; do
    cmp -s "$expected/$path" "$exported/$path" || fail "$path in the image differs from the runtime root"
done <"$workDir/expected.txt"
shells=$(find "$exported" -name sh -o -name bash -o -name dash -o -name busybox)
[[ -z $shells ]] || fail "the image holds a shell: $shells"
echo "ok: the exported file system is the runtime root, byte for byte, and holds no shell"

checkImage "$tag" "$binary"
