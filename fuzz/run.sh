#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs one of them for a while.
# Usage: fuzz/run.sh TARGET [SECONDS]   e.g. fuzz/run.sh ipp_reply_fuzz 120
# Seeds are in fuzz/corpus/<name without _fuzz>; new finds go to build/fuzz/corpus/<name>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz/run.sh TARGET [SECONDS]}
seconds=${2:-60}
build=$root/build/fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVRA_FUZZ=ON -DKELVRA_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target "$target"
name=${target%_fuzz}
mkdir -p "$build/corpus/$name"
seeds=()
for dir in "$root/fuzz/corpus/$name" "$root/fuzz/corpus/${name%_*}"; do
  if [[ -d $dir ]]; then seeds=("$dir"); break; fi
done
exec "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$build/corpus/$name" "${seeds[@]}"
