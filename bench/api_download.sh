#!/usr/bin/env bash
# Document download benchmark, run by hand (Release build, see bench/README.md):
# ApiClient::download_file beside `curl -o` of the same address followed by `sync` of the file
# (the same durability: the agent flushes every document), rounds of 1 GiB on a RAM file system
# and on the build disk, in an order that rotates every round; with --before the api_bench of
# another build (another commit) downloads in the same rounds. Then, unless --no-boundary, the
# real size boundary once: exactly 4 GiB (kept) and 4 GiB + 1 byte (refused, no file left).
# Files go to a temporary folder under build/ and are removed. Ends with the medians (min-max)
# over the rounds and each ApiClient's ratio to curl -o + sync of the same round.
# Usage: bench/api_download.sh [--rounds N] [--before DIR] [--no-boundary] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3 before= boundary=1
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --no-boundary) boundary=; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build=${1:-$root/build/bench}
bin=$build/bench/api_bench
if [[ ! -x $bin ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_BENCH=ON -DKELVRA_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target api_bench
fi
if [[ -n $before && ! -x $before/bench/api_bench ]]; then
  echo "no api_bench in $before/bench (build its api_bench target)" >&2; exit 2
fi
work=$(mktemp -d -p "$root/build" api-download-XXXXXX)
trap 'rm -rf "$work"' EXIT
results=$work/results.txt

coproc SERVER { "$bin" serve; }
read -r port <&"${SERVER[0]}"
url=http://127.0.0.1:$port/bytes
gib=1073741824

# Each line of $results: round medium contestant MiB/s
curl_run() {  # round medium file
  local start end size
  start=$(date +%s.%N)
  curl -sS -o "$3" "$url/$gib"
  sync "$3"
  end=$(date +%s.%N)
  size=$(stat -c %s "$3")
  awk -v r="$1" -v m="$2" -v s="$start" -v e="$end" -v n="$size" \
    'BEGIN { printf "%s %s curl %.1f\n", r, m, n / 1048576 / (e - s) }' | tee -a "$results"
  rm -f "$3"
}
api_run() {  # round medium contestant api_bench file
  local out
  out=$("$4" download "$url/$gib" "$5")
  echo "$1 $2 $3 $out"
  echo "$1 $2 $3 $(sed 's/.*MiB\/s=\([0-9.]*\).*/\1/' <<<"$out")" >>"$results"
  rm -f "$5"
}

# The agent flushes every document to the disk before it counts as downloaded, so curl -o is
# followed by sync of its file. Each round runs on a RAM file system (the flush costs nothing:
# transfer and write path alone) and on the build disk.
shm=/dev/shm
[[ -d $shm && -w $shm ]] || shm=$work
contestants=(curl api)
[[ -n $before ]] && contestants+=(before)
echo "== 1 GiB, $rounds rounds (MiB/s)"
for ((round = 1; round <= rounds; round++)); do
  k=$(((round - 1) % ${#contestants[@]}))
  order=("${contestants[@]:k}" "${contestants[@]:0:k}")
  for medium in tmpfs disk; do
    dir=$shm
    [[ $medium == disk ]] && dir=$work
    for c in "${order[@]}"; do
      case $c in
        curl) curl_run "$round" "$medium" "$dir/kelvra-bench-curl.bin" ;;
        api) api_run "$round" "$medium" api "$bin" "$dir/kelvra-bench-api.bin" ;;
        before) api_run "$round" "$medium" before "$before/bench/api_bench" "$dir/kelvra-bench-before.bin" ;;
      esac
    done
  done
done

/usr/bin/python3 - "$results" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
speed = {(r, m, c): float(v) for r, m, c, v in rows}
rounds = sorted({r for r, _, _ in speed}, key=int)
def spread(xs, f="{:.2f}"):
    return f"{f.format(statistics.median(xs))} ({f.format(min(xs))}-{f.format(max(xs))})"
print(f"\n{len(rounds)} rounds; median (min-max); ratio = MiB/s over curl -o + sync's of the same round and medium\n")
print("| medium | contestant | MiB/s | ratio to curl -o + sync |")
print("|---|---|---|---|")
for m in ("tmpfs", "disk"):
    for c in ("curl", "api", "before"):
        xs = [speed[(r, m, c)] for r in rounds if (r, m, c) in speed]
        if not xs:
            continue
        ratios = [speed[(r, m, c)] / speed[(r, m, "curl")] for r in rounds if (r, m, c) in speed]
        print(f"| {m} | {c} | {spread(xs, '{:.0f}')} | {spread(ratios)} |")
EOF

if [[ -n $boundary ]]; then
  echo "== size boundary"
  printf '%-22s ' "4 GiB"
  "$bin" download "$url/4294967296" "$work/exact.bin"
  rm -f "$work/exact.bin"
  printf '%-22s ' "4 GiB + 1 byte"
  "$bin" download "$url/4294967297" "$work/over.bin" || true
  if [[ -e $work/over.bin ]]; then echo "FAIL: the refused file was left behind"; exit 1; fi
  echo "no file left after the refused download"
fi

exec {SERVER[1]}>&-
wait "$SERVER_PID" 2>/dev/null || true
