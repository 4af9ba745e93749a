#!/usr/bin/env bash
# Clean Release build of the product and its tests, timed:
#   bench/build_time.sh SOURCE_DIR BUILD_DIR [JOBS [TARGET...]]
# ccache is off so that every run compiles everything. Prints CPU (user+sys) and wall seconds.
# With TARGETs, those are built first and timed on their own (the "set"), then the rest of the
# tree (the "rest"); "whole" is the sum. `--core` stands for the targets that exist in every tree
# since the first measured one: the core libraries and their test programs.
set -euo pipefail
src=$1 build=$2 jobs=${3:-4}
shift $(($# < 3 ? $# : 3))
targets=()
for t in "$@"; do
  if [[ $t == --core ]]; then
    targets+=(kelvra_util kelvra_printing kelvra_api kelvra_realtime kelvra_engine
              kelvra_util_tests kelvra_printing_tests kelvra_api_tests kelvra_realtime_tests kelvra_engine_tests)
  else
    targets+=("$t")
  fi
done
rm -rf "$build"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=ON ${KELVRA_BUILD_TIME_CMAKE_ARGS:-} >/dev/null
export CCACHE_DISABLE=1

# timed NAME ARGS...: one timed build step; prints its line and adds it to the whole.
cpu_total=0 wall_total=0
timed() {
  local name=$1; shift
  /usr/bin/time -v -o "$build/time-$name.txt" cmake --build "$build" -j "$jobs" "$@" >"$build/build-$name.log"
  local line
  line=$(awk -F': ' '
    function secs(t,  n, p, i, s) { n = split(t, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; return s }
    /User time/ {u=$2} /System time/ {s=$2} /Elapsed \(wall/ {w=secs($2)}
    END {printf "%.1f %.1f %.1f %.0f", u+s, u, s, w}' "$build/time-$name.txt")
  read -r cpu user sys wall <<<"$line"
  local steps
  steps=$(grep -c '] Building CXX' "$build/build-$name.log" || true)
  printf '%-6s cpu %7.1f s (user %.1f + sys %.1f), wall %5d s, %3d compile steps\n' "$name" "$cpu" "$user" "$sys" "$wall" "$steps"
  cpu_total=$(awk -v a="$cpu_total" -v b="$cpu" 'BEGIN {print a + b}')
  wall_total=$((wall_total + wall))
}

if ((${#targets[@]})); then
  timed set --target "${targets[@]}"
  timed rest
  printf '%-6s cpu %7.1f s, wall %5d s\n' whole "$cpu_total" "$wall_total"
else
  timed whole
fi
