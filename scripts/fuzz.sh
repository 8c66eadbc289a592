#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-fuzz/) and runs each for a while. A crash, leak or sanitizer report fails the run; the
# input that caused it is left in build-fuzz/artifacts/ and the target's last lines are shown.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default 30 seconds per target, every target
# Each target's corpus grows in build-fuzz/corpus/<target>/, seeded from <dir>/<target>.seeds/, with the
# dictionary <dir>/<target>.dict when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
zq4m_fuzz_wrap=()
source scripts/fuzz-build.sh
mkdir -p build-fuzz/artifacts
failed=0
while read -r name dir; do
    [ -n "$name" ] || continue
    if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
    zq4m_fuzz_inputs_of "$name" "$dir"
    log=build-fuzz/$name.log
    echo "fuzz.sh: $name for ${seconds}s"
    if build-fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$name"- \
        "${zq4m_fuzz_inputs[@]}" >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -2 | sed "s/^/  /"
    else
        echo "fuzz.sh: $name FAILED; last lines of $log:"
        tail -40 "$log"
        failed=1
    fi
done <build-fuzz/fuzz_targets.txt
exit $failed
