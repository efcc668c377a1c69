#!/usr/bin/env bash
# The main job: installs what is missing, builds the system and runs it in a
# private system root under a temporary directory (nothing touches /etc or /var).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The programs the demo runs (their libraries follow); the tests and
# benchmarks are built by the test command.
cmake --build build-demo -j "$(nproc)" --target portiqd orben tavix-boot tavix-sysctl \
  vosd httpd cli_standin config-writer
exec bash scripts/demo-run.sh build-demo
