#!/usr/bin/env bash
# Callgrind instruction counts of the decoders, per pass of the workload, for
# two build trees in one run (the same inputs and environment for both):
#   compare_decode.sh BEFORE_BUILD AFTER_BUILD [PASSES]
# Each tree needs bench/bench_decode and bench/bench_korvun (the release
# preset builds both; an older revision can be built into a tree of its own
# from a worktree). Counts are collected inside run_passes only: steady state
# decodes into features that already exist, --first into fresh contexts.
set -euo pipefail
before=$1 after=$2 passes=${3:-20}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() { # BUILD PROGRAM ARGS... -> instructions per pass
  local build=$1 program=$2 file
  shift 2
  file=$out/cg.$RANDOM
  valgrind --tool=callgrind --callgrind-out-file="$file" --toggle-collect='*run_passes*' \
    "$build/bench/$program" "$@" --passes "$passes" >/dev/null 2>&1
  echo $(($(awk '/^summary:/ { print $2; exit }' "$file") / passes))
}

printf '%-14s %-8s %-10s %14s %14s %8s\n' program mode arm "before Ir" "after Ir" change
for program in bench_decode bench_korvun; do
  arms="decode reference"
  modes="steady first"
  if [ "$program" = bench_korvun ]; then arms=decode modes=steady; fi
  for mode in $modes; do
    first=(); [ "$mode" = first ] && first=(--first)
    for arm in $arms; do
      b=$(count "$before" "$program" "${first[@]}" --only "$arm")
      a=$(count "$after" "$program" "${first[@]}" --only "$arm")
      printf '%-14s %-8s %-10s %14d %14d %+7.2f%%\n' "$program" "$mode" "$arm" "$b" "$a" \
        "$(awk -v a="$a" -v b="$b" 'BEGIN { print (a - b) * 100 / b }')"
    done
  done
done
