#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-fuzz/) and runs each for a while. A crash, leak or sanitizer report fails the run; the
# input that caused it is left in build-fuzz/artifacts/ and the target's last lines are shown.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default 30 seconds per target, every target
# Each target's corpus grows in build-fuzz/corpus/<target>/, seeded from <dir>/<target>.seeds/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
source scripts/deps.sh
if ! command -v clang++ >/dev/null; then
    zq4m_sudo=()
    [ "$(id -u)" -eq 0 ] || zq4m_sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${zq4m_sudo[@]}" apt-get install -y -qq clang
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZQ4M_FUZZ=ON -DZQ4M_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target zq4m_fuzz_all

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build-fuzz/artifacts
failed=0
while read -r name dir; do
    [ -n "$name" ] || continue
    if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
    corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=()
    [ -d "$dir/$name.seeds" ] && seeds=("$dir/$name.seeds")
    log=build-fuzz/$name.log
    echo "fuzz.sh: $name for ${seconds}s"
    if build-fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$name"- \
        "$corpus" "${seeds[@]}" >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2 | sed "s/^/  /"
    else
        echo "fuzz.sh: $name FAILED; last lines of $log:"
        tail -40 "$log"
        failed=1
    fi
done <build-fuzz/fuzz_targets.txt
exit $failed
