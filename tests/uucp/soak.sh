#!/bin/sh
# make soak: the long UUCP calls at full size (tests/uucp/long_call_test.cpp
# built as uucp_soak), against the real uucico through the damaging relay,
# in groups that run side by side. Each call's figures go to the group's log
# in BUILD/soak and are gathered at the end. Needs root (uucico).
BUILD=${1:-build}
BIN=${SOAK_BIN:-$BUILD/tests/uucp/uucp_soak}
OUT=$BUILD/soak
mkdir -p "$OUT"
rm -f "$OUT"/*.log
run() {
  "$BIN" --gtest_filter="$2" >"$OUT/$1.log" 2>&1
  echo "$?" >"$OUT/$1.rc"
}
run g 'Calls/LongCall.*/clean_g_*' &
run g_noisy 'Calls/LongCall.*/noisy_g_*' &
run large 'Calls/LongCall.*/large_*' &
run f 'Calls/LongCall.*/clean_f_*:Calls/LongCall.*/noisy_f_*' &
run t 'Calls/LongCall.*/clean_t_*' &
run e 'Calls/LongCall.*/clean_e_*' &
run y 'Calls/LongCall.*/clean_y_*' &
run net 'Calls/LongCall.*/net_*' &
run stalled 'Calls/StalledNetworkLine.*' &
wait
status=0
for log in "$OUT"/*.log; do
  group=$(basename "$log" .log)
  grep -h "^[a-z_0-9]*: '" "$log"
  grep -h "^\[  FAILED  \]\|SKIPPED \]" "$log" | sed "s/^/$group: /"
  [ "$(cat "$OUT/$group.rc")" = 0 ] || status=1
done
[ $status = 0 ] && echo "soak: every call passed" || echo "soak: FAILED (logs in $OUT)"
exit $status
