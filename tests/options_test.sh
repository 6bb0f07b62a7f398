#!/usr/bin/env sh
# A program's command line, from a table of cases: tests/options_test.sh PROGRAM CASES
# Each line of CASES runs PROGRAM once, in a fresh empty folder, with its input empty:
#   EXIT|ARGUMENTS|CHECK|CHECK...
# EXIT: 0 (it exits 0) or refused (any other status). ARGUMENTS split at spaces; leading
# NAME=value words go to its environment instead. Each CHECK is "out REGEX" (a line of its
# output matches), "!out REGEX" (none does) or "err REGEX" (a line of its error output matches),
# REGEX a basic regular expression. Empty lines and lines starting with # are skipped.
set -u
program="$1"
cases="$2"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL $1"; echo "--- stdout:"; cat "$work/out"; echo "--- stderr:"; cat "$work/err"; failures=$((failures + 1)); }

# run_case ARGUMENTS: runs the program in a fresh folder; its exit status is this one's.
run_case() (
  set -f
  rm -rf "$work/cwd" && mkdir "$work/cwd" && cd "$work/cwd" || exit 125
  words=$1
  set --
  in_env=1
  for word in $words; do
    case $in_env$word in
      1[A-Z_]*=*) export "$word" ;;
      *) in_env=0; set -- "$@" "$word" ;;
    esac
  done
  exec "$program" "$@" >"$work/out" 2>"$work/err" </dev/null
)

while IFS='|' read -r want args checks; do
  case $want in '' | '#'*) continue ;; esac
  run_case "$args"
  rc=$?
  case $want in
    0) [ "$rc" -eq 0 ] || fail "$args: exit $rc" ;;
    refused) [ "$rc" -ne 0 ] || fail "$args: exit 0" ;;
    *) echo "FAIL $cases: no such exit '$want'"; failures=$((failures + 1)) ;;
  esac
  rest=$checks
  while [ -n "$rest" ]; do
    check=${rest%%|*}
    case $rest in *'|'*) rest=${rest#*|} ;; *) rest= ;; esac
    text=${check#* }
    case ${check%% *} in
      out) grep -q -e "$text" "$work/out" || fail "$args: no output line '$text'" ;;
      '!out') ! grep -q -e "$text" "$work/out" || fail "$args: an output line '$text'" ;;
      err) grep -q -e "$text" "$work/err" || fail "$args: no error line '$text'" ;;
      *) echo "FAIL $cases: no such check '$check'"; failures=$((failures + 1)) ;;
    esac
  done
done <"$cases"

[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"
