#!/usr/bin/env sh
# The real window under Xvfb with a temporary HOME: the page's first call is
# answered, the window read back through GDK shows the page (its QR code is
# found in the screenshot), and the tray's Quit ends the program with status 0.
# Without a display the program prints one line and ends with status 1.
set -u
bin="$1"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/shots"

out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" "$bin" 2>&1); rc=$?
[ "$rc" -eq 1 ] || fail "no display: status $rc"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "no display: more than one line: $out"
case "$out" in *DISPLAY*WAYLAND_DISPLAY*) ;; *) fail "no display: line names neither variable: $out" ;; esac
[ ! -e "$work/home/.config/nimbolux/gui-crash.log" ] || fail "no display: a crash record was written"

if ! command -v xvfb-run >/dev/null 2>&1; then echo "SKIP window: no xvfb-run"; exit "$failures"; fi
# The container has no user namespaces for WebKit's sandbox; only this test turns it off.
( cd "$work" && HOME="$work/home" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  NIMBOLUX_SMOKE_TEST_DIR="$work/shots" timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" "$bin" \
  >"$work/log" 2>&1 ); rc=$?
[ "$rc" -eq 0 ] || { fail "window: status $rc"; cat "$work/log"; }
[ -s "$work/shots/screenshot.png" ] || fail "window: no screenshot"
if command -v zbarimg >/dev/null 2>&1; then
  got=$(zbarimg --quiet --raw "$work/shots/screenshot.png" 2>/dev/null)
  [ "$got" = "nimbolux://pair?kind=shell" ] || fail "window: the page's QR code is not in the screenshot ($got)"
fi
[ "$failures" -eq 0 ] && echo "window smoke test passed"
exit "$failures"
