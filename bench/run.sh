#!/bin/sh
# make bench: runs every benchmark the build made (executables named
# *_bench under BUILD/bench), shows what each prints as it goes, then
# gathers the result lines of all of them into one table:
#   result<TAB>figure<TAB>torvane<TAB>best peer<TAB>peer's value<TAB>ratio<TAB>spread
# A benchmark that is not built, or that is skipped (no root, a peer not
# installed), leaves its rows out and says so; the others still run.
#
# Usage: sh bench/run.sh [BUILD-DIRECTORY]
#   BENCH_ONLY="uucp display"   run only these (names without _bench)
#   UUCP_BENCH_ARGS="-s 2 -r 1" options of uucp_bench (a quick run)
build=${1:-build}
log=$(mktemp /tmp/torvane-bench.XXXXXX)
status=$(mktemp /tmp/torvane-bench-rc.XXXXXX)
trap 'rm -f "$log" "$status"' EXIT INT TERM

benches=$(find "$build/bench" -type f -perm -u+x -name '*_bench' 2>/dev/null | sort | tr '\n' ' ')
# The benchmarks this tree has sources for, so that one not built is named.
for dir in bench/*/; do
  name=$(basename "$dir")
  [ -f "$dir/CMakeLists.txt" ] || continue
  case " $benches " in *"/${name}_bench "*) ;; *)
    if [ -z "$BENCH_ONLY" ] || echo " $BENCH_ONLY " | grep -q " $name "; then
      echo "== ${name}_bench: not built in $build/bench, skipped"
    fi ;;
  esac
done

ran=0
for bench in $benches; do
  name=$(basename "$bench" _bench)
  if [ -n "$BENCH_ONLY" ] && ! echo " $BENCH_ONLY " | grep -q " $name "; then continue; fi
  args=
  [ "$name" = uucp ] && args=$UUCP_BENCH_ARGS
  echo "== ${name}_bench $args"
  # shellcheck disable=SC2086 # the options are words
  { "$bench" $args; echo $? > "$status"; } 2>&1 | tee -a "$log"
  rc=$(cat "$status")
  [ "$rc" = 0 ] || echo "== ${name}_bench failed with exit code $rc"
  ran=1
done
[ "$ran" = 1 ] || { echo "no benchmarks were built in $build/bench"; exit 0; }

echo
echo "== All results: ratio = torvane / best peer (medians); spread = lowest-highest ratio of single rounds"
echo "   MB/s and other rates: above 1.0 is faster; CPU, time and memory figures: below 1.0 is cheaper"
grep '^result	' "$log" | awk -F '\t' '
  { n++; for (i = 2; i <= 7; i++) { cell[n, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    split("figure|torvane|peer|peer value|ratio|spread", head, "|")
    for (i = 2; i <= 7; i++) if (length(head[i - 1]) > w[i]) w[i] = length(head[i - 1])
    line = ""
    for (i = 2; i <= 7; i++) line = line sprintf(i == 2 || i == 4 || i == 7 ? "%-*s  " : "%*s  ", w[i], head[i - 1])
    sub(/ +$/, "", line); print line
    for (r = 1; r <= n; r++) {
      line = ""
      for (i = 2; i <= 7; i++) line = line sprintf(i == 2 || i == 4 || i == 7 ? "%-*s  " : "%*s  ", w[i], cell[r, i])
      sub(/ +$/, "", line); print line
    }
    if (n == 0) print "(no benchmark printed a result line)"
  }'
