#!/usr/bin/env bash
# The test command: installs what is missing; builds the fuzz targets with
# clang and runs each briefly on its seed corpus; builds everything in Release
# (the benchmarks too, which are built but never run here) and runs the
# tests labelled "valgrind" under valgrind and those labelled "shape" (the
# shipped libraries' link shape, the layering check); builds the kernel modules'
# tests once more with ThreadSanitizer and runs them; then builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVIX_FUZZ=ON
cmake --build build-fuzz --target fuzzers -j "$jobs"
ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$jobs"

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-release -j "$jobs"
ctest --test-dir build-release -L 'valgrind|shape' --output-on-failure -j "$jobs"

# The kernel modules run receive paths and registry changes on several
# threads: their tests (only those, to keep this step short) under
# ThreadSanitizer, stopping at the first report.
tsan=-fsanitize=thread
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_BENCH=OFF \
  -DCMAKE_C_FLAGS="$tsan" -DCMAKE_CXX_FLAGS="$tsan" -DCMAKE_EXE_LINKER_FLAGS="$tsan" \
  -DCMAKE_SHARED_LINKER_FLAGS="$tsan"
cmake --build build-tsan --target kelvo_test halvor_test halvor_hooks_test halvor_ops_test kernel_shim_test tavix-boot -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -R '^(Kelvo|Halvor|Shim)' \
  --output-on-failure --no-tests=error -j "$jobs"

cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=ON
cmake --build build-ci -j "$jobs"
ctest --test-dir build-ci --output-on-failure --no-tests=error -j "$jobs" --timeout 600
