#!/usr/bin/env bash
# Brings the whole tracker up in a fresh run root: the ground station holding the four serial
# lines, the camera-board emulator showing a pointing of the real sky, and the launcher vexa
# with every program built so far. Shuts everything down cleanly on Ctrl-C, SIGTERM or after
# --duration seconds. The test suite runs the system through this same script.
#
#   scripts/up.sh [--build DIR] [--root DIR] [--scenario FILE] [--duration S] [--plain|--quiet]
#                 [--web PORT] [--console] [--without PROGRAM]... [--holder PROGRAM [ARGS...]]
#
# One command monitor runs at a time (both are worker 1). By default it is the serial command
# monitor zq4m_mon2, commanded from the ground station over the GSE and ACS lines (typed lines on
# its page, or `zq4m_gse --send` from a script). --console makes it the Tcl console zq4m_mon
# instead, started by vexa as its entry 1 and given this terminal (in tmux, the pane: attach
# from elsewhere with tmux attach); the ground station then only logs (--quiet, gse.txt). Without
# a terminal the console reads /dev/null and writes console.log.
#
# Leaves in the run root: gse.jsonl (every decoded packet), gse.txt (the ground station's
# output when not live), vexa.log (the programs' output), emu.log, emu/truth.txt.
# --web PORT: the ground station also serves its page on http://127.0.0.1:PORT/ (0: any free
# port); the address is printed at start.
# --holder (the last option; the rest of the line is its command) runs PROGRAM in place of the
# ground station, with ZQ4M_ROOT set to the run root: it must create the four serial lines
# (zq4m_serial_create). The system runs until it ends, and up.sh exits with its status.
# --without PROGRAM leaves a built program out of the run (a test plays its part).
# The identification catalogues built with the programs (build/data) go beside them.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
root=""
scenario=$here/data/scenarios/orion.scn
duration=0
mode=live
web=""
monitor=serial
holder=()
without=" "
while (($#)); do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --root) root=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --plain) mode=plain; shift ;;
    --quiet) mode=quiet; shift ;;
    --web) web=$2; shift 2 ;;
    --console) monitor=console; shift ;;
    --without) without+="$2 "; shift 2 ;;
    --holder)
        shift
        (($#)) || { echo "up.sh: --holder needs a program" >&2; exit 2; }
        holder=("$@")
        break ;;
    -h|--help) sed -n 2,25p "$0"; exit 0 ;;
    *) echo "up.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
bin=$build/bin
progs=(vexa zq4m zq4m_emu)
((${#holder[@]})) || progs+=(zq4m_gse)
for p in "${progs[@]}"; do
    [ -x "$bin/$p" ] || { echo "up.sh: $bin/$p is not built (run scripts/test.sh or cmake --build)" >&2; exit 1; }
done
[ -r "$scenario" ] || { echo "up.sh: can't read scenario $scenario" >&2; exit 1; }
if [ -z "$root" ]; then
    root=$(mktemp -d "${TMPDIR:-/tmp}/zq4m-run.XXXXXX") || { echo "up.sh: can't make a run root" >&2; exit 1; }
elif [ -e "$root" ] && [ -n "$(ls -A "$root" 2>/dev/null)" ]; then
    echo "up.sh: run root $root is not empty; give a fresh one" >&2
    exit 1
fi
mkdir -p "$root/home/zq4m" "$root/dev" "$root/emu" || { echo "up.sh: can't create $root" >&2; exit 1; }
root=$(cd "$root" && pwd)
export ZQ4M_ROOT=$root

# The launcher starts the programs it finds as /home/zq4m/<name>.exe; link every one built.
for p in zq4m zq4m_gml zq4m_tlm zq4m_acq zq4m_trk zq4m_lis zq4m_pit zq4m_mqs; do
    [[ "$without" == *" $p "* ]] && continue
    [ -x "$bin/$p" ] && ln -s "$bin/$p" "$root/home/zq4m/$p.exe"
done
for f in lis.8.cat.s.dat lis.8.8.cat.t.dat; do
    [ -r "$build/data/$f" ] && ln -s "$build/data/$f" "$root/home/zq4m/$f"
done
# The console is entry 1 of the launcher only when chosen; it gets the terminal up.sh was
# started on (the other programs write vexa.log), under the system's name for it.
if [ "$monitor" = console ]; then
    [ -x "$bin/zq4m_mon" ] || { echo "up.sh: $bin/zq4m_mon is not built" >&2; exit 1; }
    if [ -t 0 ] && tty=$(tty); then
        cin=$tty cout=$tty
    else
        cin=/dev/null cout=$root/console.log
    fi
    printf '#!/usr/bin/env bash\nexec -a "$0" %q "$@" <%q >>%q 2>&1\n' "$bin/zq4m_mon" "$cin" "$cout" \
        >"$root/home/zq4m/zq4m_mon.exe"
    chmod +x "$root/home/zq4m/zq4m_mon.exe"
    [ "$mode" = live ] && mode=quiet
fi

# The suffix that IPC object names get under this run root, as the programs compute it.
ipc_suffix=$("$bin/zq4m_emu" --ipc-suffix) || { echo "up.sh: can't get the IPC suffix of $root" >&2; exit 1; }

gse_pid="" emu_pid="" vexa_pid=""
stopping=0
cleanup() {
    ((stopping)) && return
    stopping=1
    # The launcher restarts whatever ends, so it goes first, then its process group.
    if [ -n "$vexa_pid" ]; then
        kill -TERM "$vexa_pid" 2>/dev/null
        wait "$vexa_pid" 2>/dev/null
        kill -TERM -- "-$vexa_pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 -- "-$vexa_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- "-$vexa_pid" 2>/dev/null
    fi
    [ -n "$emu_pid" ] && kill -TERM "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
    [ -n "$gse_pid" ] && kill -TERM "$gse_pid" 2>/dev/null && wait "$gse_pid" 2>/dev/null
    # Shared-memory objects of this run root carry its suffix; remove any left behind.
    [ -n "$ipc_suffix" ] && rm -f /dev/shm/*"$ipc_suffix"*
    echo "up.sh: stopped; run root $root"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

echo "up.sh: run root $root"
gse_args=(--root "$root" --log "$root/gse.jsonl")
[ "$duration" != 0 ] && gse_args+=(--duration "$duration")
[ -n "$web" ] && gse_args+=(--web "$web")
if ((${#holder[@]})); then
    "${holder[@]}" </dev/null &
else
    case $mode in
    live) "$bin/zq4m_gse" "${gse_args[@]}" 0<&0 & ;;
    plain) "$bin/zq4m_gse" "${gse_args[@]}" --plain --no-stdin >"$root/gse.txt" 2>&1 & ;;
    quiet) "$bin/zq4m_gse" "${gse_args[@]}" --quiet --no-stdin >"$root/gse.txt" 2>&1 & ;;
    esac
fi
gse_pid=$!
for _ in $(seq 200); do
    [ -e "$root/dev/ser1" ] && [ -e "$root/dev/ser4" ] && break
    if ! kill -0 "$gse_pid" 2>/dev/null; then
        if ((${#holder[@]})); then
            echo "up.sh: ${holder[0]} did not start" >&2
        else
            echo "up.sh: the ground station did not start" >&2
        fi
        cleanup
        exit 1
    fi
    sleep 0.05
done

# Where the page is: the ground station says it (on the terminal itself when live).
if [ -n "$web" ] && [ "$mode" != live ] && ((${#holder[@]} == 0)); then
    for _ in $(seq 200); do
        url=$(grep -o 'page at http://[0-9.:]*/' "$root/gse.txt" 2>/dev/null | head -1)
        [ -n "$url" ] && { echo "up.sh: the ground station's ${url% *} ${url##* }"; break; }
        grep -q 'the page is not served' "$root/gse.txt" 2>/dev/null && { grep 'the page is not served' "$root/gse.txt" >&2; break; }
        sleep 0.05
    done
fi

"$bin/zq4m_emu" --scenario "$scenario" --truth "$root/emu/truth.txt" >"$root/emu.log" 2>&1 &
emu_pid=$!
for _ in $(seq 200); do
    grep -q . "$root/emu/truth.txt" 2>/dev/null && break
    kill -0 "$emu_pid" 2>/dev/null || { echo "up.sh: the emulator did not start: $(tail -1 "$root/emu.log")" >&2; cleanup; exit 1; }
    sleep 0.05
done

# The serial command monitor zq4m_mon2, which the launcher never starts, runs beside it in the
# launcher's session and process group (so "quit" stops the whole flight software): the shell
# that becomes the launcher starts it first, and it waits for the frame manager and the output
# queue before it starts. Its own output goes out on "/dev/ser1", where the ground station
# shows it.
if [ "$monitor" = serial ] && [ -x "$bin/zq4m_mon2" ] && [[ "$without" != *" zq4m_mon2 "* ]]; then
    qname=/dev/shm/zq4813${ipc_suffix}.mq
    setsid bash -c '
        (for _ in $(seq 600); do [ -e "$1/dev/zq4m" ] && [ -e "$2" ] && break; sleep 0.05; done
         exec "$3/zq4m_mon2") >"$1/dev/ser1" 2>&1 </dev/null &
        exec "$3/vexa"' up-vexa "$root" "$qname" "$bin" >"$root/vexa.log" 2>&1 &
else
    "$bin/vexa" >"$root/vexa.log" 2>&1 &
fi
vexa_pid=$!

wait "$gse_pid"
rc=$?
gse_pid=""
cleanup
if ((${#holder[@]})); then
    exit "$rc"
fi
