#!/usr/bin/env sh
# The test host's command line: --help answers and exits 0 without serving, any other argument
# is refused before it serves, none serves and ends with its input.
set -u
host="$1"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL $1"; echo "--- stdout:"; cat "$work/out"; echo "--- stderr:"; cat "$work/err"; failures=$((failures + 1)); }

for help in --help -h; do
  "$host" "$help" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  [ "$rc" -eq 0 ] || fail "$help: exit $rc"
  grep -q '^usage: nimbolux_test_host' "$work/out" || fail "$help: no usage line"
  grep -q 'NIMBOLUX_TEST_RELAY_CHILD' "$work/out" || fail "$help: the environment is not described"
  ! grep -q '^http://' "$work/out" || fail "$help: it served"
done

for args in --bogus "--port 0" extra; do
  # shellcheck disable=SC2086  # the arguments split on purpose
  "$host" $args >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  [ "$rc" -ne 0 ] || fail "$args: exit 0"
  grep -qF -- "unknown option ${args%% *}" "$work/err" || fail "$args: no message"
  ! grep -q '^http://' "$work/out" || fail "$args: it served"
done

NIMBOLUX_TEST_CONFIG_DIR="$work/config" "$host" >"$work/out" 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 0 ] || fail "no arguments: exit $rc"
grep -q '^http://127\.0\.0\.1:[0-9]*/#token=[0-9a-f]*$' "$work/out" || fail "no arguments: no URL line"

[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"
