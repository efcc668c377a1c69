#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of
# it with the project's .clang-format; lists the files. Generated sources are
# not tracked, so they are not checked. Each clang-format process checks a
# batch of files (one process per file cost more in start-up than in checks).
set -euo pipefail
cd "$(dirname "$0")/.."
# clang-format names each violation "<file>:<line>:<col>: error: ..."; a file
# it cannot read at all is reported the same way by the exit status below.
out=$(git ls-files -z '*.c' '*.cpp' '*.h' |
  xargs -0 -r -n 200 -P "$(nproc)" clang-format --dry-run -Werror 2>&1 >/dev/null) || rc=$?
bad=$(printf '%s\n' "$out" | sed -n 's/^\([^:]*\.\(c\|cpp\|h\)\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  printf 'not formatted: %s\n' $bad
  exit 1
fi
if [ "${rc:-0}" -ne 0 ]; then
  printf '%s\n' "$out" >&2
  exit 1
fi
