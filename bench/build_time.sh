#!/usr/bin/env bash
# Clean Release build of the product and its tests, timed: bench/build_time.sh SOURCE_DIR BUILD_DIR [JOBS]
# ccache is off so that every run compiles everything. Prints CPU (user+sys) and wall seconds.
set -euo pipefail
src=$1 build=$2 jobs=${3:-4}
rm -rf "$build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=ON >/dev/null
export CCACHE_DISABLE=1
/usr/bin/time -v -o "$build/time.txt" cmake --build "$build" -j "$jobs" >"$build/build.log"
awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} /Elapsed \(wall/ {w=$2}
  END {printf "cpu %.1f s (user %.1f + sys %.1f), wall %s\n", u+s, u, s, w}' "$build/time.txt"
