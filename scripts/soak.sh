#!/usr/bin/env bash
# Soak: the running system built with AddressSanitizer and UndefinedBehaviorSanitizer, tracking
# Orion's belt, with a worker killed at random every few seconds. At the end it reports the
# sanitizer reports (and leaks of the programs that end normally), the memory of every program
# over the run, and for every kill whether the lock dropped and how long the relock took.
#
#   scripts/soak.sh [--minutes N] [--build DIR] [--root DIR] [--every MIN MAX] [--no-build]
#
# Defaults: 60 minutes, build-asan (configured and built here unless --no-build), a fresh run
# root, a kill every 2 to 6 seconds among zq4m_tlm, zq4m_gml, zq4m_acq, zq4m_trk and zq4m_mqs.
# The run root keeps soak.txt (the summary), kills.txt, rss.txt, san/ (sanitizer logs) and
# everything scripts/up.sh leaves.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minutes=60
build=$here/build-asan
root=""
every_min=2
every_max=6
do_build=1
while (($#)); do
    case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --every) every_min=$2; every_max=$3; shift 3 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n 2,11p "$0"; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
command -v python3 >/dev/null || { echo "soak.sh: needs python3 for the summary" >&2; exit 1; }
progs=(vexa zq4m zq4m_tlm zq4m_mqs zq4m_gml zq4m_acq zq4m_trk zq4m_emu_prog zq4m_gse)
if ((do_build)); then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$here" -B "$build" -DZQ4M_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DZQ4M_BENCH=OFF "${launcher[@]}" >/dev/null || exit 1
    cmake --build "$build" -j 2 --target "${progs[@]}" >/dev/null || { echo "soak.sh: build failed" >&2; exit 1; }
fi
build=$(cd "$build" && pwd) || exit 1
[ -n "$root" ] || root=$(mktemp -d "${TMPDIR:-/tmp}/zq4m-soak.XXXXXX")
mkdir -p "$root"
root=$(cd "$root" && pwd)
run=$root/run
mkdir -p "$root/san"
# Every program logs its sanitizer reports to a file of its own and goes on where it can.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=0:log_path=$root/san/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$root/san/ubsan"
export LSAN_OPTIONS="log_path=$root/san/lsan"
seconds=$((minutes * 60))
"$here/scripts/up.sh" --build "$build" --root "$run" --quiet --duration "$((seconds + 30))" \
    --scenario "$here/data/scenarios/orion.scn" >"$root/up.log" 2>&1 &
up_pid=$!
trap 'kill -TERM $up_pid 2>/dev/null; wait $up_pid; exit 130' INT TERM

# The process id of a program of this system (vexa passes the system's path as its name).
pid_of() {
    local p
    for p in $(pgrep -f -x -- "$1"); do
        tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "ZQ4M_ROOT=$run" || continue
        echo "$p"
        return 0
    done
    return 1
}

for _ in $(seq 600); do
    grep -q '"type":"acs"' "$run/gse.jsonl" 2>/dev/null && break
    sleep 0.5
done
echo "soak.sh: system up in $run; soaking for $minutes minutes"
workers=(zq4m_tlm zq4m_gml zq4m_acq zq4m_trk zq4m_mqs)
watched=(vexa zq4m zq4m_tlm zq4m_mqs zq4m_gml zq4m_acq zq4m_trk)
start=$(date +%s)
: >"$root/kills.txt"
: >"$root/rss.txt"
next_rss=0
while (($(date +%s) - start < seconds)); do
    now=$(date +%s)
    if ((now >= next_rss)); then
        # Memory of every program: name, pid, resident kB, at this time.
        for w in "${watched[@]}"; do
            path=/home/zq4m/$w.exe
            [ "$w" = vexa ] && path=$build/bin/vexa
            pid=$(pid_of "$path") || continue
            rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
            echo "$now $w $pid $rss" >>"$root/rss.txt"
        done
        next_rss=$((now + 30))
    fi
    w=${workers[RANDOM % ${#workers[@]}]}
    if pid=$(pid_of "/home/zq4m/$w.exe"); then
        t=$(date +%s.%N)
        kill -KILL "$pid" 2>/dev/null && echo "$t $w $pid" >>"$root/kills.txt"
    fi
    sleep "$((every_min + RANDOM % (every_max - every_min + 1)))"
done
kill -TERM "$up_pid" 2>/dev/null
wait "$up_pid"

python3 - "$root" "$run" <<'EOF' | tee "$root/soak.txt"
import glob, json, os, sys, re
root, run = sys.argv[1], sys.argv[2]
kills = [l.split() for l in open(f"{root}/kills.txt") if l.strip()]
acs = []
for line in open(f"{run}/gse.jsonl", errors="replace"):
    if '"type":"acs"' in line and '"line":2' in line:
        try:
            j = json.loads(line)
        except ValueError:
            continue
        acs.append((j["t"], bool(j["dobs"] & 0x20)))
bad = sum(1 for l in open(f"{run}/gse.jsonl", errors="replace") if '"ok":false' in l)
print(f"kills: {len(kills)}; ACS packets on the ACS line: {len(acs)}; packets the ground station could not decode: {bad}")
by = {}
relocks, unrecovered = [], []
i = 0
for t, w, pid in kills:
    t = float(t)
    by[w] = by.get(w, 0) + 1
    while i < len(acs) and acs[i][0] < t:
        i += 1
    # The lock after this kill: lost at the first unlocked packet within 2 s, back at the next locked one.
    j, lost = i, None
    while j < len(acs) and acs[j][0] < t + 2:
        if not acs[j][1]:
            lost = acs[j][0]
            break
        j += 1
    if lost is None:
        continue
    k = j
    while k < len(acs) and not acs[k][1]:
        k += 1
    if k < len(acs):
        relocks.append((acs[k][0] - t, w))
    else:
        unrecovered.append(w)
print("kills by program: " + ", ".join(f"{w} {n}" for w, n in sorted(by.items())))
if relocks:
    d = sorted(r for r, _ in relocks)
    print(f"lock lost after {len(relocks) + len(unrecovered)} kills; relock time from the kill: median {d[len(d)//2]*1000:.0f} ms, "
          f"worst {d[-1]*1000:.0f} ms ({max(relocks)[1]}), over 1 s: {sum(1 for x in d if x > 1)}; never relocked: {len(unrecovered)}")
else:
    print(f"the lock was never lost after a kill; never relocked: {len(unrecovered)}")
reports = {"asan": 0, "ubsan": 0, "leak": 0}
files = sorted(glob.glob(f"{root}/san/*"))
for f in files:
    text = open(f, errors="replace").read()
    reports["asan"] += len(re.findall(r"ERROR: AddressSanitizer", text))
    reports["ubsan"] += len(re.findall(r"runtime error:", text))
    reports["leak"] += len(re.findall(r"ERROR: LeakSanitizer", text))
print(f"sanitizer logs: {len(files)} files; AddressSanitizer errors {reports['asan']}, UndefinedBehaviorSanitizer reports {reports['ubsan']}, LeakSanitizer reports {reports['leak']}")
for f in files[:5]:
    print("  " + f)
rss = {}
for l in open(f"{root}/rss.txt"):
    t, w, pid, kb = l.split()
    rss.setdefault((w, pid), []).append((int(t), int(kb)))
print("memory (resident kB) of each program instance that lived 10 minutes or more: first sample after 2 minutes -> last")
for (w, pid), s in sorted(rss.items()):
    if s[-1][0] - s[0][0] < 600:
        continue
    base = next((kb for t, kb in s if t - s[0][0] >= 120), s[0][1])
    print(f"  {w:9s} pid {pid:>7s}: {base} -> {s[-1][1]} ({s[-1][1] - base:+d}) over {(s[-1][0] - s[0][0]) // 60} min")
EOF
