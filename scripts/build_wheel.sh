#!/usr/bin/env bash
# Builds pyixo's source distribution, then its wheel from that sdist, and
# repairs the wheel with auditwheel into a manylinux wheel that carries the
# protobuf-c library it links: build_wheel.sh [DIST] (default dist/).
# DIST receives the sdist and the repaired wheel; `auditwheel show` of the
# wheel is printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/steps.sh
source "$root/scripts/steps.sh"
py=${PYTHON:-python3}
dist=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)
raw=$(mktemp -d)
trap 'rm -rf "$raw"' EXIT

rm -f "$dist"/pyixo-*.whl "$dist"/pyixo-*.tar.gz
step "building the sdist and, from it, the wheel" "$IXO_LOG_DIR/wheel-build.log" \
  "$py" -m build --no-isolation --outdir "$raw" "$root"
step "repairing the wheel (auditwheel)" "$IXO_LOG_DIR/wheel-repair.log" \
  "$py" -m auditwheel repair --wheel-dir "$dist" "$raw"/pyixo-*.whl
cp "$raw"/pyixo-*.tar.gz "$dist"/
ls -1 "$dist"
"$py" -m auditwheel show "$dist"/pyixo-*.whl
