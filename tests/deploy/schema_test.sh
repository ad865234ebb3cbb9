#!/usr/bin/env bash
# Every manifest in deploy/k8s is one the Kubernetes API accepts, checked
# offline against the API's schema (schema/validate.mjs).
#
# Usage: schema_test.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

command -v node >/dev/null || skip "node is not installed (scripts/deps test installs nodejs)"
[[ -d $here/schema/node_modules/kubernetes-models ]] ||
    skip "the schema is not installed: scripts/deps test runs npm ci in tests/deploy/schema"
cd "$here/../.."
# What kubectl apply -k sends: the kustomization's resources (the kustomization
# itself is kustomize's, not the API's; manifests_test.py checks it lists every
# manifest and sets the Deployment's image).
manifests=()
while read -r name; do
    manifests+=("deploy/k8s/$name")
done < <(python3 -c 'import sys, yaml; print("\n".join(yaml.safe_load(open(sys.argv[1]))["resources"]))' \
    deploy/k8s/kustomization.yaml) || fail "cannot read deploy/k8s/kustomization.yaml"
((${#manifests[@]} > 0)) || fail "the kustomization lists no manifest"
node tests/deploy/schema/validate.mjs "${manifests[@]}"
