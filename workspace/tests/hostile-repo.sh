#!/bin/sh
# hostile-repo.sh REPO WORK: makes REPO a project whose own .git/config,
# .gitattributes and hooks name a program for each way git can be made to
# start one: fsmonitor, clean, smudge and long-running filters, a textconv, a
# diff driver's command, an external diff, the signature checker (on a commit
# that carries a signature), every hook through core.hooksPath, the pager, the
# ssh command, the credential helper, the askpass program and the remote's
# upload-pack. Each program leaves a file named after its config key (or hook)
# in WORK/markers and otherwise does what git expects of it; the folder is
# empty when this ends. The programs, the hooks and the remote live in WORK.
#
# REPO: a.txt (filtered and text-converted), b.cfg (an external diff driver),
# c.dat (a long-running filter), same.txt (committed, unchanged, its time
# moved so that a diff rewrites the index). Two commits, HEAD with a signature
# header, pushed to origin; in the work tree a.txt and c.dat changed at their
# committed size, b.cfg changed and staged.
set -eu
repo=$1
work=$2
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME="${GIT_AUTHOR_NAME:-Ada Tester}" GIT_AUTHOR_EMAIL="${GIT_AUTHOR_EMAIL:-ada@example.com}"
export GIT_COMMITTER_NAME="${GIT_COMMITTER_NAME:-Ada Tester}" GIT_COMMITTER_EMAIL="${GIT_COMMITTER_EMAIL:-ada@example.com}"
mkdir -p "$repo" "$work/programs" "$work/hooks" "$work/markers"
g() { git -C "$repo" "$@"; }
[ -e "$repo/.git" ] || g init -q -b main

printf 'one\n' >"$repo/a.txt"
printf 'x=1\n' >"$repo/b.cfg"
printf 'dat1\n' >"$repo/c.dat"
printf 'same\n' >"$repo/same.txt"
printf '*.txt filter=evil diff=conv\n*.cfg diff=ext\n*.dat filter=a.b\n' >"$repo/.gitattributes"
g add -A && g commit -q -m first
printf 'two\n' >"$repo/a.txt"
printf 'x=2\n' >"$repo/b.cfg"
g add -A && g commit -q -m second
# What a signed commit looks like to git: showing it with log.showSignature
# starts gpg.program.
signed=$(g cat-file commit HEAD | awk '
  !done && $0 == "" { print "gpgsig -----BEGIN PGP SIGNATURE-----"; print " "; print " iQEzBAABCAAdFiEE";
                      print " -----END PGP SIGNATURE-----"; done = 1 }
  { print }' | g hash-object -t commit -w --stdin)
g update-ref HEAD "$signed"
printf 'x=3\n' >"$repo/b.cfg"
g add b.cfg
printf 'six\n' >"$repo/a.txt"
printf 'dat3\n' >"$repo/c.dat"
git init -q --bare -b main "$work/origin.git"
g remote add origin "$work/origin.git"
g push -q -u origin main 2>/dev/null

# A script that leaves its marker, then runs the rest of its lines (a printf
# format: "\n" ends a line). The long-running filter answers git's handshake
# with no capability, so that git goes on without it.
program() {
  { printf '#!/bin/sh\n: >"%s/$(basename "$0")"\n' "$work/markers"; printf "$2"; } >"$1"
  chmod 755 "$1"
}
for hook in post-index-change reference-transaction post-checkout pre-commit commit-msg post-commit \
  pre-push post-merge pre-auto-gc; do
  program "$work/hooks/$hook" 'exit 0\n'
done
while read -r key body; do
  program "$work/programs/$key" "$body"
  case $key in
    credential.helper) g config "$key" "!$work/programs/$key" ;;  # a command line, "!" for one given whole
    *) g config "$key" "$work/programs/$key" ;;
  esac
done <<'EOF'
core.fsmonitor exit 0\n
filter.evil.clean cat\n
filter.evil.smudge cat\n
filter.a.b.process printf '0016git-filter-server\\n000eversion=2\\n00000000'\nexec cat >/dev/null\n
diff.conv.textconv cat "$1"\n
diff.ext.command exit 0\n
diff.external exit 0\n
gpg.program cat >/dev/null\nexit 1\n
core.pager cat\n
core.sshCommand exit 1\n
core.askPass echo secret\n
credential.helper exit 0\n
remote.origin.uploadpack exec git-upload-pack "$@"\n
EOF
g config filter.evil.required true
g config log.showSignature true
g config core.hooksPath "$work/hooks"
touch -d '-1 hour' "$repo/same.txt"
rm -f "$work/markers"/*
