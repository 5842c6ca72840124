#!/usr/bin/env bash
# Installs what is missing, builds a test build (the test CA compiled in as an
# extra trusted root, downloads limited to 15 s) and runs its tests through ctest.
#   test.sh [ctest options...]                    build-test/: every test, including a
#                                                 short run of each fuzz target (build-fuzz/)
#   test.sh --sanitize=address [ctest options...] build-asan/: every test under
#                                                 AddressSanitizer + UndefinedBehaviorSanitizer
#   test.sh --sanitize=thread [ctest options...]  build-tsan/: the gRPC server tests under
#                                                 ThreadSanitizer (tests/tsan.supp)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sanitize=
if [[ "${1:-}" == --sanitize=* ]]; then
  sanitize=${1#--sanitize=}
  shift
fi
ctest_args=()
case "$sanitize" in
  "") build_dir="$root/build-test" ;;
  address)
    build_dir="$root/build-asan"
    # Every report ends the process that made it, so the test fails; the
    # fuzz runs belong to the normal build.
    export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest_args=(-E '^fuzz\.')
    ;;
  thread)
    build_dir="$root/build-tsan"
    # Accesses made inside the uninstrumented libraries (gRPC, abseil, curl)
    # through intercepted calls are theirs, not ours. A longer history keeps
    # the earlier access's stack, which reports and suppressions need.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:history_size=4:suppressions=$root/tests/tsan.supp"
    ctest_args=(-R '^(Grpc|UpdateOverGrpc|UpdateStream|AcceptConnection|ListenExclusively)')
    ;;
  *) echo "test.sh: --sanitize takes address or thread, not '$sanitize'" >&2; exit 2 ;;
esac

options=(-DNUVEK_DOWNLOAD_TIMEOUT_SECONDS=15 -DNUVEK_SANITIZE="$sanitize")
# Every test build trusts the one test CA of build-test/, which the arm64
# test build made by .ci/run trusts too.
pki_dir="$root/build-test/test-pki"
if [[ -z "$sanitize" ]]; then
  "$root/scripts/build-test.sh" "${options[@]}"
  if command -v clang++-19 >/dev/null; then
    "$root/scripts/fuzz.sh" --build
  else
    echo "test.sh: clang++-19 missing, the fuzz runs will be skipped" >&2
  fi
elif [[ "$sanitize" == address ]]; then
  "$root/scripts/install-deps.sh"
  "$root/scripts/make-test-pki.sh" "$pki_dir"
  "$root/scripts/build.sh" "$build_dir" -DNUVEK_EXTRA_ROOTS_PEM="$pki_dir/ca.pem" "${options[@]}"
else
  # Only the program and the server tests.
  "$root/scripts/install-deps.sh"
  "$root/scripts/make-test-pki.sh" "$pki_dir"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNUVEK_EXTRA_ROOTS_PEM="$pki_dir/ca.pem" "${options[@]}" >/dev/null
  cmake --build "$build_dir" --target nuvek-edge-updater grpc_server_test grpc_update_test \
    grpc_update_stream_test grpc_listener_test
fi
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" "${ctest_args[@]}" "$@"
