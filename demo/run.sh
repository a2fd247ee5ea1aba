#!/usr/bin/env bash
# Shows the tool at its main job on a throw-away repository: create it, take
# in the demonstration backup (a container exported from another repository),
# list it, check it deeply and report its health.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${BRAKMOR_REPO:-$here/../build/release/brakmor-repo}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
repo="$scratch/repo"

run() {
  printf '\n$ brakmor-repo %s\n' "$*"
  "$tool" "$@"
}

run create --path "$repo" --name Demo
run import --path "$repo" --in "$here/beispiel.brakmor"
run list --path "$repo"
run scan --deep --path "$repo"
run health --path "$repo"
