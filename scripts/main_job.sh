#!/usr/bin/env bash
# The main job, end to end on a fresh machine: installs what it needs, builds
# the engine's Python module (and nothing else), makes the default synthetic
# recording (one simulated hour, made once: delete the build tree's
# recordings/ to make it anew) and replays it through the module as the
# detection process would. Set-up and build print one line per step.
# The build tree is build/ unless IXO_BUILD_DIR names another.
# Extra arguments go to ixo-replay and win over the defaults below, e.g.
#   bash scripts/main_job.sh --cadence 60 --top 20 --configure float_features=1
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${PYTHON:-python3}
build=${IXO_BUILD_DIR:-build}
source scripts/steps.sh

bash scripts/setup.sh --main
IXO_TARGETS=pyixo bash scripts/build.sh "$build" -DIXO_MODULE_ONLY=ON

recordings=$build/recordings
recording=$recordings/default.tap
mapping=$recordings/default.l2kmap
if [ ! -s "$recording" ] || [ ! -s "$mapping" ]; then
  mkdir -p "$recordings"
  step "generating one hour of synthetic telemetry into $recording" "$recordings/generate.log" \
    "$py" scripts/ixo-gen-recording --output "$recording" --mapping "$mapping" --duration 3600 --seed 1
fi

# Interfaces that vanish for minutes expire after two minutes without data.
export PYTHONPATH="$(cd "$build/pymodule" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
exec "$py" scripts/ixo-replay "$recording" --mapping "$mapping" --configure feature_timeout=120000 \
  --cadence 30 --vacuum-every 4 --top 10 "$@"
