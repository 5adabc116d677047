#!/usr/bin/env bash
# scripts/stress running the Windows program under wine: a .exe path is run
# through wine by itself, -w asks for it; the tally and the kept files are as
# natively, and no carriage return of the Windows output reaches the tally.
#   stress_wine_test.sh STRESS_SCRIPT PROGRAM_EXE
set -u
stress=$1
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
cd "$work" || exit 1

# A failing fault, so every run fails fast; two at a time.
BRELK_FAULT=no-info "$stress" -n 2 -j 2 -k kept -p "$program" >out 2>err
expect "failing runs: exit status" "$?" 1
if grep -q $'\r' out err; then fail "a carriage return in the tally or log"; fi
expect "failing runs: log" "$(sort err)" "run 1/2 failed: info.json missing: NotFound: File not found. (os error 2)
run 2/2 failed: info.json missing: NotFound: File not found. (os error 2)"
expect "failing runs: tally" "$(cat out)" "     2  info.json missing: NotFound: File not found. (os error 2)
        kept: kept/run-1.txt kept/run-2.txt
2 failures in 2 runs: a failure rate of 100 %; at 95 % confidence it lies between 34 % and 100 %"
for n in 1 2; do
  expect "run-$n.txt's first line" "$(head -1 "kept/run-$n.txt")" \
    "stress: run $n of 2 (STRESS_RUN=$n) of $program under wine: exit status 101"
  grep -q "^thread 'stream_and_hook_check_deliver_exactly_once' ([0-9]*) panicked at " "kept/run-$n.txt" ||
    fail "kept/run-$n.txt holds no failure report"
done

# Passing, with -w.
BRELK_FAULT= "$stress" -n 2 -w -p "$program" >out 2>err
expect "passing runs: exit status" "$?" 0
expect "passing runs: tally" "$(cat out)" "     2  pass
0 failures in 2 runs: a failure rate above 78 % is ruled out at 95 % confidence"
expect "passing runs: log" "$(cat err)" ""

[ "$failures" -eq 0 ] && echo "stress script under wine: all checks passed"
[ "$failures" -eq 0 ]
