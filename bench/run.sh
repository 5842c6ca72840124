#!/usr/bin/env bash
# Benchmarks of the download path. Builds the test build (its test CA lets the
# program trust the loopback HTTPS server), then compares the updater with a
# named reference measured in the same run: the curl command line tool (same
# libcurl) fetching the same objects to /dev/null.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-test"
"$root/scripts/build-test.sh" >/dev/null
exec python3 "$root/bench/download_bench.py" --updater "$build_dir/nuvek-edge-updater" \
  --pki "$build_dir/test-pki" --server "$root/tests/support/https_server.py" "$@"
