#!/usr/bin/env bash
# Telemetry latency benchmark of the whole running system: brings the tracker up in a fresh run
# root (scripts/up.sh) with zq4m_latency holding the serial lines in place of the ground
# station, and measures for N ACS packets the time from the vertical sync that released the
# telemetry cycle to the packet's last byte read from the ACS line "/dev/ser2": median, 90th
# and 99th percentile and worst, against the frame period, with the measurement's own error.
#
#   scripts/bench-latency.sh [--build DIR] [--count N] [--load N] [--rt] [--scenario FILE]
#                            [--samples FILE] [--no-rt]
#
#   --count N      ACS packets to measure (default 3000, about 5 minutes)
#   --load N       run N busy loops beside the system for the whole measurement
#   --rt           the tracker's programs under real-time scheduling (ZQ4M_RT=1)
#   --no-rt        the measuring threads under ordinary scheduling too
#   --samples FILE one line per packet (tlm_count, sync count, latency in ms, verdict, confirmed)
# The system's own output stays in the run root (vexa.log, emu.log), named at the end.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
scenario=$here/data/scenarios/orion.scn
load=0
lat_args=()
while (($#)); do
    case "$1" in
    --build) build=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --count) lat_args+=(--count "$2"); shift 2 ;;
    --samples) lat_args+=(--samples "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"); shift 2 ;;
    --load) load=$2; shift 2 ;;
    --rt) export ZQ4M_RT=1; shift ;;
    --no-rt) lat_args+=(--no-rt); shift ;;
    --scenario) scenario=$2; shift 2 ;;
    -h|--help) sed -n 2,16p "$0"; exit 0 ;;
    *) echo "bench-latency.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[[ $load =~ ^[0-9]+$ ]] || { echo "bench-latency.sh: --load wants a count" >&2; exit 2; }
[ -x "$build/bin/zq4m_latency" ] || {
    echo "bench-latency.sh: $build/bin/zq4m_latency is not built (cmake --build $build)" >&2
    exit 1
}

load_pids=()
stop_load() {
    local p
    for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null; done
    load_pids=()
}
trap 'stop_load; exit 130' INT
trap 'stop_load; exit 143' TERM
for ((i = 0; i < load; i++)); do
    bash -c 'while :; do :; done' &
    load_pids+=($!)
done

sched=ordinary
[ "${ZQ4M_RT:-}" = 1 ] && sched="real-time (ZQ4M_RT=1)"
echo "bench-latency.sh: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $load busy loops," \
    "tracker scheduling $sched"
bash "$here/scripts/up.sh" --build "$build" --scenario "$scenario" --holder "$build/bin/zq4m_latency" "${lat_args[@]}"
rc=$?
stop_load
exit $rc
