#!/usr/bin/env bash
# The OCI image that deploy/image.sh builds with podman: its configuration is
# the Dockerfile's runtime stage (user, environment, port, entrypoint), its one
# layer is exactly the runtime root with no shell and nothing else, and the
# server runs from its exported file system. Running the image with podman is
# not possible in this sandbox (the runtime may not set rlimits), so the export
# runs chrooted as the image's user, the way the engine would start it.
#
# Usage: oci_test.sh BACKEND_BINARY sanitize=SANITIZERS
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

[[ $# -eq 2 ]] || fail "usage: $0 BACKEND_BINARY sanitize=SANITIZERS"
binary=$1
sanitizers=${2#sanitize=}
repo=$(cd "$here/../.." && pwd)

[[ -z $sanitizers ]] ||
    skip "images are made from the release build; this one is built with -fsanitize=$sanitizers"
command -v podman >/dev/null || skip "podman is not installed (Debian package podman)"
python3 -c 'import json' 2>/dev/null || skip "python3 is not installed"
requireChroot

# Storage of this check's own, removed with it: no image of this machine is
# seen or touched, and vfs needs no mounts.
podman=(podman --root "$workDir/storage" --runroot "$workDir/run" --storage-driver vfs
        --events-backend none)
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
python3 - "$workDir/inspect.json" "$repo/deploy/Dockerfile" "$repo/deploy/Containerfile" \
    "$rootBytes" <<'PY' || fail "the image's configuration is wrong (above)"
import json, re, sys

image = json.load(open(sys.argv[1]))[0]
config = image["Config"]
rootBytes = int(sys.argv[4])

def runtimeStage(path):
    """USER, ENV, EXPOSE and ENTRYPOINT of the last stage of a Dockerfile."""
    lines = open(path).read().splitlines()
    last = max(i for i, line in enumerate(lines) if line.startswith("FROM "))
    stage = {"FROM": lines[last].split()[1], "ENV": []}
    for line in lines[last + 1:]:
        match = re.match(r"(USER|ENV|EXPOSE|ENTRYPOINT) (.*)", line)
        if not match:
            continue
        key, value = match.groups()
        if key == "ENV":
            stage["ENV"].append(value)
        else:
            stage[key] = value
    return stage

problems = []
docker = runtimeStage(sys.argv[2])
container = runtimeStage(sys.argv[3])
for key in ("FROM", "USER", "ENV", "EXPOSE", "ENTRYPOINT"):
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
print(f"image: user {config['User']}, entrypoint {config['Entrypoint']}, "
      f"ports {sorted(config['ExposedPorts'])}, {image['Size']} bytes "
      f"(runtime root {rootBytes})")
PY
echo "ok: the image's user, environment, port, entrypoint and size are the Dockerfile's runtime stage"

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

# As the engine would run it (podman run -e BACKEND_PORT=0): the image's user
# and entrypoint, on a port the system chooses.
user=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[0]["Config"]["User"])' \
    "$workDir/inspect.json")
entrypoint=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[0]["Config"]["Entrypoint"][0])' \
    "$workDir/inspect.json")
startChrooted exported "$exported" "$user" 0 "$entrypoint"
pid=$serverPid
waitForLine exported "$pid" "Starting backend server in port 0"
listenPort exported "$pid"
checkClock "$listeningPort"
stopProcess "$pid"
echo "ok: $entrypoint from the exported image, as $user, serves /clock on port $listeningPort"
