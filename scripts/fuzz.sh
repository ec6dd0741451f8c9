#!/usr/bin/env bash
# Fuzzes one entry point of fuzz/targets.hpp, under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the committed corpus.
#   scripts/fuzz.sh <target> [seconds]        e.g. scripts/fuzz.sh json_reader 600
# By default with korv_fuzz, the in-process loop guided by edge coverage
# (build-fuzz/); findings land in build-fuzz/findings/<target>/ (crash-*,
# hang-*; queue/ holds the inputs that reached new edges).
# FUZZ_ENGINE=afl runs afl-fuzz (Debian's afl++, afl-g++) instead, one process
# per input (build-afl/findings/<target>/default/{crashes,hangs}).
# A finding worth keeping goes into fuzz/corpus/<target>/ once it is fixed, so
# the normal build's test replays it.
set -euo pipefail
target=${1:?target name}
seconds=${2:-600}
here=$(cd "$(dirname "$0")/.." && pwd)
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

if [ "${FUZZ_ENGINE:-loop}" = afl ]; then
  build="$here/build-afl"
  if [ ! -f "$build/build.ninja" ]; then
    CC=afl-gcc CXX=afl-g++ cmake -S "$here" -B "$build" -G Ninja -DKORV_FUZZERS=ON -DKORV_SANITIZE=ON \
      -DKORV_BUILD_TESTS=OFF -DKORV_BUILD_BENCH=OFF
  fi
  AFL_QUIET=1 cmake --build "$build" -j4 --target "korv_fuzz_$target"
  mkdir -p "$build/findings/$target"
  export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
  ASAN_OPTIONS=$ASAN_OPTIONS:symbolize=0 exec afl-fuzz -V "$seconds" -m none -t 2000 -i "$here/fuzz/corpus/$target" \
    -o "$build/findings/$target" -- "$build/korv_fuzz_$target"
fi

build="$here/build-fuzz"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DKORV_FUZZERS=ON -DKORV_FUZZ_COVERAGE=ON -DKORV_SANITIZE=ON \
    -DKORV_BUILD_TESTS=OFF -DKORV_BUILD_BENCH=OFF
fi
cmake --build "$build" -j4 --target korv_fuzz
exec "$build/korv_fuzz" "$target" "$seconds" "$here/fuzz/corpus/$target" "$build/findings/$target"
