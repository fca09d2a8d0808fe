#!/usr/bin/env bash
# A fuzzing campaign on one target: fuzz.sh TARGET MINUTES (--help for more).
#
# The run reads the repository corpus and the hand seeds but writes only into
# the build tree; the repository corpus changes once, at the end, when it is
# rebuilt by a libFuzzer merge of itself, the seeds and this run's finds. A
# merge into an empty folder keeps the corpus minimal (its file names are
# content hashes, so files that stay keep their names). The merge counts
# edges, not hit counts (-use_counters=0): that keeps every edge a campaign
# reached in a fraction of the files; the hit-count variants are left for
# each campaign to find again.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/fuzz.sh TARGET MINUTES

Runs one libFuzzer target for MINUTES minutes (decimals allowed), starting
from fuzz/corpus/NAME and fuzz/seeds/NAME. TARGET is the name of a target
(fuzz/fuzz_NAME.cpp) with or without the fuzz_ prefix, e.g. kvgpb_decode.

  - Builds build-fuzz (clang, sanitizers, libFuzzer) first; an up-to-date tree
    costs nothing.
  - Everything a run writes goes to build-fuzz/fuzz-runs/NAME-TIME/:
    found/ (new inputs), crashes/ (crash-*, leak-*, timeout-*, oom-*), fuzz.log.
  - Then merges the corpus, the seeds and found/ into a minimal set that
    replaces fuzz/corpus/NAME (libFuzzer -merge=1, counting edges only).
  - Prints the number of executions and the rate.
  - Exits 1 when the target crashed (the path of the reproducer is printed;
    rerun it with: build-fuzz/fuzz/fuzz_NAME CRASH_FILE), 2 on a usage error.

Only one campaign at a time: it uses one core.
EOF
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -ne 2 ]; then
  usage >&2
  exit 2
fi
name=${1#fuzz_}
minutes=$2
if ! seconds=$(awk -v m="$minutes" 'BEGIN { if (m !~ /^[0-9]+(\.[0-9]+)?$/ || m * 60 < 1) exit 1; printf "%d", m * 60 }'); then
  echo "fuzz.sh: MINUTES must be a positive number, not '$minutes'" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f "fuzz/fuzz_$name.cpp" ]; then
  echo "fuzz.sh: no target '$1'; the targets are:" $(cd fuzz && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//') >&2
  exit 2
fi

CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  bash scripts/build.sh fuzz
binary="build-fuzz/fuzz/fuzz_$name"
corpus="fuzz/corpus/$name"
seeds="fuzz/seeds/$name"
run="build-fuzz/fuzz-runs/$name-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$corpus" "$run/found" "$run/crashes"
read_dirs=("$corpus")
[ -d "$seeds" ] && read_dirs+=("$seeds")

echo "== fuzz_$name for ${seconds}s; log in $run/fuzz.log"
status=0
merge_failed=0
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$run/crashes/" "$run/found" "${read_dirs[@]}" >"$run/fuzz.log" 2>&1 || status=$?
grep -E '^#[0-9]+ +(INITED|DONE)' "$run/fuzz.log" || true
mapfile -t crashes < <(find "$run/crashes" -type f | sort)

echo "== merging into $corpus"
merged="$run/merged"
mkdir -p "$merged"
if "$binary" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$run/crashes/" \
  "$merged" "${read_dirs[@]}" "$run/found" >"$run/merge.log" 2>&1 && [ -n "$(ls -A "$merged")" ]; then
  before=$(ls "$corpus" | wc -l)
  find "$corpus" -maxdepth 1 -type f -delete
  cp "$merged"/* "$corpus"/
  echo "$corpus: $before files before, $(ls "$corpus" | wc -l) files ($(du -sb "$corpus" | cut -f1) bytes) now"
else
  echo "merge failed (see $run/merge.log); $corpus left as it was" >&2
  merge_failed=1
fi

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/fuzz.log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/fuzz.log")
echo "fuzz_$name: ${executions:-?} executions, ${rate:-?} per second"

if [ ${#crashes[@]} -gt 0 ]; then
  echo "fuzz_$name CRASHED; reproducers:" >&2
  printf '  %s\n' "${crashes[@]}" >&2
  grep -m1 -E '^==[0-9]+==ERROR|^fuzz check failed|^SUMMARY' "$run/fuzz.log" >&2 || true
  exit 1
fi
if [ "$status" -ne 0 ] || [ "$merge_failed" -ne 0 ]; then
  echo "fuzz_$name did not finish cleanly (status $status); see $run/fuzz.log" >&2
  exit 1
fi
