#!/usr/bin/env bash
# Configures and builds one build tree from a preset of CMakePresets.json:
#   build.sh PRESET [BUILD_DIR]
# (release, main, sanitize, fuzz or module; BUILD_DIR overrides the preset's
# tree). The output goes to logs named after the tree in $IXO_LOG_DIR, named
# if a step fails. Set IXO_TARGETS to build only those targets (space-separated).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"
cd "$root"  # the presets are read from the working folder
preset=$1
dir_args=()
label=$preset
if [ -n "${2:-}" ]; then
  mkdir -p "$2"
  dir_args=(-B "$(cd "$2" && pwd)")
  label=$2
fi
targets=()
for t in ${IXO_TARGETS:-}; do targets+=(--target "$t"); done
logs="$IXO_LOG_DIR/build-$(echo "$label" | tr '/' '_')"
step "configuring $label" "$logs-configure.log" \
  cmake -Wno-author -Wno-deprecated -S "$root" --preset "$preset" "${dir_args[@]}" \
    -DPython3_EXECUTABLE="$(command -v "${PYTHON:-python3}")"
if ((${#dir_args[@]})); then
  step "building $label${IXO_TARGETS:+ ($IXO_TARGETS)}" "$logs-build.log" cmake --build "${dir_args[1]}" "${targets[@]}"
else
  step "building $label${IXO_TARGETS:+ ($IXO_TARGETS)}" "$logs-build.log" \
    cmake --build --preset "$preset" "${targets[@]}"
fi
