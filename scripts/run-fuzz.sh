#!/usr/bin/env bash
# Runs every fuzz target of a build's bin folder on its seeds (fuzz/seeds/NAME) for a fixed number
# of mutated inputs; a fault, or a target that runs longer than its time, fails the run.
#   scripts/run-fuzz.sh BIN_FOLDER [RUNS]
set -euo pipefail
bin=$1
runs=${2:-20000}
seeds="$(cd "$(dirname "$0")/.." && pwd)/fuzz/seeds"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for program in "$bin"/fuzz_*; do
  name=${program##*/fuzz_}
  echo "== fuzz_$name: $runs runs"
  # Each target runs in a folder of its own, where the driver leaves the input of a fault.
  mkdir -p "$work/$name"
  if ! (cd "$work/$name" && ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}" timeout 600 "$program" -runs="$runs" "$seeds/$name"); then
    echo "fuzz_$name FAILED"
    [[ -f "$work/$name/fuzz-crash-input" ]] && od -A d -c "$work/$name/fuzz-crash-input" | head -40
    status=1
  fi
done
exit $status
