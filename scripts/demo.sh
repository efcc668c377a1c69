#!/usr/bin/env bash
# The main job: installs what is missing, builds the system and runs it in a
# private system root under a temporary directory (nothing touches /etc or /var).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec bash scripts/demo-run.sh build
