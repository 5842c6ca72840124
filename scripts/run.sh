#!/usr/bin/env bash
# Installs what is missing, builds the production program (no test roots) and
# runs it; arguments pass through. No arguments: gRPC server mode.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build" -DBUILD_TESTING=OFF >&2
exec "$root/build/nuvek-edge-updater" "$@"
