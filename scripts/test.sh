#!/usr/bin/env bash
# Installs what the build needs (only what is missing), builds and runs the whole test suite.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/deps.sh

build=build
opts=()
if [ "${1:-}" = "--sanitize" ]; then
    build=build-asan
    # The benchmarks are not tests: the normal build compiles them, this one skips them.
    opts=(-DZQ4M_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DZQ4M_BENCH=OFF)
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
jobs=$(nproc)
cmake -S . -B "$build" "${opts[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 900
