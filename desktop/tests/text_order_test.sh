#!/usr/bin/env sh
# The functions of desktop/app/text-order.txt (an idle relay child's code, scripts/text-order)
# lie together in the program's text, as the link was told to place them, not spread across
# it: the 64 KiB blocks an idle child faults in then hold little else. A few may lie apart
# (a file-local name that another file also has, where only one of them ran).
set -eu
bin=$1 list=$2
syms=$(mktemp)
trap 'rm -f "$syms"' EXIT
nm -S -n --defined-only "$bin" | awk '$3 ~ /^[tTwW]$/ && NF == 4' >"$syms"
awk '
  function hex(t,   v, i) { v = 0; for (i = 1; i <= length(t); ++i) v = v * 16 + index("0123456789abcdef", substr(t, i, 1)) - 1; return v }
  NR == FNR { if (sub(/^\.text\./, "")) want[$0] = 1; next }
  ($4 in want) && !seen[$1]++ {
    a = hex($1); s = hex($2)
    # Runs of listed functions with no gap of 64 KiB between them; the largest run is the group.
    if (n++ == 0 || a - end > 65536) { run = 0; start = a }
    run += s; size += s; end = a + s
    if (run > best) { best = run; span = end - start }
  }
  END {
    if (n == 0) { print "FAIL: none of the listed functions is in the program"; exit 1 }
    printf "%d listed functions, %d KiB of code; %d KiB of it together in %d KiB\n", n, size / 1024, best / 1024, span / 1024
    if (best < size * 0.9 || span > best * 1.25 + 65536) {
      print "FAIL: the listed functions are spread across the text"; exit 1
    }
  }
' "$list" "$syms"
