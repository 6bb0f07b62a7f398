#!/usr/bin/env sh
# session-probe runs a local shell: the answer, its output and its end.
set -u
probe="$1"
failures=0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

expect() {  # name, pattern, output
  if ! printf '%s\n' "$3" | grep -q -- "$2"; then
    echo "FAIL $1: no line matching $2"; printf '%s\n' "$3" | head -n 20; failures=$((failures + 1))
  fi
}

out=$(printf '%s\n' \
  '{"cmd":"create_session","args":{"opts":{"id":"","tool":"shell","rows":24,"cols":80}}}' \
  '{"cmd":"write_session","args":{"id":"s1","data":"echo probe-$((6*7)); exit 5\r"}}' \
  '{"cmd":"write_session","args":{"id":"nope","data":"x"}}' \
  '{"cmd":"resize_session","args":{"id":"s1","rows":70000,"cols":1}}' \
  '{"cmd":"get_relay_state","args":{"id":"s1"}}' \
  '{"cmd":"render_qr","args":{}}' \
  | XDG_CONFIG_HOME="$dir" SHELL=/bin/sh "$probe" --linger-ms 10000)

expect answer '^{"cmd":"create_session","answer":{"id":"s1","title":"shell","mode":"local","log_path":null}}$' "$out"
expect output '^{"event":"session://output","payload":{"id":"s1","data":\[' "$out"
expect unknown-session '^{"cmd":"write_session","error":"unknown session nope"}$' "$out"
expect bad-rows '"error":"invalid args `rows` for command `resize_session`: invalid value: integer `70000`, expected u16"' "$out"
expect null-state '^{"cmd":"get_relay_state","answer":null}$' "$out"
expect not-ours '"error":"Command render_qr not found"' "$out"
expect status '^{"event":"session://status","payload":{"id":"s1","state":"exited","code":5}}$' "$out"
# 112 114 111 98 101 45 52 50 = "probe-42", printed by the shell, not echoed input
expect printed '112,114,111,98,101,45,52,50' "$out"

[ "$failures" -eq 0 ] && echo "all session-probe checks passed"
exit "$failures"
