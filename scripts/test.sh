#!/usr/bin/env bash
# Installs what is missing, builds a test build in build-test/ (the test CA
# compiled in as an extra trusted root) and runs every test through ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-test.sh"
cd "$root/build-test"
ctest --output-on-failure -j "$(nproc)" "$@"
