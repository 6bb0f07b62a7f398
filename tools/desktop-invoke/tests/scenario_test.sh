#!/usr/bin/env sh
# The reviewers' scenario through desktop-invoke: a clone of a bare remote is
# changed, staged, committed and pushed; status, history, summary and refs
# show each step. git's own configuration is kept out (temporary HOME).
set -u
invoke="$1"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME="Ada Tester" GIT_AUTHOR_EMAIL=ada@example.com
export GIT_COMMITTER_NAME="Ada Tester" GIT_COMMITTER_EMAIL=ada@example.com
mkdir -p "$HOME"
git init -q --bare -b main "$work/remote.git"
git clone -q "$work/remote.git" "$work/project" 2>/dev/null
p="$work/project"
printf 'one\n' >"$p/a.txt"
git -C "$p" add a.txt && git -C "$p" commit -q -m first && git -C "$p" push -q origin main 2>/dev/null

check() {  # name, expected exit status, expected output line, command, json
  out=$("$invoke" "$4" "$5" 2>&1)
  rc=$?
  if [ "$rc" -ne "$2" ] || [ "$out" != "$3" ]; then
    printf 'FAIL %s: status %s, output: %s\n  expected %s: %s\n' "$1" "$rc" "$out" "$2" "$3"; failures=$((failures + 1))
  fi
}
matches() {  # name, grep -E pattern, command, json
  out=$("$invoke" "$3" "$4" 2>&1)
  printf '%s\n' "$out" | grep -qE -- "$2" || { printf 'FAIL %s: %s\n' "$1" "$out"; failures=$((failures + 1)); }
}

printf 'two\n' >"$p/b.txt"
check status 0 '{"is_repo":true,"branch":"main","changes":[{"path":"b.txt","index_status":null,"worktree_status":"?"}]}' \
  git_workspace_status "{\"project\":\"$p\"}"
check stage 0 null git_stage_paths "{\"project\":\"$p\",\"paths\":[\"b.txt\"]}"
check staged 0 '{"is_repo":true,"branch":"main","changes":[{"path":"b.txt","index_status":"A","worktree_status":null}]}' \
  git_workspace_status "{\"project\":\"$p\"}"
matches commit '^"\[main [0-9a-f]+\] add b' git_create_commit "{\"project\":\"$p\",\"message\":\"add b\",\"amend\":false}"
check ahead 0 '{"is_repo":true,"branch":"main","upstream":"origin/main","ahead":1,"behind":0,"operation":null}' \
  git_repository_summary "{\"project\":\"$p\"}"
matches push '^"Enumerating objects.*To [^"]*remote.git[^"]* main -> main"$' git_remote_operation "{\"project\":\"$p\",\"operation\":\"push\",\"forceWithLease\":false}"
check pushed 0 '{"is_repo":true,"branch":"main","upstream":"origin/main","ahead":0,"behind":0,"operation":null}' \
  git_repository_summary "{\"project\":\"$p\"}"
matches history '^\[\{"hash":"[0-9a-f]{40}","short_hash":"[0-9a-f]+","parents":\["[0-9a-f]{40}"\],"refs":\["HEAD -> main","origin/main"\],"author":"Ada Tester","date":"[^"]+","subject":"add b"\},\{.*"parents":\[\],.*"subject":"first"\}\]$' \
  git_workspace_history "{\"project\":\"$p\",\"skip\":0,\"limit\":10}"
check refs 0 '[{"name":"main","kind":"local","current":true},{"name":"origin/main","kind":"remote","current":false}]' \
  git_list_refs "{\"project\":\"$p\"}"
[ "$(git -C "$work/remote.git" log -1 --format=%s main)" = "add b" ] || { echo "FAIL remote head"; failures=$((failures + 1)); }

# Refusals: an argument error names its key and command; an unknown command.
check missing-key 1 '"invalid args `paths` for command `git_stage_paths`: command git_stage_paths missing required key paths"' \
  git_stage_paths "{\"project\":\"$p\"}"
check unknown 1 '"Command git_stage_path not found"' git_stage_path '{}'
check unsupported 1 '"unsupported remote operation"' git_remote_operation "{\"project\":\"$p\",\"operation\":\"Push\",\"forceWithLease\":false}"

# A project naming programs in its own config and attributes: every look of
# the panel answers, and none of its programs ran.
h="$work/hostile"
sh "$(dirname "$0")/../../../workspace/tests/hostile-repo.sh" "$h/repo" "$h"
matches hostile-status '"path":"a.txt","index_status":null,"worktree_status":"M"' git_workspace_status "{\"project\":\"$h/repo\"}"
matches hostile-diff '\+six' git_workspace_diff "{\"project\":\"$h/repo\",\"relativePath\":\"a.txt\",\"staged\":false}"
matches hostile-show '\+two' git_workspace_commit_diff "{\"project\":\"$h/repo\",\"commit\":\"$(git -C "$h/repo" rev-parse HEAD)\"}"
matches hostile-history '"subject":"second"' git_workspace_history "{\"project\":\"$h/repo\",\"skip\":0,\"limit\":10}"
matches hostile-refs '"origin/main"' git_list_refs "{\"project\":\"$h/repo\"}"
matches hostile-summary '"upstream":"origin/main"' git_repository_summary "{\"project\":\"$h/repo\"}"
ran=$(ls "$h/markers" | tr "\n" " ")
[ -z "$ran" ] || { printf 'FAIL hostile: the project'"'"'s programs ran: %s\n' "$ran"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
