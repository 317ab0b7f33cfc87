#!/usr/bin/env bash
# Checks a built job library's binary boundary: exactly the four dotted
# exports, no undefined symbols, no NEEDED entries, an unwind table header,
# and no fused multiply-add instruction anywhere in its code.
# Usage: check_boundary.sh LIBRARY.so NAMES
#   NAMES: the expected exports, sorted, one a line (the build writes it from
#   boundary/job_abi.h)
set -u
lib=$1
names=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

[ "$(wc -l <"$names")" = 4 ] || fail "expected four export names in $names"
expected=$(cat "$names")
exports=$(nm -D --defined-only "$lib" | awk '{print $NF}' | LC_ALL=C sort)
[ "$exports" = "$expected" ] || fail "exports differ from the four entry points:"$'\n'"$exports"

imports=$(nm -D --undefined-only "$lib")
[ -z "$imports" ] || fail "undefined symbols:"$'\n'"$imports"

needed=$(readelf -d "$lib" | grep NEEDED)
[ -z "$needed" ] || fail "NEEDED entries:"$'\n'"$needed"

readelf -lW "$lib" | grep -q GNU_EH_FRAME || fail "no PT_GNU_EH_FRAME: hosts cannot unwind through the library"

fma=$(objdump -d --no-show-raw-insn "$lib" | grep -E '\bv?fn?m(add|sub)[0-9a-z]*\b')
[ -z "$fma" ] || fail "fused multiply-add instructions:"$'\n'"$fma"

[ "$failed" = 0 ] && echo "boundary ok: $lib"
exit "$failed"
