#!/usr/bin/env bash
# Installs what is missing, builds a test build in build-test/ (the test CA
# compiled in as an extra trusted root) and runs every test through ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-test"
"$root/scripts/install-deps.sh"
"$root/scripts/make-test-pki.sh" "$build_dir/test-pki"
"$root/scripts/build.sh" "$build_dir" -DNUVEK_EXTRA_ROOTS_PEM="$build_dir/test-pki/ca.pem"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" "$@"
