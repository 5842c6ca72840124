#!/usr/bin/env bash
# Load and soak run of the gRPC server on loopback (not part of CI): builds
# the test build, then runs scripts/soak.py against it.
#   soak.sh [SECONDS]   length of the normal round (default 120); a round
#                       with a hostile firmware server follows for a third of it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build-test.sh"
# Debian's own Python, which has python3-grpcio.
exec /usr/bin/python3 "$root/scripts/soak.py" --updater "$root/build-test/nuvek-edge-updater" \
  --pki "$root/build-test/test-pki" --seconds "${1:-120}"
