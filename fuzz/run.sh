#!/usr/bin/env bash
# Runs one fuzz target on a fresh copy of its seed corpus:
#   run.sh TARGET SEED_DIR WORK_DIR [libFuzzer options...]
# New inputs collect in WORK_DIR/corpus and crashes in WORK_DIR/artifacts, never among the seeds.
set -euo pipefail
target=$1 seeds=$2 work=$3
shift 3
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$seeds"/* "$work/corpus/"
exec "$target" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus"
