#!/usr/bin/env bash
# The test command: installs what is missing; builds the fuzz targets with
# clang and runs each briefly on its seed corpus; builds everything in Release
# (the benchmarks too, which are built but never run here) and runs the
# tests labelled "valgrind" under valgrind; then builds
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
ctest --test-dir build-release -L valgrind --output-on-failure -j "$jobs"

cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=ON
cmake --build build-ci -j "$jobs"
ctest --test-dir build-ci --output-on-failure --no-tests=error -j "$jobs" --timeout 600
