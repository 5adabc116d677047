#!/usr/bin/env bash
# scripts/stress end to end. Most cases drive a stand-in program written here,
# which fails on the runs its plan names with the messages it names, so every
# tally, kept file and closing line is certain; the real programs then show
# the same paths with the reference tool's faults that fail every run.
#   stress_script_test.sh STRESS_SCRIPT RACE_PROGRAM SOAK_PROGRAM
set -u
stress=$1
program=$2
soak_program=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"
cd "$work" || exit 1

# The stand-in: the runner's report, passing or failing as the plan in
# $STANDIN/plan says for this run ("RUN STATUS EOL MESSAGE", EOL lf or crlf;
# MESSAGE is printf %b text, @PID@ becomes this process's id). It notes that
# it started, the environment it saw, and the very bytes it wrote. With
# STANDIN_HOLD="N FILE", the runs after run N wait until FILE exists.
mkdir bin
cat >bin/stream_hook_race <<'EOF'
#!/usr/bin/env bash
n=$STRESS_RUN
trap ': >"$STANDIN/terminated-$n"; exit 143' TERM
: >"$STANDIN/started-$n"
if [ -n "${STANDIN_HOLD:-}" ] && [ "$n" -gt "${STANDIN_HOLD% *}" ]; then
  until [ -e "${STANDIN_HOLD#* }" ]; do sleep 0.01; done
fi
env >"$STANDIN/env-$n"
if [ -n "${SOAK_OUT:-}" ]; then
  # As the soak does: a used history directory is refused.
  if [ -e "$SOAK_OUT/history.jsonl" ]; then echo "error: SOAK_OUT: $SOAK_OUT/history.jsonl exists already" >&2; exit 101; fi
  mkdir -p "$SOAK_OUT" && echo "{\"event\":\"run\",\"seed\":$SOAK_SEED}" >"$SOAK_OUT/history.jsonl"
fi
read -r _ status eol message < <(grep "^$n " "$STANDIN/plan")
report() {
  if [ -z "$status" ]; then
    printf '\nrunning 1 test\ntest t ... ok\n\ntest result: ok. 1 passed\n\n'
    return
  fi
  [ -z "${SOAK_SEED:-}" ] || echo "SOAK_SEED=$SOAK_SEED"
  if [ "$status" != 139 ]; then
    printf '\nrunning 1 test\ntest t ... FAILED\n\nthread '"'t'"' (%d) panicked at tests/t.cpp:1:2:\n' $$
    printf '%b\n' "${message//@PID@/$$}"
    printf 'note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n'
  fi
  echo "a line on standard error" >&2
}
if [ "$eol" = crlf ]; then report 2>&1 | sed 's/$/\r/'; else report 2>&1; fi | tee "$STANDIN/out-$n"
exit "${status:-0}"
EOF
chmod +x bin/stream_hook_race
cp bin/stream_hook_race bin/stream_hook_soak
standin=$work/bin/stream_hook_race
export STANDIN=$work/standin
# fresh PLAN_LINES...: a new stand-in folder with this plan.
fresh() { rm -rf "$STANDIN" && mkdir "$STANDIN" && printf '%s\n' "$@" >"$STANDIN/plan"; }
started() { ls "$STANDIN" | sed -n 's/^started-//p' | sort -n | tr '\n' ' '; }

# Ten runs: one kind twice (its tokens, names, ids and times differ, and one
# of the two reports ends its lines with CR LF), a runner error, a crash
# without a report, another message.
kind_a='assertion failed: stream_count=1 for RACE_TOKEN_body_@PID@_1797@PID@ in /tmp/stream_hook_race_@PID@_00ff@PID@ (thread @PID@, after 0.@PID@s)\nsecond line'
mixed_plan=("3 101 lf $kind_a" "5 101 crlf $kind_a" "2 101 lf info.json missing: NotFound: gone (os error 2)"
            "4 101 lf error: SOAK_SENDERS must be a whole number" "6 139 lf")
masked_a='assertion failed: stream_count=1 for <token> in <temp path> (thread <id>, after <time>)'
expected_tally="     5  pass
     2  $masked_a
        kept: kept/run-3.txt kept/run-5.txt
     1  error: SOAK_SENDERS must be a whole number
        kept: kept/run-4.txt
     1  exit status 139
        kept: kept/run-6.txt
     1  info.json missing: NotFound: gone (os error 2)
        kept: kept/run-2.txt
5 failures in 10 runs: a failure rate of 50 %; at 95 % confidence it lies between 23 % and 77 %"
expected_log="run 2/10 failed: info.json missing: NotFound: gone (os error 2)
run 3/10 failed: $masked_a
run 4/10 failed: error: SOAK_SENDERS must be a whole number
run 5/10 failed: $masked_a
run 6/10 failed: exit status 139"

# One run at a time and three at a time: the same tally, kept files and log
# lines (in the order the runs end), each run numbered as it was started.
for jobs in 1 3; do
  fresh "${mixed_plan[@]}"
  rm -rf kept
  "$stress" -n 10 -j "$jobs" -k kept -p "$standin" >out 2>err
  expect "-j $jobs: exit status" "$?" 1
  expect "-j $jobs: tally" "$(cat out)" "$expected_tally"
  expect "-j $jobs: log" "$(sort -k2,2n err)" "$expected_log"
  if grep -q $'\r' out err; then fail "-j $jobs: a carriage return in the tally or log"; fi
  expect "-j $jobs: kept files" "$(ls kept | tr '\n' ' ')" "run-2.txt run-3.txt run-4.txt run-5.txt run-6.txt "
  for n in 2 3 4 5 6; do
    status=101; [ "$n" = 6 ] && status=139
    expect "-j $jobs: run-$n.txt's first line" "$(head -1 "kept/run-$n.txt")" \
      "stress: run $n of 10 (STRESS_RUN=$n) of $standin: exit status $status"
    cmp -s <(tail -n +2 "kept/run-$n.txt") "$STANDIN/out-$n" || fail "-j $jobs: run-$n.txt does not hold the run's whole output"
  done
done

# Without -k the tally names no files.
fresh "3 101 lf $kind_a"
"$stress" -n 3 -p "$standin" >out 2>/dev/null
expect "without -k: tally" "$(cat out)" "     2  pass
     1  $masked_a
1 failure in 3 runs: a failure rate of 33 %; at 95 % confidence it lies between 6.1 % and 80 %"

# A kind names its first ten files by run number (runs 1 to 12 fail, 13 passes).
plan=()
for n in $(seq 12); do plan+=("$n 101 lf boom"); done
fresh "${plan[@]}"
rm -rf kept
"$stress" -n 13 -j 3 -k kept -p "$standin" >out 2>/dev/null
expect "twelve kept: the kind's files" "$(sed -n 2p out)" \
  "        kept:$(for n in $(seq 10); do printf ' kept/run-%d.txt' "$n"; done) and 2 more"
expect "twelve kept: files" "$(ls kept | wc -l)" 12

# -x: one run at a time, the runs stop at the first failure.
fresh "3 101 lf $kind_a" "5 101 lf $kind_a"
rm -rf kept
"$stress" -n 10 -x -k kept -p "$standin" >out 2>/dev/null
expect "-x: exit status" "$?" 1
expect "-x: tally" "$(cat out)" "     2  pass
     1  $masked_a
        kept: kept/run-3.txt
stopped at the first failure: 3 of 10 runs done
1 failure in 3 runs: a failure rate of 33 %; at 95 % confidence it lies between 6.1 % and 80 %"
expect "-x: runs started" "$(started)" "1 2 3 "
# Three at a time: no run starts after the failure is seen, the runs going
# on then finish, and the count says how many ran. The runs after the failing
# one end only once its file is kept, so they cannot free a slot first.
fresh "3 101 lf $kind_a"
rm -rf kept
STANDIN_HOLD="3 kept/run-3.txt" "$stress" -n 10 -j 3 -x -k kept -p "$standin" >out 2>/dev/null
ran=$(ls "$STANDIN" | grep -c '^started-')
[ "$ran" -ge 3 ] && [ "$ran" -le 5 ] || fail "-x -j 3: $ran runs started, expected 3 to 5"
grep -qx "stopped at the first failure: $ran of 10 runs done" out || fail "-x -j 3: printed $(cat out)"
grep -q "^1 failure in $ran runs: " out || fail "-x -j 3: closing line: $(tail -1 out)"

# An interrupt ends the runs going on (by SIGTERM: runs started by a script
# ignore SIGINT), which are neither counted nor kept; the runs that ended
# before are. Run 1 has ended once run 3 started; runs 2 and 3 wait for a file
# that never comes.
fresh
rm -rf kept
STANDIN_HOLD="1 never" "$stress" -n 5 -j 2 -k kept -p "$standin" >out 2>err &
stress_pid=$!
until [ -e "$STANDIN/started-3" ] && [ -e "$STANDIN/started-2" ]; do sleep 0.01; done
kill -TERM "$stress_pid"
wait "$stress_pid"
expect "interrupted: exit status" "$?" 143
expect "interrupted: tally" "$(cat out)" "     1  pass
interrupted: 1 of 5 runs done
0 failures in 1 run: a failure rate above 95 % is ruled out at 95 % confidence"
expect "interrupted: runs ended" "$(ls "$STANDIN" | grep terminated | tr '\n' ' ')" "terminated-2 terminated-3 "
expect "interrupted: kept" "$(ls kept)" ""

# The closing line: the rate that N clean runs rule out, or the observed
# rate with its interval (rounded outwards).
while IFS='|' read -r runs failing closing; do
  plan=()
  for n in $failing; do plan+=("$n 101 lf boom"); done
  fresh "${plan[@]}"
  "$stress" -n "$runs" -j 4 -p "$standin" >out 2>/dev/null
  expect "closing line of $runs runs failing $failing" "$(tail -1 out)" "$closing"
done <<'EOF'
1||0 failures in 1 run: a failure rate above 95 % is ruled out at 95 % confidence
3||0 failures in 3 runs: a failure rate above 64 % is ruled out at 95 % confidence
200||0 failures in 200 runs: a failure rate above 1.5 % is ruled out at 95 % confidence
200|7 100 150|3 failures in 200 runs: a failure rate of 1.5 %; at 95 % confidence it lies between 0.51 % and 4.4 %
1|1|1 failure in 1 run: a failure rate of 100 %; at 95 % confidence it lies between 20 % and 100 %
EOF

# The soak (by its name): each run gets a seed of its own and a history
# directory of its own; only the failing runs' histories stay, and each kept
# file names its seed and history. The anomalies found join the kind.
soak_standin=$work/bin/stream_hook_soak
verdict='not every acknowledged marker reached the user exactly once\nsent: 3\nlost: 2\nlost in a crash: 0\nduplicated: 1\nunexpected: 0\n  SOAK_MARK_@PID@_1 lost'
fresh "2 101 lf $verdict" "4 101 lf $verdict"
rm -rf kept
env -u SOAK_SEED -u SOAK_OUT "$stress" -n 4 -k kept -p "$soak_standin" >out 2>err
expect "soak: tally" "$(cat out)" "     2  not every acknowledged marker reached the user exactly once (lost, duplicated)
        kept: kept/run-2.txt kept/run-4.txt
     2  pass
2 failures in 4 runs: a failure rate of 50 %; at 95 % confidence it lies between 15 % and 85 %"
expect "soak: kept" "$(ls kept | tr '\n' ' ')" "run-2.history run-2.txt run-4.history run-4.txt "
seeds=$(cat "$STANDIN"/env-* | grep '^SOAK_SEED=' | sort -u | wc -l)
expect "soak: distinct seeds" "$seeds" 4
for n in 2 4; do
  seed=$(grep '^SOAK_SEED=' "$STANDIN/env-$n")
  expect "soak: run $n's history" "$(grep '^SOAK_OUT=' "$STANDIN/env-$n")" "SOAK_OUT=kept/run-$n.history"
  expect "soak: run-$n.txt's lines 2-3" "$(sed -n 2,3p "kept/run-$n.txt")" "stress: $seed (set it to replay the run)
stress: history: kept/run-$n.history (stream_hook_soak --check kept/run-$n.history checks it again)"
  grep -q "\"seed\":${seed#SOAK_SEED=}}" "kept/run-$n.history/history.jsonl" || fail "soak: run $n's history is not its own"
done
# A SOAK_SEED that is set reaches every run, and is said; a SOAK_OUT that is
# set keeps every run's history there, passing runs' too.
fresh "2 101 lf $verdict"
rm -rf kept histories
SOAK_SEED=7 SOAK_OUT=histories "$stress" -n 3 -k kept -p "$soak_standin" >out 2>err
expect "soak, settings set: notes" "$(grep -v '^run ' err)" "stress: SOAK_OUT is set: each run keeps its history in histories/run-N, passing runs too
stress: SOAK_SEED=7 is set: every run uses it"
expect "soak, settings set: seeds" "$(cat "$STANDIN"/env-* | grep '^SOAK_SEED=' | sort | uniq -c)" "      3 SOAK_SEED=7"
expect "soak, settings set: histories" "$(ls histories | tr '\n' ' ')" "run-1 run-2 run-3 "
expect "soak, settings set: kept" "$(ls kept | tr '\n' ' ')" "run-2.txt "
expect "soak, settings set: run-2.txt's lines 2-3" "$(sed -n 2,3p kept/run-2.txt)" "stress: SOAK_SEED=7 (set it to replay the run)
stress: history: histories/run-2 (stream_hook_soak --check histories/run-2 checks it again)"

# Bad command lines: exit status 2, the reason, and no run.
mkdir used && : >used/run-1.txt && : >a-file
while IFS='|' read -r args message; do
  fresh
  # shellcheck disable=SC2086
  "$stress" $args >out 2>err
  status=$?
  expect "'$args': exit status" "$status" 2
  expect "'$args': message" "$(cat err)" "stress: $message
(scripts/stress -h shows the options)"
  expect "'$args': runs started" "$(started)" ""
done <<EOF
-n 0 -p $standin|-n takes a whole number from 1 to 999999999, not '0'
-n 5x -p $standin|-n takes a whole number from 1 to 999999999, not '5x'
-n 1234567890 -p $standin|-n takes a whole number from 1 to 999999999, not '1234567890'
-j 0 -p $standin|-j takes a whole number from 1 to 999999999, not '0'
-l -1 -p $standin|-l takes a whole number from 0 to 999999999, not '-1'
-n|-n needs a value
-q|no option -q
-p $standin extra|unexpected argument 'extra'
-p $work/nothing|no program at '$work/nothing' (build first, or pass -p)
-k used -p $standin|'used' holds kept runs already (run-1.txt); name a new or empty directory
-k a-file/kept -p $standin|cannot make the directory 'a-file/kept'
-k /proc/self -p $standin|cannot write in the directory '/proc/self'
EOF

# A program in a folder whose name holds '=' is run, not taken for a
# setting: its failure is counted.
mkdir 'a=b' && cp "$standin" 'a=b/stream_hook_race'
fresh "1 101 lf boom"
"$stress" -n 2 -p "$work/a=b/stream_hook_race" >out 2>/dev/null
expect "a=b/program: exit status" "$?" 1
expect "a=b/program: runs started" "$(started)" "1 2 "
expect "a=b/program: tally" "$(cat out)" "     1  boom
     1  pass
1 failure in 2 runs: a failure rate of 50 %; at 95 % confidence it lies between 9.4 % and 91 %"

# The closing line has a decimal point under a locale whose numbers have a
# comma (where such a locale is installed and the awk follows it).
comma_locale=
for l in de_DE.UTF-8 de_DE.utf8 fr_FR.UTF-8 fr_FR.utf8; do
  if [ "$(LC_ALL=$l awk 'BEGIN { printf "%.1f", 1.5 }' 2>/dev/null)" = "1,5" ]; then comma_locale=$l; break; fi
done
if [ -n "$comma_locale" ]; then
  fresh "3 101 lf boom"
  LC_ALL=$comma_locale "$stress" -n 3 -p "$standin" >out 2>/dev/null
  expect "under $comma_locale: closing line" "$(tail -1 out)" \
    "1 failure in 3 runs: a failure rate of 33 %; at 95 % confidence it lies between 6.1 % and 80 %"
else
  echo "note: no installed locale writes a decimal comma through awk here; the locale case is not run"
fi
"$stress" -h >out 2>err
expect "-h: exit status" "$?" 0
for option in n j l k x w p h; do grep -q "^  -$option " out || fail "-h does not show -$option"; done

# The real program, into files: a failing fault, so every run fails fast.
rm -rf kept
BRELK_FAULT=no-info "$stress" -n 2 -k kept -p "$program" >out 2>err
expect "failing runs: exit status" "$?" 1
if grep -q $'\r' out err; then fail "a carriage return in non-terminal output"; fi
expect "failing runs: log" "$(cat err)" 'run 1/2 failed: info.json missing: NotFound: No such file or directory (os error 2)
run 2/2 failed: info.json missing: NotFound: No such file or directory (os error 2)'
expect "failing runs: tally" "$(cat out)" '     2  info.json missing: NotFound: No such file or directory (os error 2)
        kept: kept/run-1.txt kept/run-2.txt
2 failures in 2 runs: a failure rate of 100 %; at 95 % confidence it lies between 34 % and 100 %'
for n in 1 2; do
  grep -q "^thread 'stream_and_hook_check_deliver_exactly_once' ([0-9]*) panicked at " "kept/run-$n.txt" ||
    fail "kept/run-$n.txt holds no failure report"
done

# Into a pipe, passing: the tally alone.
out=$(BRELK_FAULT= "$stress" -n 1 -p "$program" 2>&1 | cat)
expect "passing run" "$out" '     1  pass
0 failures in 1 run: a failure rate above 95 % is ruled out at 95 % confidence'

# The real soak with every marker dropped: its history is kept and checks
# again to the same verdict, and the kept file names the run's seed.
rm -rf kept
env -u SOAK_SEED -u SOAK_OUT BRELK_FAULT=drop SOAK_MESSAGES=3 "$stress" -n 1 -k kept -p "$soak_program" >out 2>err
expect "soak: exit status" "$?" 1
expect "soak: tally" "$(cat out)" '     1  not every acknowledged marker reached the user exactly once (lost)
        kept: kept/run-1.txt
1 failure in 1 run: a failure rate of 100 %; at 95 % confidence it lies between 20 % and 100 %'
seed=$(sed -n 's/^stress: \(SOAK_SEED=[0-9]*\) .*/\1/p' kept/run-1.txt)
grep -qx "$seed" kept/run-1.txt || fail "soak: the report does not show the seed kept/run-1.txt names ($seed)"
"$soak_program" --check kept/run-1.history >out 2>&1
expect "soak: --check exit status" "$?" 101
expect "soak: --check verdict" "$(tail -1 out)" "verdict: failed"

# On a terminal the count is redrawn in place.
if command -v script >/dev/null; then
    BRELK_FAULT=no-info script -qec "'$stress' -n 2 -p '$program'" "$work/typescript" >/dev/null 2>&1
    grep -q $'\r1/2 runs, 1 failed\r2/2 runs, 2 failed' "$work/typescript" ||
        fail "no progress line on a terminal: $(od -c "$work/typescript" | head -5)"
fi

[ "$failures" -eq 0 ] && echo "stress script: all checks passed"
[ "$failures" -eq 0 ]
