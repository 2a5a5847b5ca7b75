#!/usr/bin/env bash
# Builds the engine's tests and the application's parser tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in their own folder, and runs them. The whole application is not
# sanitized: its window, tray and server tests would double the CI time for code that reads no
# untrusted bytes of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${SANITIZE_BUILD:-build-sanitize}
JOBS=${JOBS:-$(nproc)}
TESTS='^(drelm_[a-z0-9_]+_test|json_test|records_test|config_toml_test|config_json_test)$'
FLAGS=()
[ "${CI:-}" = true ] && FLAGS+=(-DNUSK_WERROR=ON)

# Configured every time, so the list below holds the test targets added since the last run.
cmake -S . -B "$BUILD" -G Ninja -DNUSK_SANITIZE=ON "${FLAGS[@]}" >/dev/null
mapfile -t targets < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\([a-z0-9_]*\): phony$/\1/p' |
  grep -E "$TESTS" | sort -u)
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

supp="$PWD/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -R "$TESTS"
