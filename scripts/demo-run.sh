#!/usr/bin/env bash
# Runs the built system in a temporary system root. Argument: the build folder.
set -euo pipefail
build=${1:-build}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export TAVIX_ROOT=$root
echo "system root: $root"
echo "nothing to run yet"
