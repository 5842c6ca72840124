#!/usr/bin/env bash
# Prints, one per line, the CMake options that build with Debian's hardening
# flags for ARCH, as a Debian package build would (fortified libc calls, stack
# protector, full RELRO; lintian checks the packaged program for them).
# Usage: mapfile -t options < <(scripts/hardening-flags.sh arm64)
set -euo pipefail
arch=${1:?usage: hardening-flags.sh ARCH}
cd "$(dirname "$0")/.."
flags() {
  # CMake picks its own optimisation level; the package strips debug info anyway.
  DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2" \
    dpkg-buildflags --get "$1"
}
echo "-DCMAKE_CXX_FLAGS=$(flags CPPFLAGS) $(flags CXXFLAGS)"
echo "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)"
