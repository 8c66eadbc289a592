#!/usr/bin/env bash
# The console with its input at its end: brings the system up with the Tcl console as the
# monitor and no terminal (its input is /dev/null), and measures for SECONDS (default 20) how
# often the launcher starts it again and the CPU those starts burn (the ended children's CPU
# time, as the launcher's accounting sums it).
#   scripts/bench-console-eof.sh [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
root=$(mktemp -d "${TMPDIR:-/tmp}/zq4m-eof.XXXXXX")
rmdir "$root"
bash scripts/up.sh --root "$root" --console --quiet </dev/null >/dev/null 2>&1 &
up=$!
vexa=""
for _ in $(seq 400); do
    for p in $(pgrep -x vexa); do
        grep -qz "^ZQ4M_ROOT=$root\$" "/proc/$p/environ" 2>/dev/null && vexa=$p
    done
    [ -n "$vexa" ] && grep -q "spawn /home/zq4m/zq4m_mon.exe" "$root/vexa.log" 2>/dev/null && break
    sleep 0.05
done
[ -n "$vexa" ] || { echo "bench-console-eof: the launcher did not start" >&2; kill -TERM $up; exit 1; }
hz=$(getconf CLK_TCK)
sample() {  # spawns so far, children's CPU ticks so far
    local n t
    n=$(grep -ac "spawn /home/zq4m/zq4m_mon.exe" "$root/vexa.log")
    t=$(awk '{print $16 + $17}' "/proc/$vexa/stat")
    echo "$n $t"
}
read -r n0 t0 < <(sample)
start=$(date +%s.%N)
sleep "$seconds"
read -r n1 t1 < <(sample)
end=$(date +%s.%N)
kill -TERM $up
wait $up 2>/dev/null
awk -v n="$((n1 - n0))" -v t="$((t1 - t0))" -v hz="$hz" -v s0="$start" -v s1="$end" 'BEGIN {
    d = s1 - s0
    printf "console at end of input: %d restarts in %.1f s (%.1f per second), %.2f s CPU (%.0f%% of one core)\n",
           n, d, n / d, t / hz, 100 * t / hz / d
}'
rm -rf "$root"
