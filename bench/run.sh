#!/bin/sh
# Runs every benchmark the build made (executables named *_bench under
# BUILD/bench) one after another and prints what each measures.
build=${1:-build}
found=0
for bench in $(find "$build/bench" -type f -perm -u+x -name '*_bench' 2>/dev/null | sort); do
  found=1
  echo "== $(basename "$bench")"
  "$bench" || echo "$(basename "$bench") failed with exit code $?"
done
[ "$found" = 1 ] || echo "no benchmarks were built in $build/bench"
