#!/usr/bin/env bash
# Runs every fuzz target of a build's bin folder on its seeds (fuzz/seeds/NAME) for a fixed number
# of mutated inputs; a fault, or a target that runs longer than its time, fails the run.
#   scripts/run-fuzz.sh BIN_FOLDER [RUNS]   (fuzz/runs.txt sets fewer for slow targets)
set -euo pipefail
bin=$(cd "$1" && pwd)
runs=${2:-20000}
fuzz="$(cd "$(dirname "$0")/.." && pwd)/fuzz"
seeds="$fuzz/seeds"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for program in "$bin"/fuzz_*; do
  name=${program##*/fuzz_}
  target_runs=$(awk -v name="$name" '$1 == name { print $2 }' "$fuzz/runs.txt")
  target_runs=${target_runs:-$runs}
  echo "== fuzz_$name: $target_runs runs"
  # Each target runs in a folder of its own, where the driver leaves the input of a fault.
  mkdir -p "$work/$name"
  if ! (cd "$work/$name" && ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}" timeout 600 "$program" -runs="$target_runs" "$seeds/$name" >log 2>&1); then
    echo "fuzz_$name FAILED"
    tail -60 "$work/$name/log"
    [[ -f "$work/$name/fuzz-crash-input" ]] && od -A d -c "$work/$name/fuzz-crash-input" | head -40
    status=1
  else
    tail -1 "$work/$name/log"
  fi
done
exit $status
