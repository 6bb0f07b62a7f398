#!/usr/bin/env sh
# The relay child's entry: every refusal, help and version requests included,
# as "relay session error: ..." on standard error with status 1 (started by the desktop, in the
# window's language).
set -u
bin="$1"
failures=0

check() {  # name, expected status, expected start of output, output kind, command...
  name=$1 want_rc=$2 want=$3 stream=$4
  shift 4
  errf=$(mktemp)
  out=$("$@" 2>"$errf") ; rc=$?
  err=$(cat "$errf"); rm -f "$errf"
  [ "$stream" = err ] && got=$err || got=$out
  case "$got" in
    "$want"*) ;;
    *) echo "FAIL $name: output begins: $(printf '%s' "$got" | head -n 3)"; failures=$((failures + 1)) ;;
  esac
  if [ "$rc" -ne "$want_rc" ]; then echo "FAIL $name: status $rc, expected $want_rc"; failures=$((failures + 1)); fi
}

C="env -u LC_ALL -u LC_MESSAGES"
check help-en 1 "relay session error: failed to parse relay arguments: Remote AI coding agent controller" err \
  $C LANG=C "$bin" __relay-session --help
check help-zh 1 "relay session error: failed to parse relay arguments: nimbolux 0.1.3
远程 AI Coding Agent 控制器" err $C LANG=zh_CN.UTF-8 "$bin" __relay-session --help
check version 1 "relay session error: failed to parse relay arguments: nimbolux 0.1.3" err "$bin" __relay-session -V
check unknown-arg 1 "relay session error: failed to parse relay arguments: unexpected argument '-p' found" err \
  "$bin" __relay-session shell -p
check no-command 1 "relay session error: no subcommand provided" err "$bin" __relay-session
check no-relay 1 "relay session error: relay session requires --relay <url>" err "$bin" __relay-session shell
check bad-kind 1 "relay session error: invalid session kind \`Bad\`: session kind must start with a lowercase letter or digit" err \
  "$bin" __relay-session tool Bad --cmd x --relay ws://127.0.0.1:8787
check not-mapped 1 "relay session error: recent commands do not map directly to a target command" err \
  "$bin" __relay-session recent
# A relay that refuses the connection (nothing listens on the discard port)
# ends the session before the tool starts; the session file is not written.
project=$(mktemp -d)
check refused-relay 1 "relay session error: initial relay connection failed; claude was not started. Start or check the relay, then run nimbolux again: failed to connect relay ws://127.0.0.1:9/ws?room_id=" err \
  "$bin" __relay-session claude --project "$project" --relay ws://127.0.0.1:9
# Started by the desktop, the child speaks the window's language, its prefix too, and points at the
# tab's reopen.
check refused-relay-gui-zh 1 "中继会话出错: 首次连接中继失败，claude 未启动。请检查中继地址，然后重新打开会话: failed to connect relay ws://127.0.0.1:9/ws?room_id=" err \
  env NIMBOLUX_GUI_SESSION_ID=t1 NIMBOLUX_GUI_LANG=zh LANG=C "$bin" __relay-session claude --project "$project" --relay ws://127.0.0.1:9
check refused-relay-gui-en 1 "relay session error: initial relay connection failed; claude was not started. Check the relay address, then reopen the session: failed" err \
  env NIMBOLUX_GUI_SESSION_ID=t1 NIMBOLUX_GUI_LANG=en LANG=zh_CN.UTF-8 "$bin" __relay-session claude --project "$project" --relay ws://127.0.0.1:9
if [ -e "$project/.nimbolux/session_claude.json" ]; then
  echo "FAIL refused-relay: the session file was written"; failures=$((failures + 1))
fi
# The archive, database and Unicode libraries (and the many they need) are loaded by the first
# archive listing, database preview or text beyond ASCII that needs them, never by a child's start.
loads=$(LD_DEBUG=files "$bin" __relay-session claude --project "$project" --relay ws://127.0.0.1:9 2>&1 >/dev/null)
case "$loads" in
  *file=libc.so.6*) ;;
  *) echo "FAIL lazy-libraries: the loader reported no loads"; failures=$((failures + 1)) ;;
esac
early=$(printf '%s\n' "$loads" | grep -oE 'file=lib(archive|sqlite3|icuuc)[^ ]*' | sort -u | tr '\n' ' ')
if [ -n "$early" ]; then echo "FAIL lazy-libraries: loaded at start: $early"; failures=$((failures + 1)); fi
rm -rf "$project"

[ "$failures" -eq 0 ] && echo "all relay entry checks passed"
exit "$failures"
