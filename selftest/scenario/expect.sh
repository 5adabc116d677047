# What the shell tests share, sourced by each: a count of failed checks and
# the two ways to fail one.
failures=0
# fail MESSAGE...
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect NAME ACTUAL EXPECTED
expect() { [ "$2" = "$3" ] || fail "$1 was:
$2
expected:
$3"; }
