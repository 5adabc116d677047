#!/usr/bin/env bash
# scripts/stress draws its progress line only on a terminal; into a file or a
# pipe it writes one line per failed run and the tally, and nothing else.
#   stress_script_test.sh STRESS_SCRIPT PROGRAM
set -u
stress=$1
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Into files: a failing fault, so every run fails fast.
BRELK_FAULT=no-info "$stress" -n 2 -p "$program" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 1 ] || fail "failing runs: exit status $status, expected 1"
if grep -q $'\r' "$work/out" "$work/err"; then fail "a carriage return in non-terminal output"; fi
expected_err='run 1/2 failed: info.json missing: NotFound: No such file or directory (os error 2)
run 2/2 failed: info.json missing: NotFound: No such file or directory (os error 2)'
[ "$(cat "$work/err")" = "$expected_err" ] || fail "stderr was: $(cat "$work/err")"
expected_out='     2  info.json missing: NotFound: No such file or directory (os error 2)'
[ "$(cat "$work/out")" = "$expected_out" ] || fail "stdout was: $(cat "$work/out")"

# Into a pipe, passing: the tally alone.
out=$(BRELK_FAULT= "$stress" -n 1 -p "$program" 2>&1 | cat)
[ "$out" = '     1  pass' ] || fail "passing run printed: $out"

# On a terminal the count is redrawn in place.
if command -v script >/dev/null; then
    BRELK_FAULT=no-info script -qec "'$stress' -n 2 -p '$program'" "$work/typescript" >/dev/null 2>&1
    grep -q $'\r1/2 runs, 1 failed\r2/2 runs, 2 failed' "$work/typescript" ||
        fail "no progress line on a terminal: $(od -c "$work/typescript" | head -5)"
fi

[ "$failures" -eq 0 ] && echo "stress script: all checks passed"
[ "$failures" -eq 0 ]
