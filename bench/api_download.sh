#!/usr/bin/env bash
# Document download benchmark, run by hand (Release build, see bench/README.md):
# ApiClient::download_file beside `curl -o` of the same address followed by `sync` of the file
# (the same durability: the agent flushes every document), three alternating rounds of
# 1 GiB, then the real size boundary once: exactly 4 GiB (kept) and 4 GiB + 1 byte (refused,
# no file left). Files go to a temporary folder under build/ and are removed.
# Usage: bench/api_download.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
bin=$build/bench/api_bench
if [[ ! -x $bin ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_BENCH=ON -DKELVRA_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target api_bench
fi
work=$(mktemp -d -p "$root/build" api-download-XXXXXX)
trap 'rm -rf "$work"' EXIT

coproc SERVER { "$bin" serve; }
read -r port <&"${SERVER[0]}"
url=http://127.0.0.1:$port/bytes
gib=1073741824

curl_run() {  # label file [sync]
  local start end size
  start=$(date +%s.%N)
  curl -sS -o "$2" "$url/$gib"
  [[ ${3:-} == sync ]] && sync "$2"
  end=$(date +%s.%N)
  size=$(stat -c %s "$2")
  awk -v l="$1" -v s="$start" -v e="$end" -v n="$size" \
    'BEGIN { printf "%-22s bytes=%d seconds=%.3f MiB/s=%.1f\n", l, n, e - s, n / 1048576 / (e - s) }'
  rm -f "$2"
}
api_run() {  # label file
  printf '%-22s ' "$1"
  "$bin" download "$url/$gib" "$2"
  rm -f "$2"
}

# The agent flushes every document to the disk before it counts as downloaded, so curl -o is
# followed by sync of its file. Each round runs on a RAM file system (the flush costs nothing:
# transfer and write path alone) and on the build disk.
shm=/dev/shm
[[ -d $shm && -w $shm ]] || shm=$work
echo "== 1 GiB, three rounds"
for round in 1 2 3; do
  curl_run "curl -o + sync (tmpfs)" "$shm/kelvra-bench-curl.bin" sync
  api_run "ApiClient (tmpfs)" "$shm/kelvra-bench-api.bin"
  curl_run "curl -o + sync (disk)" "$work/curl.bin" sync
  api_run "ApiClient (disk)" "$work/api.bin"
done

echo "== size boundary"
printf '%-22s ' "4 GiB"
"$bin" download "$url/4294967296" "$work/exact.bin"
rm -f "$work/exact.bin"
printf '%-22s ' "4 GiB + 1 byte"
"$bin" download "$url/4294967297" "$work/over.bin" || true
if [[ -e $work/over.bin ]]; then echo "FAIL: the refused file was left behind"; exit 1; fi
echo "no file left after the refused download"

exec {SERVER[1]}>&-
wait "$SERVER_PID" 2>/dev/null || true
