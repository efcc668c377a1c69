#!/usr/bin/env bash
# The main job: installs what is missing, builds the system and runs it in a
# private system root under a temporary directory (nothing touches /etc or /var).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-demo -j "$(nproc)"
exec bash scripts/demo-run.sh build-demo
