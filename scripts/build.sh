#!/usr/bin/env bash
# Configures and builds one build tree: build.sh DIR [cmake options...]
# The output goes to DIR/configure.log and DIR/build.log, named if a step fails. Set
# IXO_TARGETS to build only those targets (space-separated).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"
dir=$1; shift
mkdir -p "$dir"
logs=$(cd "$dir" && pwd)
targets=()
for t in ${IXO_TARGETS:-}; do targets+=(--target "$t"); done
step "configuring $dir" "$logs/configure.log" \
  cmake -Wno-author -Wno-deprecated -S "$root" -B "$dir" -G Ninja \
    -DPython3_EXECUTABLE="$(command -v "${PYTHON:-python3}")" "$@"
step "building $dir${IXO_TARGETS:+ ($IXO_TARGETS)}" "$logs/build.log" cmake --build "$dir" "${targets[@]}"
