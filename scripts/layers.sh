#!/usr/bin/env bash
# The layering check (the test suite runs it): fails when flight code includes emulator,
# ground or system-test code, when flight code outside plat/ calls the run-root mapping
# (plat/paths.h) itself, or when two directories include each other.
#
#   scripts/layers.sh [SOURCE_DIR]
#
# Flight code is every source of a flight directory except its tests, benchmarks, fuzz targets
# and test fixtures (files named *_test.cpp, *_bench.cpp, bench_*, fuzz_*, test_*, *fixture*,
# testutil.*), which may use the emulator to make their frames. The mutual-include rule holds
# for every file, tests included.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

flight="lib hw att cen acs mgr vexa mqs acq trk lis pit gml tlm cmd mon2 mon plat"
upper="emu ground systest"

is_test() {
    case "${1##*/}" in
        *_test.cpp | *_bench.cpp | bench_* | fuzz_* | test_* | *fixture* | testutil.*) return 0 ;;
    esac
    return 1
}

fail=0
edges=$(mktemp)
calls=$(mktemp)
trap 'rm -f "$edges" "$calls"' EXIT

# Every quoted include of a project header, as "file dir-of-file dir-included".
while IFS= read -r f; do
    from=${f%%/*}
    { grep -oE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z0-9_]+/[^"]+"' "$f" || true; } |
        sed -E 's/.*"([a-z0-9_]+)\/([^"]+)"/\1\/\2/' |
        while IFS= read -r inc; do
            echo "$f $from ${inc%%/*} $inc"
        done
done < <(find . -path ./build\* -prune -o -path ./.git -prune -o -path ./data -prune -o \
            \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort) >"$edges"

while read -r f from to inc; do
    [ "$from" = "$to" ] && continue
    case " $flight " in *" $from "*) ;; *) continue ;; esac
    case " $upper " in *" $to "*) ;; *) continue ;; esac
    if ! is_test "$f"; then
        echo "layers: flight code $f includes $inc"
        fail=1
    fi
done <"$edges"

# Flight code names things by the system's names and leaves the run-root mapping to the
# platform's own calls (plat/files.h, plat/mqueue.h, plat/proc.h, plat/msg.h).
for dir in $flight; do
    [ "$dir" = plat ] && continue
    [ -d "$dir" ] || continue
    while IFS= read -r f; do
        is_test "$f" && continue
        { grep -nE '\bzq4m_(map_path|map_name|path|name|ipc_suffix|root)[[:space:]]*\(' "$f" || true; } |
            while IFS= read -r hit; do
                echo "layers: flight code $f calls the run-root mapping: ${hit}"
                echo x >>"$calls"
            done
    done < <(find "$dir" \( -name '*.cpp' -o -name '*.h' -o -name '*.y' -o -name '*.l' \) | sort)
done
[ -s "$calls" ] && fail=1

pairs=$(awk '$2 != $3 { print $2, $3 }' "$edges" | sort -u)
while read -r a b; do
    [ -z "$a" ] && continue
    if [[ "$a" < "$b" ]] && grep -qx "$b $a" <<<"$pairs"; then
        echo "layers: $a/ and $b/ include each other:"
        awk -v a="$a" -v b="$b" '($2 == a && $3 == b) || ($2 == b && $3 == a) { print "  " $1 " -> " $4 }' "$edges"
        fail=1
    fi
done <<<"$pairs"

[ "$fail" = 0 ] && echo "layers: ok"
exit "$fail"
