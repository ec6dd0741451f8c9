#!/usr/bin/env bash
# The end of a test run: every test that skipped, with the reason it gave
# (Google Test's "Skipped" message, from ctest's log of the run), every row
# of a test's table that was skipped while the test went on (its
# "[ skipped ] <row>: <reason>" line, tests/support/skipped_row.hpp), and every
# disabled test, with the reason its code gives (the "// Disabled: ..."
# comment above it). ctest's log is written anew at each run.
#   scripts/test-summary.sh <build-folder>
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0

# A skipped test's output holds "<file>:<line>: Skipped", the reason, then
# "[  SKIPPED ] <name>"; a skipped row's, its own line.
skips=$(awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); taking = 0; next }
  /^<end of output>$/ { taking = 0; next }
  /^\[ skipped \] / && name != "" { row = $0; sub(/^\[ skipped \] /, "", row); printf "  %s, its row %s\n", name, row; next }
  / Skipped$/ && name != "" { at = $0; sub(/: Skipped$/, "", at); reason = ""; taking = 1; next }
  /^\[  SKIPPED \]/ && taking { printf "  %s: %s (%s)\n", name, reason, at; taking = 0; next }
  taking { sub(/^[ \t]+/, ""); if ($0 != "") reason = reason == "" ? $0 : reason " " $0 }
' "$log")
if [ -n "$skips" ]; then
  echo "[run-tests] $(printf '%s\n' "$skips" | wc -l) skipped (tests, or rows of a test), each for what this machine lacks:"
  printf '%s\n' "$skips"
fi

# ctest logs a disabled test with no command; its code holds
# TEST(DISABLED_Suite, Name) or TEST_F(Suite, DISABLED_Name).
disabled_tests=$(awk '/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
                      /^Command: ""$/ { print name }' "$log")
if [ -n "$disabled_tests" ]; then
  echo "[run-tests] $(printf '%s\n' "$disabled_tests" | wc -l) disabled:"
  while read -r test; do
    suite=${test%%.*} name=${test#*.}
    reason=$( (grep -rh -B12 -E "TEST(_F)?\((DISABLED_$suite, *$name|$suite, *DISABLED_$name)\)" "$here/../tests" \
      --include='*.cpp' || true) |
      awk '/^\/\/ Disabled: / { sub(/^\/\/ Disabled: /, ""); text = $0; taking = 1; next }
           taking && /^\/\/ / { sub(/^\/\/ /, ""); text = text " " $0; next }
           { taking = 0 }
           END { print text }')
    echo "  $test: ${reason:-(no \"// Disabled:\" comment above it in tests/)}"
  done <<< "$disabled_tests"
fi
[ -n "$skips$disabled_tests" ] || echo "[run-tests] no test skipped or disabled"
