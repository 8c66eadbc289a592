#!/usr/bin/env bash
# Fuzz figures: builds the libFuzzer targets as scripts/fuzz.sh does (build-fuzz/) and runs every
# target for SECONDS, one at a time at the lowest priority (nice 19), each from the corpus kept
# in build-fuzz/corpus/<target>/ (seeded from <dir>/<target>.seeds/). Prints one table row per
# target: executions, the coverage libFuzzer reports at the end (cov: edges, ft: features), the
# corpus size, the seconds run and the findings (a crash, leak, timeout or sanitizer report; its
# input is left in build-fuzz/artifacts/). A finding ends that target's run early and makes the
# script's status non-zero. An input may take 30 s before it counts as a timeout (fuzz.sh: 10 s):
# at nice 19 on a busy machine the first input, which sets up the harness, can wait that long.
#   scripts/fuzz-figures.sh [SECONDS] [TARGET...]     default 240 seconds per target, every target
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-240}
shift || true
zq4m_fuzz_wrap=(nice -n 19)
source scripts/fuzz-build.sh >/dev/null
mkdir -p build-fuzz/artifacts build-fuzz/figures
rows=()
status=0
targets=$(cat build-fuzz/fuzz_targets.txt)   # read once: a reconfigure may rewrite the file
while read -r name dir; do
    [ -n "$name" ] || continue
    if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
    zq4m_fuzz_inputs_of "$name" "$dir"
    log=build-fuzz/figures/$name.log
    echo "fuzz-figures.sh: $name for ${seconds}s" >&2
    t0=$(date +%s.%N)
    nice -n 19 build-fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$name"- "${zq4m_fuzz_inputs[@]}" \
        >"$log" 2>&1
    rc=$?
    t1=$(date +%s.%N)
    # The last status line libFuzzer printed ("#N ... cov: C ft: F corp: K/..."), and its counts.
    last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: [0-9]+' | tail -1)
    execs=$(grep -E '^stat::number_of_executed_units:' "$log" | tail -1 | awk '{print $2}')
    [ -n "$execs" ] || execs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
    cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | awk '{print $2}')
    ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | awk '{print $2}')
    corp=$(grep -oE 'corp: [0-9]+' <<<"$last" | awk '{print $2}')
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.0f", b - a}')
    if ((rc == 0)); then
        finding=none
    else
        status=1
        finding=$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer)[^(]*|runtime error: .*|ALARM: .*' "$log" |
            head -1 | cut -c1-70)
        art=$(grep -m1 -oE "build-fuzz/artifacts/$name-[^ ]+" "$log")
        finding="${finding:-exit $rc}${art:+ ($art)}"
    fi
    rows+=("| \`$name\` | ${execs:-?} | ${cov:-?} | ${ft:-?} | ${corp:-?} | $secs | $finding |")
    echo "${rows[-1]}" >&2
done <<<"$targets"

echo "| target | executions | edges (cov) | features (ft) | corpus | seconds | findings |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
exit $status
