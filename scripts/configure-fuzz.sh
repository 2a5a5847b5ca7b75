#!/usr/bin/env bash
# Configures the clang sanitizer folder shared by `make test-sanitize` and `make fuzz`.
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang-16 CXX=clang++-16 cmake -S . -B "${1:-build-fuzz}" -G Ninja -DNUSK_FUZZ=ON >/dev/null
