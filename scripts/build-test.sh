#!/usr/bin/env bash
# Shared by test.sh and bench/run.sh: installs what is missing, makes the test
# PKI and builds the test build in build-test/ (the test CA compiled in as an
# extra trusted root, so the program trusts the loopback HTTPS server).
# Usage: build-test.sh [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-test"
"$root/scripts/install-deps.sh"
"$root/scripts/make-test-pki.sh" "$build_dir/test-pki"
"$root/scripts/build.sh" "$build_dir" -DNUVEK_EXTRA_ROOTS_PEM="$build_dir/test-pki/ca.pem" "$@"
