#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer (clang, ASan + UBSan),
# in its own build folder build-fuzz/.
#   fuzz.sh [SECONDS] [TARGET...]  build, then run each target (default: all)
#                                  for SECONDS (default 60); prints its executions
#   fuzz.sh --build                build only
#   fuzz.sh --run SECONDS TARGET   run one target that is built already
#                                  (exit 77, skipped, when it is not)
# A run starts from the seed corpus tests/fuzz/corpus/TARGET/ plus what earlier
# runs kept in build-fuzz/corpus/TARGET/. A finding is saved as
# build-fuzz/artifacts/TARGET-crash-... and fails the script; once mended, copy
# it into the seed corpus so that every later run tries it again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-fuzz"
compiler=clang++-19  # the first Debian clang whose C++23 mode takes GCC 12's <expected>

all_targets() {
  local source
  for source in "$root"/tests/fuzz/*_fuzz.cpp; do
    source=${source##*/}
    echo "${source%_fuzz.cpp}"
  done
}

build() {
  "$root/scripts/install-deps.sh"
  if ! command -v "$compiler" >/dev/null; then
    echo "fuzz: $compiler is not installed" >&2
    return 1
  fi
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$compiler" -DNUVEK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build_dir"
}

run_target() {
  local seconds=$1 name=$2
  local binary="$build_dir/tests/fuzz/fuzz_$name" log="$build_dir/fuzz-$name.log"
  if [[ ! -x "$binary" ]]; then
    echo "fuzz $name: skipped: $binary is not built (scripts/fuzz.sh --build)"
    return 77
  fi
  mkdir -p "$build_dir/corpus/$name" "$build_dir/artifacts"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build_dir/artifacts/$name-" \
      "$build_dir/corpus/$name" "$root/tests/fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $name: FINDING (log: $log)"
    return 1
  fi
  local executions
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz $name: $executions executions in $seconds s, nothing found"
}

case "${1:-}" in
  --build) build; exit ;;
  --run) run_target "$2" "$3"; exit ;;
esac

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then mapfile -t targets < <(all_targets); fi
build
status=0
for name in "${targets[@]}"; do
  run_target "$seconds" "$name" || status=1
done
exit "$status"
