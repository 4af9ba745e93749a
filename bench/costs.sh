#!/usr/bin/env bash
# Side by side: the costs of a watched job, a job task's pauses, the realtime session's writes
# and a download's writer, for two Release builds with -DKELVRA_BENCH=ON (each a build folder
# holding bench/costs_bench and bench/realtime_bench), run one after the other in one session.
# The watch runs against a private cupsd of the rig (root), on a queue whose job stays printing
# (one impression, then held, as a printer switched off); the spooler's own CPU is read from
# /proc for each watch.
#
#   sudo bash bench/costs.sh NAME=BUILD NAME=BUILD [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rig=$here/../scripts/cups-rig/rig.sh
(($# >= 2)) || { echo "usage: costs.sh NAME=BUILD NAME=BUILD [SECONDS]" >&2; exit 2; }
builds=("$1" "$2")
seconds=${3:-120}

bash "$rig" start
dir=$(mktemp -d /var/tmp/kelvra-costs-cups.XXXXXX)
export CUPS_SERVER
CUPS_SERVER=$(bash "$rig" local-start "$dir")
queue=kb-costs-$$
cleanup() {
  bash "$rig" reset "$queue" || true
  bash "$rig" local-stop "$dir"
  rm -rf -- "$dir"
}
trap cleanup EXIT
bash "$rig" add-queue "$queue"
bash "$rig" set-mode "$queue" hold
cupsd_pid=$(cat "$dir/state/cupsd.pid")

# utime + stime of the private cupsd, in ms
cupsd_cpu_ms() {
  local stat
  stat=$(cat "/proc/$cupsd_pid/stat")
  stat=${stat##*) }
  read -r -a f <<<"$stat"
  echo $(((f[11] + f[12]) * 1000 / $(getconf CLK_TCK)))
}

for build in "${builds[@]}"; do
  name=${build%%=*} path=${build#*=}
  echo "== $name ($path)"
  before=$(cupsd_cpu_ms)
  "$path/bench/costs_bench" watch "$queue" "$seconds"
  after=$(cupsd_cpu_ms)
  awk -v ms=$((after - before)) -v s="$seconds" 'BEGIN { printf "cupsd_cpu_ms_per_min %.1f\n", ms * 60 / s }'
  "$path/bench/costs_bench" pauses
  "$path/bench/realtime_bench" --broadcasts 100 | grep -E "idle|exceptions"
  "$path/bench/costs_bench" writer 200 1024
done
