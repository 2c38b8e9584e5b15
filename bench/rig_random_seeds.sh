#!/bin/sh
# Runs the seeded random sync test over many seeds (default 5000 from 1), without the CI time
# bound, its six cases as side-by-side processes (jobs at a time, default 6), and prints
# the number of seeds and the wall time. A failing seed prints its replay command.
# Usage: bench/rig_random_seeds.sh [build-dir] [count] [first-seed] [jobs]
build=${1:-build}
count=${2:-5000}
first=${3:-1}
jobs=${4:-6}
cases=6
program="$build/bin/corvane_sync_test_sync_random_it"
[ -x "$program" ] || { echo "no $program (build first)"; exit 0; }
out=$(mktemp -d) || exit 0
start=$(date +%s)
case=0
while [ $case -lt $cases ]; do
  CORVANE_RIG_SEEDS=$count CORVANE_RIG_FIRST_SEED=$first CORVANE_RIG_BUDGET_S=0 \
    "$program" --gtest_filter="RandomSync.*/$case" >"$out/$case.txt" 2>&1 &
  case=$((case + 1))
  [ $((case % jobs)) -eq 0 ] && wait
done
wait
failed=0
for f in "$out"/*.txt; do
  grep -q "FAILED  \]" "$f" && { cat "$f"; failed=1; }
  grep "^random sync:" "$f"
done
rm -rf "$out"
echo "wall time: $(( $(date +%s) - start )) s for up to $count seeds ($([ $failed = 0 ] && echo all passed || echo some failed))"
exit 0
