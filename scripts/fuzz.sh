#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) and runs each for SECONDS
# seconds from its seeds and fixtures, JOBS targets at a time. The fixed seed makes a run
# repeatable; what a run finds is kept in <build>/artifacts and the run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
SECONDS_EACH=${SECONDS_EACH:-30}
TARGETS=${FUZZ_TARGETS:-json config vault msgpack key catalog script http documents}

bash scripts/configure-fuzz.sh "$BUILD"
cmake --build "$BUILD" -j "$JOBS" --target fuzz_targets
mkdir -p "$BUILD/artifacts"

run_one() {
  local build=$1 seconds=$2 t=$3
  mkdir -p "$build/corpus/$t"
  if ! "./$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -seed=1 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" $(ls -d "tests/fuzz/$t/seeds" "tests/fuzz/$t/fixtures" 2>/dev/null) \
      >"$build/fuzz-$t.log" 2>&1; then
    echo "== fuzz $t failed:"
    tail -40 "$build/fuzz-$t.log"
    return 1
  fi
  echo "== fuzz $t for $seconds s: $(grep -E '^Done' "$build/fuzz-$t.log" | head -1)"
}
export -f run_one
printf '%s\n' $TARGETS | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ "$BUILD" "$SECONDS_EACH" {}
