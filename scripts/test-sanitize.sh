#!/usr/bin/env bash
# Builds the engine's tests and the application's parser tests with clang's AddressSanitizer and
# UndefinedBehaviorSanitizer, in the folder the fuzz targets are built in (the libraries are
# compiled once for both), and runs them. The whole application is not sanitized: its window,
# tray and server tests would double the CI time for code that reads no untrusted bytes of its
# own.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
TESTS='^(drelm_[a-z0-9_]+_test|json_test|records_test|config_toml_test|config_json_test|docs_test)$'

bash scripts/configure-fuzz.sh "$BUILD"
mapfile -t targets < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\([a-z0-9_]*\): phony$/\1/p' |
  grep -E "$TESTS" | sort -u)
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

supp="$PWD/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -R "$TESTS"
