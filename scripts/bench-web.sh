#!/usr/bin/env bash
# Memory and CPU of the ground station with its page open: brings the system up (scripts/up.sh,
# --web 0), opens the page in headless Chromium (ground/web/browser_check.cjs, which also sends
# one command from it) and keeps it open for the given time, sampling every 10 s the ground
# station's resident memory and CPU time (/proc) and the page's JavaScript heap and DOM size.
#
#   scripts/bench-web.sh [--minutes N] [--build DIR]      (default 10 minutes, build/)
#
# Needs the build (scripts/test.sh) and chromium (scripts/deps.sh installs it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minutes=10
build=$here/build
while (($#)); do
    case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--build DIR]" >&2; exit 2 ;;
    esac
done
pw=$(ls -d "$build"/vendor/playwright-*/ 2>/dev/null | head -1)
[ -n "$pw" ] || { echo "bench-web: no playwright-core under $build/vendor (configure the build)" >&2; exit 1; }
[ -x /usr/bin/chromium ] || { echo "bench-web: /usr/bin/chromium missing (scripts/deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zq4m-bench-web.XXXXXX")
run=$work/run
hold=$((minutes * 60))
bash "$here/scripts/up.sh" --build "$build" --root "$run" --plain --web 0 --duration $((hold + 300)) \
    >"$work/up.txt" 2>&1 &
up=$!
stop() {
    kill -TERM "$up" 2>/dev/null || true
    wait "$up" 2>/dev/null || true
}
trap 'stop; exit 130' INT TERM

url=""
for _ in $(seq 600); do
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$run/gse.txt" 2>/dev/null | head -1) && [ -n "$url" ] && break
    sleep 0.1
done
[ -n "$url" ] || { echo "bench-web: the page did not come up" >&2; cat "$work/up.txt" >&2; stop; exit 1; }
gse=""
for p in /proc/[0-9]*; do
    if { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q "^$build/bin/zq4m_gse .*--root $run "; then
        gse=${p#/proc/}
        break
    fi
done
[ -n "$gse" ] || { echo "bench-web: ground station not found" >&2; stop; exit 1; }
echo "bench-web: system in $run, page $url, ground station pid $gse; page open for $minutes min"

# The ground station: seconds, resident kB, CPU ticks (user + system), threads.
tck=$(getconf CLK_TCK)
(
    t0=$(date +%s.%N)
    while kill -0 "$gse" 2>/dev/null; do
        rss=$(awk '/^VmRSS/ {print $2}' "/proc/$gse/status" 2>/dev/null) || break
        thr=$(awk '/^Threads/ {print $2}' "/proc/$gse/status" 2>/dev/null) || break
        cpu=$(awk '{print $14 + $15}' "/proc/$gse/stat" 2>/dev/null) || break
        echo "$(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { print a - b }') $rss $cpu $thr"
        sleep 10
    done
) >"$work/gse.samples" &
sampler=$!

node "$here/ground/web/browser_check.cjs" "$pw" "$url" "$work/page.png" "noop" --hold "$hold" \
    --metrics "$work/page.json" >"$work/page.out" 2>&1 || { echo "bench-web: browser failed" >&2; cat "$work/page.out" >&2; }
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
packets=$(wc -l <"$run/gse.jsonl")
stop

python3 - "$work" "$tck" "$packets" <<'EOF'
import json, sys
work, tck, packets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
g = [list(map(float, l.split())) for l in open(work + "/gse.samples") if len(l.split()) == 4]
p = json.load(open(work + "/page.json"))
# From the first sample with the page open (the second) to the last.
a, b = g[1], g[-1]
span = b[0] - a[0]
cpu = (b[2] - a[2]) / tck / span * 100
rss = [x[1] for x in g[1:]]
print(f"ground station, {span / 60:.1f} min with the page open:")
print(f"  resident memory {a[1] / 1024:.1f} MiB at start, {b[1] / 1024:.1f} MiB at end, {max(rss) / 1024:.1f} MiB at most")
print(f"  CPU {cpu:.1f}% of one core on average; {int(b[3])} threads")
print(f"  packets decoded over the whole run: {packets}")
h0, h1 = p[0], p[-1]
mins = (h1['t'] - h0['t']) / 60000
print(f"page ({mins:.1f} min between first and last sample):")
print(f"  JavaScript heap {h0['heap'] / 2**20:.1f} MiB -> {h1['heap'] / 2**20:.1f} MiB (max {max(x['heap'] for x in p) / 2**20:.1f} MiB)")
print(f"  DOM nodes {int(h0['nodes'])} -> {int(h1['nodes'])}; updates pushed {h1['updates'] - h0['updates']} "
      f"({(h1['updates'] - h0['updates']) / max(1e-9, (h1['t'] - h0['t']) / 1000):.1f} a second)")
EOF
echo "bench-web: samples in $work (gse.samples, page.json, page.png)"
