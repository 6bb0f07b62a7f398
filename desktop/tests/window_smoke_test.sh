#!/usr/bin/env sh
# The real window under Xvfb with a temporary HOME: the page's first call is
# answered, the page's style sheet applies in the window, the window read back
# through GDK shows the page (its QR code is found in the screenshot), and the
# tray's Quit ends the program with status 0.
# Without a display the program prints one line and ends with status 1.
set -u
bin="$1"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/shots" "$work/tmp" "$work/run"
chmod 700 "$work/run"

out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" "$bin" 2>&1); rc=$?
[ "$rc" -eq 1 ] || fail "no display: status $rc"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "no display: more than one line: $out"
case "$out" in *DISPLAY*WAYLAND_DISPLAY*) ;; *) fail "no display: line names neither variable: $out" ;; esac
[ ! -e "$work/home/.config/nimbolux/gui-crash.log" ] || fail "no display: a crash record was written"

if ! command -v xvfb-run >/dev/null 2>&1; then echo "SKIP window: no xvfb-run"; exit "$failures"; fi
# The container has no user namespaces for WebKit's sandbox; only this test turns it off.
# run_window <name> [VAR=value...]: one start under a virtual display until the tray's Quit.
run_window() {
  name=$1; shift
  mkdir -p "$work/$name"
  ( cd "$work" && env HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    NIMBOLUX_TEST_MODE=1 NIMBOLUX_SMOKE_TEST_DIR="$work/$name" "$@" timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" "$bin" \
    >"$work/$name/log" 2>&1 ); rc=$?
  [ "$rc" -eq 0 ] || { fail "$name: status $rc"; cat "$work/$name/log"; }
  [ -s "$work/$name/screenshot.png" ] || fail "$name: no screenshot"
  # The page's style sheet reached the window and applies: it has rules, the body's margin is the
  # sheet's (a browser's own is 8px) and no closed overlay stands on the page.
  styles=$(cat "$work/$name/styles.json" 2>/dev/null)
  rules=$(printf '%s' "$styles" | sed -nE 's/.*"rules":([0-9]+).*/\1/p')
  [ "${rules:-0}" -gt "$min_rules" ] || fail "$name: the style sheet has ${rules:-no} rules: $styles"
  case "$styles" in *'"bodyMargin":"0px"'*) ;; *) fail "$name: the body's margin is not the style sheet's: $styles" ;; esac
  case "$styles" in *'"overlaysShown":0'*) ;; *) fail "$name: closed overlays are shown: $styles" ;; esac
  # copy_image_png's path: the screenshot put on the clipboard comes back with its size.
  [ "$(cat "$work/$name/clipboard.txt" 2>/dev/null)" = "$(cat "$work/$name/screenshot.txt" 2>/dev/null)" ] ||
    fail "$name: clipboard image not read back"
  # The compiled-in icon is the window's; the tray's icon file is gone once the program has ended.
  [ "$(cat "$work/$name/icon.txt" 2>/dev/null)" = "32x32" ] || fail "$name: the window has no icon"
  left=$(ls -A "$work/tmp" "$work/run" 2>/dev/null | grep nimbolux)
  [ -z "$left" ] || fail "$name: files left behind: $left"
}

# The application's page: its first call reached the dispatcher, and its style sheet applies.
min_rules=100 run_window page
# The small test page: the QR code it asked render_qr for is in the window.
min_rules=0 run_window test-page NIMBOLUX_TEST_PAGE=1
if command -v zbarimg >/dev/null 2>&1; then
  got=$(zbarimg --quiet --raw "$work/test-page/screenshot.png" 2>/dev/null)
  [ "$got" = "nimbolux://pair?kind=shell" ] || fail "test-page: the page's QR code is not in the screenshot ($got)"
fi
# Test switches without NIMBOLUX_TEST_MODE=1 from the program's own environment count for nothing,
# and a login shell's profile cannot supply it: the program serves its own page under its own
# policy, writes nothing for the smoke test and does not quit by itself; it names what it ignored.
mkdir -p "$work/no-mode" "$work/home-no-mode"
printf 'NIMBOLUX_TEST_MODE=1; export NIMBOLUX_TEST_MODE\n' >"$work/home-no-mode/.profile"
( cd "$work" && env -u NIMBOLUX_TEST_MODE HOME="$work/home-no-mode" SHELL=/bin/sh TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    NIMBOLUX_TEST_PAGE=1 NIMBOLUX_SMOKE_TEST_DIR="$work/no-mode" \
    xvfb-run -a -s "-screen 0 1280x800x24" timeout 15 "$bin" >"$work/no-mode.log" 2>&1 ); rc=$?
# The time limit ends it (124; xvfb-run may add a complaint of its own), never its own quit (0).
[ "$rc" -ne 0 ] || { fail "no test mode: the program ended by itself"; cat "$work/no-mode.log"; }
[ -z "$(ls -A "$work/no-mode")" ] || fail "no test mode: the smoke test's files were written: $(ls "$work/no-mode")"
for switch in NIMBOLUX_TEST_PAGE NIMBOLUX_SMOKE_TEST_DIR; do
  grep -q "$switch is for tests only" "$work/no-mode.log" || fail "no test mode: $switch not named as ignored"
done

[ "$failures" -eq 0 ] && echo "window smoke test passed"
exit "$failures"
