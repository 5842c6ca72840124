#!/usr/bin/env bash
# Cross-builds the program for arm64 edge devices on an amd64 Debian machine,
# installing what is missing first (Debian multi-arch: the cross compiler and
# the :arm64 variants of the libraries). Usage:
#   build-arm64.sh                     production program in build-arm64/
#   build-arm64.sh DIR [cmake options] e.g. a test build with
#                                      -DNUVEK_EXTRA_ROOTS_PEM=build-test/test-pki/ca.pem
# The program is DIR/nuvek-edge-updater; run it here with qemu-aarch64-static.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build-arm64}
shift || true

arm64_packages=(
  g++-aarch64-linux-gnu           # the cross compiler
  dpkg-dev                        # dpkg-buildflags: Debian's hardening flags
  libgrpc++-dev:arm64 libprotobuf-dev:arm64
  libcurl4-openssl-dev:arm64 libssl-dev:arm64 libidn2-dev:arm64
  qemu-user-static                # runs the arm64 program in the tests
  ccache                          # a second arm64 build (test roots) recompiles one file
)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "build-arm64: adding the arm64 architecture to dpkg" >&2
  if ((EUID != 0)); then sudo dpkg --add-architecture arm64; else dpkg --add-architecture arm64; fi
  # install-deps.sh then finds the :arm64 packages missing and updates the lists.
fi
"$root/scripts/install-deps.sh" "${arm64_packages[@]}"

launcher=()
if [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]] && command -v ccache >/dev/null; then
  # Paths relative to the checkout: build folders at the same depth share hits.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
mapfile -t hardening < <("$root/scripts/hardening-flags.sh" arm64)
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.toolchain.cmake" "${hardening[@]}" "${launcher[@]}" "$@" >/dev/null
cmake --build "$build_dir"
