#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of
# it with the project's .clang-format; lists the files. Generated sources are
# not tracked, so they are not checked. Files are checked in parallel batches.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=$(git ls-files -z '*.c' '*.cpp' '*.h' |
  xargs -0 -r -n 16 -P "$(nproc)" sh -c \
    'for f; do clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "not formatted: $f"; done' sh)
if [ -n "$bad" ]; then
  printf '%s\n' "$bad"
  exit 1
fi
