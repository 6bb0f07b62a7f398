#!/usr/bin/env sh
# git_discard through workspace-probe never deletes a repository: the
# project's own .git, a path inside it, or an untracked nested or bare
# repository each answer an error and leave everything in place.
set -u
probe="$1"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$work"
export GIT_AUTHOR_NAME=Probe GIT_AUTHOR_EMAIL=probe@example.com GIT_COMMITTER_NAME=Probe GIT_COMMITTER_EMAIL=probe@example.com
repo="$work/repo"
git init -q -b main "$repo"
printf 'one\n' >"$repo/a.txt"
git -C "$repo" add a.txt && git -C "$repo" commit -q -m first
git init -q -b main "$repo/nested"
printf 'n\n' >"$repo/nested/n.txt"
git -C "$repo/nested" add n.txt && git -C "$repo/nested" commit -q -m nested
mkdir -p "$repo/holder" && git init -q -b main "$repo/holder/deep"
git init -q --bare "$repo/backup.git"
printf 'two\n' >"$repo/a.txt"
out="$work/out"
for paths in '[".git"]' '["./.git/"]' '[".git/config"]' '["nested"]' '["holder"]' '["backup.git"]' '["a.txt",".git"]'; do
  printf '{"op":"git_discard","args":{"paths":%s}}\n' "$paths" | "$probe" "$repo" >"$out" 2>&1
  grep -q '^err ' "$out" || { echo "FAIL discard $paths answered:"; cat "$out"; failures=$((failures + 1)); }
done
[ -f "$repo/.git/HEAD" ] && [ -f "$repo/.git/config" ] || { echo "FAIL .git touched"; failures=$((failures + 1)); }
[ -f "$repo/nested/.git/HEAD" ] || { echo "FAIL nested repository touched"; failures=$((failures + 1)); }
[ -d "$repo/holder/deep/.git" ] || { echo "FAIL repository inside a folder touched"; failures=$((failures + 1)); }
[ -f "$repo/backup.git/HEAD" ] || { echo "FAIL bare repository touched"; failures=$((failures + 1)); }
# The refused request named a.txt too: checked first, nothing was restored.
[ "$(cat "$repo/a.txt")" = "two" ] || { echo "FAIL a.txt restored by a refused request"; failures=$((failures + 1)); }
[ "$(git -C "$repo" rev-list --count HEAD)" = "1" ] || { echo "FAIL history changed"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "workspace-probe discard: all checks passed"
[ "$failures" -eq 0 ]
