#!/usr/bin/env bash
# Configures and builds one build tree: build.sh DIR [cmake options...]
set -euo pipefail
dir=$1; shift
cmake -Wno-author -Wno-deprecated -S "$(dirname "$0")/.." -B "$dir" -G Ninja -DPython3_EXECUTABLE="$(command -v "${PYTHON:-python3}")" "$@" >/dev/null
cmake --build "$dir"
