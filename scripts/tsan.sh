#!/usr/bin/env bash
# ThreadSanitizer run of the agent's state tests (accounts side by side, the window state,
# power events, quit), kept out of ./test.sh because a TSan build of the core takes longer
# than the whole test command. Warnings are not errors here: GCC 12 gives false
# "maybe-uninitialized" warnings in optimised sanitizer builds. Usage: scripts/tsan.sh [gtest filter]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/tsan
export CCACHE_DIR=${CCACHE_DIR:-/work/.ccache} CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target kelvra_agent_tests
# halt_on_error: a single race fails the run.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
KELVRA_SOURCE_DIR=$root "$build/agent/kelvra_agent_tests" --gtest_filter="${1:-*}"
