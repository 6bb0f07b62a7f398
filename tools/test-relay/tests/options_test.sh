#!/usr/bin/env sh
# The test relay's command line: --help answers and exits 0, a bad command line is refused
# before anything listens, a good one starts and ends with its input.
set -u
relay="$1"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL $1"; echo "--- stdout:"; cat "$work/out"; echo "--- stderr:"; cat "$work/err"; failures=$((failures + 1)); }

"$relay" --help >"$work/out" 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 0 ] || fail "--help: exit $rc"
grep -q '^usage: nimbolux-test-relay' "$work/out" || fail "--help: no usage line"
for option in --port --tls-cert --tls-key --health-status --health-body --ping-ms; do
  grep -q -- "$option" "$work/out" || fail "--help: $option not described"
done

# Each refused command line and the message it gives.
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086  # the arguments split on purpose
  "$relay" $args >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  [ "$rc" -ne 0 ] || fail "$args: exit 0"
  grep -qF -- "$message" "$work/err" || fail "$args: no message '$message'"
  ! grep -q '^port ' "$work/out" || fail "$args: the relay started"
done <<'CASES'
--bogus|unknown option --bogus
--port 0 --bogus 1|unknown option --bogus
--port|--port needs a value
--port abc|--port needs a number
--port 70000|--port needs a number
--ping-ms 0|--ping-ms needs a number
--health-status 2xx|--health-status needs a number
--tls-cert cert.pem|--tls-cert and --tls-key go together
CASES

"$relay" --port 0 --health-status 503 --ping-ms 500 >"$work/out" 2>"$work/err" </dev/null
rc=$?
[ "$rc" -eq 0 ] || fail "good options: exit $rc"
grep -q '^port [1-9][0-9]*$' "$work/out" || fail "good options: no port line"

[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"
