#!/usr/bin/env bash
# Soak: the running system built with AddressSanitizer and UndefinedBehaviorSanitizer, tracking
# Orion's belt, with a worker killed at random every few seconds. At the end it reports the
# sanitizer reports (and leaks of the programs that end normally), the memory of every program
# over the run (at its start and end, and the growth of long-lived instances), and for every
# kill whether the lock dropped, how long the relock took and where that time went (the
# launcher's restart, the program's start-up, its first report, the new acquisition).
#
#   scripts/soak.sh [--minutes N] [--build DIR] [--root DIR] [--every MIN MAX] [--no-build]
#                   [--asan OPTIONS]
#
# Defaults: 60 minutes, build-asan (configured and built here unless --no-build), a fresh run
# root, a kill every 2 to 6 seconds among zq4m_tlm, zq4m_gml, zq4m_acq, zq4m_trk, zq4m_mqs,
# zq4m_lis and zq4m_pit.
# --asan adds AddressSanitizer options (for example quarantine_size_mb=0: freed memory is then
# given back at once instead of being held, up to 256 MB, to catch late uses).
# The run root keeps soak.txt (the summary), kills.txt, rss.txt, vexa-times.txt (the programs'
# output, each line with the time it appeared), san/ (sanitizer logs) and
# everything scripts/up.sh leaves.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minutes=60
build=$here/build-asan
root=""
every_min=2
every_max=6
do_build=1
asan_extra=""
while (($#)); do
    case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --every) every_min=$2; every_max=$3; shift 3 ;;
    --no-build) do_build=0; shift ;;
    --asan) asan_extra=":$2"; shift 2 ;;
    -h|--help) sed -n 2,15p "$0"; exit 0 ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
command -v python3 >/dev/null || { echo "soak.sh: needs python3 for the summary" >&2; exit 1; }
progs=(vexa zq4m zq4m_tlm zq4m_mqs zq4m_gml zq4m_acq zq4m_trk zq4m_lis zq4m_pit zq4m_emu_prog zq4m_gse
       zq4m_catalogues)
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
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=0:log_path=$root/san/asan$asan_extra"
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

# Every line of the programs' output with the time it appeared (for the relock breakdown).
python3 -u - "$run/vexa.log" "$root/vexa-times.txt" <<'EOF' &
import os, sys, time
path, out = sys.argv[1], sys.argv[2]
while not os.path.exists(path):
    time.sleep(0.01)
with open(path, "rb") as f, open(out, "w") as o:
    buf = b""
    while True:
        chunk = f.read()
        if not chunk:
            time.sleep(0.002)
            continue
        t = time.time()
        buf += chunk
        *lines, buf = buf.split(b"\n")
        for l in lines:
            o.write(f"{t:.4f} {l.decode(errors='replace')}\n")
        o.flush()
EOF
watch_pid=$!
trap 'kill -TERM $up_pid $watch_pid 2>/dev/null; wait $up_pid; exit 130' INT TERM

for _ in $(seq 600); do
    grep -q '"type":"acs"' "$run/gse.jsonl" 2>/dev/null && break
    sleep 0.5
done
echo "soak.sh: system up in $run; soaking for $minutes minutes"
workers=(zq4m_tlm zq4m_gml zq4m_acq zq4m_trk zq4m_mqs zq4m_lis zq4m_pit)
watched=(vexa zq4m zq4m_tlm zq4m_mqs zq4m_gml zq4m_acq zq4m_trk zq4m_lis zq4m_pit)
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
kill -TERM "$watch_pid" 2>/dev/null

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
relocks, unrecovered, relocks_at = [], [], []
i = 0
for t, w, pid in kills:
    t = float(t)
    by[w] = by.get(w, 0) + 1
    while i < len(acs) and acs[i][0] < t:
        i += 1
    # Only a kill while the lock was held can lose it (the first lock of the run is not a relock).
    if i == 0 or not acs[i - 1][1]:
        continue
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
        relocks_at.append((acs[k][0] - t, w, t))
    else:
        unrecovered.append(w)
print("kills by program: " + ", ".join(f"{w} {n}" for w, n in sorted(by.items())))
if relocks:
    d = sorted(r for r, _ in relocks)
    def q(xs):
        xs = sorted(xs)
        return f"median {xs[len(xs)//2]*1000:.0f} ms, worst {xs[-1]*1000:.0f} ms" if xs else "none"
    # Where the time went, from the programs' output as it appeared: the manager dropping the
    # lock, the killed program's restart by the launcher, its first line (start-up), and from
    # there the lock back in the ACS packets (the report and a new acquisition; tracker only).
    timed = []
    for l in open(f"{root}/vexa-times.txt", errors="replace"):
        t, _, text = l.partition(" ")
        try:
            timed.append((float(t), text))
        except ValueError:
            pass
    def first(after, pred, before):
        for t, text in timed:
            if after <= t < before and pred(text):
                return t
        return None
    # A lock lost to a late frame pulse ("state error": the manager behind on a loaded machine)
    # rather than to the kill is told apart.
    parts = {"kill -> the manager drops the lock (tracker)": [], "kill -> restart": [],
             "restart -> first line": [], "first line -> relock": []}
    for dt, w, t in relocks_at:
        end = t + dt + 5
        if w == "zq4m_trk":
            # Only a drop said before the lock came back belongs to this loss.
            drop = first(t, lambda x: "can't reply to wid 5" in x or "wid 5 has not" in x or "wid 5 busy" in x, t + dt)
            if drop is not None:
                parts["kill -> the manager drops the lock (tracker)"].append(drop - t)
        if first(t, lambda x: "state error" in x, t + dt) is not None:
            print(f"  lock lost {dt*1000:.0f} ms after killing {w}: a frame pulse came late (state error)")
        spawn = first(t, lambda x: f"vexa: spawn /home/zq4m/{w}.exe" in x, end)
        if spawn is None:
            continue
        parts["kill -> restart"].append(spawn - t)
        line1 = first(spawn, lambda x: w in x and "vexa:" not in x, end)
        if line1 is not None:
            parts["restart -> first line"].append(line1 - spawn)
            if w == "zq4m_trk":
                parts["first line -> relock"].append(t + dt - line1)
    for w in sorted({w for _, w in relocks}):
        xs = [r for r, x in relocks if x == w]
        print(f"  relock after killing {w}: {q(xs)}, over 1 s: {sum(1 for x in xs if x > 1)} of {len(xs)}")
    for k, xs in parts.items():
        print(f"  {k}: {q(xs)} ({len(xs)} kills)")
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
# Each program at the start of the soak (its first sample) and at the end (its last sample,
# maybe of another instance after kills), with how many instances were sampled.
print("memory (resident kB) of each program: at the start of the soak -> at the end (instances sampled)")
for w in sorted({w for w, _ in rss}):
    inst = sorted((s for (x, _), s in rss.items() if x == w), key=lambda s: s[0][0])
    print(f"  {w:9s}: {inst[0][0][1]} -> {inst[-1][-1][1]} ({len(inst)})")
span = max((s[-1][0] for s in rss.values()), default=0) - min((s[0][0] for s in rss.values()), default=0)
print("growth of each program instance that lived half the soak or more: first sample after 2 minutes -> last")
for (w, pid), s in sorted(rss.items()):
    if s[-1][0] - s[0][0] < max(span // 2, 300):
        continue
    base = next((kb for t, kb in s if t - s[0][0] >= 120), s[0][1])
    print(f"  {w:9s} pid {pid:>7s}: {base} -> {s[-1][1]} ({s[-1][1] - base:+d}) over {(s[-1][0] - s[0][0]) // 60} min")
EOF
