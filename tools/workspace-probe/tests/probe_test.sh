#!/usr/bin/env sh
# Drives workspace-probe over a fixture project: JSON and hex request lines,
# listing, search, refusals, bad lines and the exit status.
set -u
probe="$1"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
project="$work/project"
mkdir -p "$project/src" "$project/node_modules/x"
printf 'fn main() {}\n' >"$project/src/main.rs"
printf 'hello probe\n' >"$project/README.md"

expect() {  # name, output file, text that must appear as a whole line
  if ! grep -qxF -- "$3" "$2"; then
    echo "FAIL $1: no line: $3"; echo "--- output:"; cat "$2"; failures=$((failures + 1))
  fi
}

out="$work/out"
"$probe" "$project" >"$out" 2>&1 <<'REQ'
# capabilities, then a listing of the root
{"op":"capabilities"}
{"op":"list_directory","args":{"path":"","offset":0,"limit":100},"id":"r-list"}

{"op":"search_files","args":{"query":"SRC/Main","limit":20}}
{"op":"git_checkout","args":{"reference":"--detach"}}
{"op":"list_directory","args":{"path":"../","offset":0,"limit":1}}
84aa726571756573745f6964a26831aa70726f6a6563745f6964d9203030303030303030303030303030303030303030303030303030303030303030b0646561646c696e655f756e69785f6d73cfffffffffffffffffa96f7065726174696f6e82a26f70ac7365617263685f66696c6573a46172677382a57175657279a6524541444d45a56c696d69740a
{"op":"capabilities","project_id":"ffffffffffffffffffffffffffffffff"}
{"op":"capabilities","deadline_unix_ms":1}
REQ
rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL status $rc for good lines"; failures=$((failures + 1)); }
expect capabilities "$out" 'ok {"kind":"capabilities","value":{"files":true,"git_read":true,"git_write":true,"shell":true,"directory_page_size":100,"directory_entry_limit":1000,"git_history_page_size":20,"text_preview_limit":524288,"image_preview_limit":1048576,"shell_limit":3}}'
expect list-header "$out" '> list_directory r-list'
grep -q '^ok {"kind":"directory","value":{"path":"","entries":\[{"name":"src","path":"src","is_directory":true,.*{"name":"README.md","path":"README.md","is_directory":false,"size":12,' "$out" \
  || { echo "FAIL listing"; failures=$((failures + 1)); }
grep -q 'node_modules' "$out" && { echo "FAIL node_modules listed"; failures=$((failures + 1)); }
grep -q '^ok {"kind":"file_search","value":{"entries":\[{"name":"main.rs","path":"src/main.rs",' "$out" \
  || { echo "FAIL search"; failures=$((failures + 1)); }
expect invalid-ref "$out" 'err invalid_request "invalid ref" retryable=false'
expect outside "$out" 'err path_outside_project "path is outside the current project" retryable=false'
expect hex-request "$out" '> search_files h1'
grep -q '^ok {"kind":"file_search","value":{"entries":\[{"name":"README.md","path":"README.md",' "$out" \
  || { echo "FAIL hex search"; failures=$((failures + 1)); }
expect timeout "$out" 'err timeout "workspace request timed out" retryable=true'
# Every answer comes with the envelope's hex.
[ "$(grep -c '^response [0-9a-f]*$' "$out")" -eq 8 ] || { echo "FAIL response hex count"; failures=$((failures + 1)); }

# A file read through the probe.
"$probe" "$project" >"$out" 2>&1 <<'REQ'
{"op":"read_file","args":{"path":"README.md","max_bytes":65536,"image_variant":"thumbnail"}}
REQ
if grep -q '^ok ' "$out"; then
  grep -q '"content":"hello probe\\n"' "$out" || { echo "FAIL read_file content"; cat "$out"; failures=$((failures + 1)); }
fi

# Bad lines are reported and make the status 1; the good ones still run.
printf '%s\n' 'not hex' '{"op":"nope"}' '{"op":"cancel","args":{"target_request_id":"x"}} trailing' '{"op":"cancel","args":{"target_request_id":"x"}}' \
  | "$probe" "$project" >"$out" 2>&1
rc=$?
[ "$rc" -eq 1 ] || { echo "FAIL status $rc for bad lines"; failures=$((failures + 1)); }
expect bad-hex "$out" 'error line 1: neither JSON nor hex'
grep -q '^error line 2: unknown variant `nope`' "$out" || { echo "FAIL unknown op"; failures=$((failures + 1)); }
grep -q '^error line 3: ' "$out" || { echo "FAIL trailing text"; failures=$((failures + 1)); }
expect ack "$out" 'ok {"kind":"ack"}'

# Git through the probe, in a repository of its own with a bare remote.
export HOME="$work/home" GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$work"
export GIT_AUTHOR_NAME=Probe GIT_AUTHOR_EMAIL=probe@example.com GIT_COMMITTER_NAME=Probe GIT_COMMITTER_EMAIL=probe@example.com
repo="$work/repo"
git init -q -b main "$repo" && git init -q --bare -b main "$work/origin.git"
printf 'one\n' >"$repo/a.txt"
git -C "$repo" add a.txt && git -C "$repo" commit -q -m first
git -C "$repo" remote add origin "$work/origin.git" && git -C "$repo" push -q -u origin main 2>/dev/null
printf 'two\n' >"$repo/a.txt"
"$probe" "$repo" >"$out" 2>&1 <<'REQ'
{"op":"git_status"}
{"op":"git_stage","args":{"paths":["a.txt"]}}
REQ
grep -q '^ok {"kind":"git_status","value":{"branch":"main","changes":\[{"path":"a.txt",' "$out" \
  || { echo "FAIL git status"; cat "$out"; failures=$((failures + 1)); }
grep -q '^ok {"kind":"git_mutation",' "$out" || { echo "FAIL git stage"; cat "$out"; failures=$((failures + 1)); }
[ "$(git -C "$repo" diff --cached --name-only)" = "a.txt" ] || { echo "FAIL a.txt not staged"; failures=$((failures + 1)); }
"$probe" "$repo" >"$out" 2>&1 <<'REQ'
{"op":"git_commit","args":{"message":"Change a","amend":false,"push_after":false}}
{"op":"git_remote","args":{"kind":"push"}}
REQ
[ "$(git -C "$work/origin.git" log -1 --format=%s main)" = "Change a" ] || { echo "FAIL not pushed"; cat "$out"; failures=$((failures + 1)); }
grep -q '^event #1 {"kind":"git_progress","value":{"operation_id":"Push-[0-9]*","phase":"completed","message":"\[Push\] origin/main · 1 commit · [0-9a-f]\{7\} → [0-9a-f]\{7\} · OK","percent":100,"completed":true,"success":true}}$' "$out" \
  || { echo "FAIL push event"; cat "$out"; failures=$((failures + 1)); }

"$probe" --help | grep -q '^usage: workspace-probe ROOT' || { echo "FAIL help"; failures=$((failures + 1)); }
"$probe" "$work/missing" </dev/null >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL missing root status"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "workspace-probe: all checks passed"
[ "$failures" -eq 0 ]
