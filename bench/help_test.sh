#!/usr/bin/env sh
# Every bench program answers --help with its text and runs nothing:
#   bench/help_test.sh 'PROGRAM [ARG...]' ...
# Each program gets --help; it must exit 0 within 20 s and print at least one line.
set -u
failures=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for program in "$@"; do
  # shellcheck disable=SC2086 # a program with its arguments, split at spaces
  timeout 20 $program --help >"$out" 2>&1 </dev/null
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $program --help: exit $rc"; cat "$out"; failures=$((failures + 1))
  elif [ ! -s "$out" ]; then
    echo "FAIL $program --help: printed nothing"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "all $# answered --help"
exit "$failures"
