#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers, starts the servers the tests use and runs
# every test suite. Ends with one summary line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")"
root=$PWD
build=${KELVRA_TEST_BUILD:-$root/build/test}

./scripts/install-deps.sh --desktop || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
count_suite() {  # name passed failed
  echo "== $1: $2 passed, $3 failed"
  passed=$((passed + $2))
  failed=$((failed + $3))
}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE=ON -DKELVRA_WERROR=ON -DKELVRA_E2E_ROOT=ON >/dev/null \
  && cmake --build "$build" -j "$(nproc)"
if [[ $? -ne 0 ]]; then
  echo "build failed"
  echo "0 passed, 1 failed"
  exit 1
fi

for hook in scripts/test-setup.d/*.sh; do
  [[ -e "$hook" ]] || continue
  if ! bash "$hook"; then
    echo "test setup failed: $hook"
    echo "0 passed, 1 failed"
    exit 1
  fi
done

# C++ suites.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest_log=$build/ctest.log
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300) 2>&1 | tee "$ctest_log"
total=$(grep -Eo 'tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | grep -Eo '[0-9]+$' | tail -1)
bad=$(grep -Eo '[0-9]+ tests failed out of' "$ctest_log" | grep -Eo '^[0-9]+' | tail -1)
if [[ -z "$total" ]]; then
  if grep -q 'No tests were found' "$ctest_log"; then total=0; bad=0; else total=0; bad=1; fi
fi
count_suite ctest $((total - bad)) "$bad"

# The Debian package, from a Release build of its own (build/package); tests/package unpacks and
# checks it. A failed package build counts as one failure and its suite does not run.
package_log=$build/package.log
if scripts/package.sh >"$package_log" 2>&1; then
  package_built=1
else
  tail -n 40 "$package_log"
  count_suite "package build" 0 1
  package_built=0
fi
# The same package trusting also the throw-away root of the test build, as the demo's build trusts
# its own (build/package-paired): the window pairs only with a service reached over HTTPS, and the
# stand-in's certificate is no public one. tests/package pairs through that package's window.
if [[ $package_built -eq 1 ]] && KELVRA_PACKAGE_BUILD=$root/build/package-paired scripts/package.sh \
     -DKELVRA_EXTRA_ROOT_CERTIFICATE="$build/e2e-tls/cert.pem" >>"$package_log" 2>&1; then
  :
elif [[ $package_built -eq 1 ]]; then
  tail -n 40 "$package_log"
  count_suite "package build" 0 1
  package_built=0
fi

# Python suites (the fake service, the end-to-end scenarios, the window's page in WebKitGTK, the
# desktop agent under Xvfb, the package).
for suite in tests/fake_service tests/e2e ui/tests tests/desktop tests/package; do
  ls "$suite"/test_*.py >/dev/null 2>&1 || continue
  [[ $suite == tests/package && $package_built -eq 0 ]] && continue
  log=$build/pytest-$(basename "$suite").log
  args=()
  # Each end-to-end scenario runs a whole agent in a desktop of its own and mostly waits for it:
  # three at a time; the user's day (one group of ordered steps on one agent) stays on one worker.
  [[ $suite == tests/e2e ]] && args=(-n 3 --dist loadgroup)
  KELVRA_BUILD_DIR=$build /usr/bin/python3 -m pytest -q -p no:cacheprovider "${args[@]}" "$suite" >"$log" 2>&1
  rc=$?
  cat "$log"
  summary=$(tail -n 1 "$log")
  p=$(grep -Eo '[0-9]+ passed' <<<"$summary" | grep -Eo '^[0-9]+'); p=${p:-0}
  f=$(grep -Eo '[0-9]+ (failed|errors?)' <<<"$summary" | awk '{s += $1} END {print s + 0}')
  if [[ $rc -ne 0 && $f -eq 0 ]]; then f=1; fi
  count_suite "pytest $suite" "$p" "$f"
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
