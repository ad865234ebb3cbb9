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
manifests=(deploy/k8s/*.yaml)
((${#manifests[@]} > 0)) || fail "no manifest in deploy/k8s"
node tests/deploy/schema/validate.mjs "${manifests[@]}"
