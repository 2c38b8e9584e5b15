#!/bin/sh
# Runs the seeded random sync test over many seeds (default 5000 from 1), without the CI time
# bound, in jobs processes side by side (default 6), and prints the number of seeds and the
# wall time. A failing seed prints its replay command.
# Usage: bench/rig_random_seeds.sh [build-dir] [count] [first-seed] [jobs]
build=${1:-build}
count=${2:-5000}
first=${3:-1}
jobs=${4:-6}
program="$build/bin/corvane_sync_test_sync_random_it"
[ -x "$program" ] || { echo "no $program (build first)"; exit 0; }
start=$(date +%s)
CORVANE_RIG_SEEDS=$count CORVANE_RIG_FIRST_SEED=$first CORVANE_RIG_BUDGET_S=0 CORVANE_RIG_JOBS=$jobs \
  "$program" --gtest_filter='RandomSync.*'
status=$?
echo "wall time: $(( $(date +%s) - start )) s for up to $count seeds in $jobs processes (exit $status)"
exit 0
