#!/usr/bin/env bash
# The test command: installs what is missing; builds the product alone with
# g++ in Release, as a packager builds it (without GoogleTest and Google
# Benchmark); then turns the tests on in that tree, builds what the Release
# checks run and runs the tests labelled "valgrind" (the storage engine under
# valgrind), "shape" (the shipped libraries' link shape, the layering) and
# "kill" (the store's kill tests at every point); builds the threaded tests
# once more with clang under ThreadSanitizer and runs them; then builds
# everything, the benchmarks (compiled, never run here) and the fuzz targets
# included, with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# which also runs clang's lock analysis over all of it, and runs every test,
# the kill tests at a stride of their points and each fuzz target on its seed
# corpus and briefly beyond it (every sanitizer report halts a target). At
# its end, and on a failure too, it prints the time each step took.
#
# Environment: TAVIX_FUZZ_SECONDS (seconds each fuzz target runs past its
# corpus, default 1), TAVIX_TEST_JOBS (tests run at once in the Release and
# sanitizer steps, default twice the cores: most tests wait on sockets,
# processes, file syncs and timers, not on a core),
# TAVIX_KILL_STRIDE (the sanitizer step's kill tests stop at every n-th
# point, default 23: a prime, so that the points met do not fall in step
# with a change's repeating pattern of stores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
test_jobs=${TAVIX_TEST_JOBS:-$((2 * jobs))}
fuzz_seconds=${TAVIX_FUZZ_SECONDS:-1}
kill_stride=${TAVIX_KILL_STRIDE:-23}
# The checking trees keep -O2 (and its warnings) with line tables only:
# reports keep their file and line, and full debug data cost a fifth of the
# build. The test programs' own sources build at -O0, where the assertion
# macros compile in half the time, and so do the benchmarks' sources, which
# the sanitizer tree compiles without running. In every tree the test
# programs share one precompiled GoogleTest header (TAVIX_TEST_PCH). In the
# sanitizer tree the test programs' own sources carry AddressSanitizer only:
# the code under test carries both sanitizers, and UndefinedBehaviorSanitizer's
# checks of the assertion macros' own code cost an eighth of the test
# programs' build. In every tree a test program's sources compile sixteen to
# a unit (TAVIX_TEST_UNITY): a source's fixed cost, the shared header and the
# templates each source instantiates again, then comes once a unit. The two
# checking trees are clang's: it compiles the product half again as fast as
# g++ and test sources twice as fast, and the sanitizer tree builds the fuzz
# targets beside the tests (g++ has no libFuzzer). g++'s warnings are
# checked over all product code by the Release tree.
clang_opt='-O2 -gline-tables-only -DNDEBUG'
tsan_test_opt='-O0'
asan_test_opt='-O0;-fno-sanitize=undefined'
test_unity=16

step_names=()
step_times=()
print_steps() {
  local i total=0
  echo
  echo "step times (wall seconds; $(nproc) cores):"
  for i in "${!step_names[@]}"; do
    printf '  %-14s %6ds\n' "${step_names[$i]}" "${step_times[$i]}"
    total=$((total + step_times[i]))
  done
  printf '  %-14s %6ds\n' total "$total"
  # User and system CPU time of every command this script ran (times runs
  # in this shell: in a pipeline it would see a subshell's children only).
  local cpu
  cpu=$(mktemp)
  times >"$cpu"
  sed -n '2s/^/  cpu of the commands (user, system): /p' "$cpu"
  rm -f "$cpu"
}
trap print_steps EXIT
# step <name> <command...>: runs one step and records its wall time, also
# when it fails (the failure still ends the script through set -e).
step() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  step_names+=("$name")
  step_times+=($((SECONDS - start)))
  return "$rc"
}

step deps bash scripts/install-deps.sh

# Every program, library and module with the tests and benchmarks off, as a
# packager builds them: GoogleTest and Google Benchmark are hidden from CMake,
# so a product target that links either fails here. Built with g++ in
# Release, as the README builds it, so that g++'s warnings at -O2 and above
# are checked over all product code. The two hiding switches go unused when
# nothing looks for the packages, which is the point: CMake's note about
# unused switches is left out (--no-warn-unused-cli).
step gcc-product eval '
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
    -DTAVIX_TESTS=OFF -DTAVIX_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON &&
  cmake --build build-release -j "$jobs"'

# The same tree with the tests on builds what the Release checks run: the
# product's objects are built already (their options do not change), so only
# the test programs compile here. They keep Release's optimization: the
# storage tests' own loops run under valgrind, where -O0 doubled their time.
step release-build eval '
  cmake -S . -B build-release -DTAVIX_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF \
    -DTAVIX_TEST_PCH=ON -DTAVIX_TEST_UNITY="$test_unity" &&
  cmake --build build-release --target release_checks -j "$jobs"'
step release-run env TAVIX_KILL_STRIDE=1 ctest --test-dir build-release -L 'valgrind|shape|kill' \
  --output-on-failure --no-tests=error -j "$test_jobs"

# The kernel modules run receive paths and registry changes on several
# threads, and the output library's handles are used from several threads:
# their tests (only those, to keep this step short) under ThreadSanitizer,
# with clang, stopping at the first report.
tsan=-fsanitize=thread
step tsan-build eval '
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$tsan" -DCMAKE_CXX_FLAGS="$tsan" -DCMAKE_EXE_LINKER_FLAGS="$tsan" \
    -DCMAKE_SHARED_LINKER_FLAGS="$tsan" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$clang_opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$clang_opt" \
    -DTAVIX_TEST_COMPILE_OPTIONS="$tsan_test_opt" -DTAVIX_TEST_PCH=ON -DTAVIX_TEST_UNITY="$test_unity" &&
  cmake --build build-tsan --target tsan_checks -j "$jobs"'
step tsan-run env TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L tsan \
  --output-on-failure --no-tests=error -j "$jobs"

# Everything, the benchmarks included (compiled, never run here), and the
# fuzz targets, with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer; clang's -Wthread-safety checks the lock
# annotations of all of it.
step asan-build eval '
  cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$clang_opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$clang_opt" \
    -DTAVIX_TEST_COMPILE_OPTIONS="$asan_test_opt" -DTAVIX_TEST_PCH=ON -DTAVIX_TEST_UNITY="$test_unity" \
    -DTAVIX_FUZZ_SECONDS="$fuzz_seconds" &&
  cmake --build build-ci -j "$jobs"'
# The kill tests fork a process at each point of each change, and under the
# sanitizers each fork costs several times what it costs in Release: here
# they kill at every n-th point (from a place that shifts from case to
# case), while the Release step above kills at every point. The fuzz
# targets replay their corpora and fuzz beyond them here too.
step asan-run env TAVIX_KILL_STRIDE="$kill_stride" ctest --test-dir build-ci --output-on-failure \
  --no-tests=error -j "$test_jobs" --timeout 600
