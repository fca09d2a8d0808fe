#!/usr/bin/env bash
# Every test: the C++ tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Python tests against the built module, and a
# short run of every fuzz target. Exits non-zero on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${PYTHON:-python3}
fuzz_seconds=${IXO_FUZZ_SECONDS:-20}

bash scripts/setup.sh

echo "== build and C++ tests"
bash scripts/build.sh build
ctest --test-dir build --output-on-failure

echo "== C++ tests under address and undefined-behaviour sanitizers"
bash scripts/build.sh build-asan -DIXO_SANITIZE=ON -DIXO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure

echo "== Python tests"
PYTHONPATH="$root/build/pymodule:$root/scripts" IXO_BUILD_DIR="$root/build" "$py" -m pytest -q tests/python

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DIXO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" $seeds 2>&1 | tail -n 3
done
echo "all test stages passed"
