#!/usr/bin/env bash
# The system's main job: installs what is missing, builds, and brings the whole tracker up on
# the emulated real sky (Orion's belt by default): the ground station's live page in this
# terminal, the emulator, and the launcher vexa with every program. Ctrl-C shuts it all down.
# First it writes what the camera sees as run/sky.png, with the catalogue stars circled.
# The ground station also serves its page on http://127.0.0.1:8414/ (--web PORT for another
# port, 0 for any free one; --no-web for none): open it in a browser on this machine.
#
#   scripts/run.sh [--scenario FILE] [--duration S] [--plain|--quiet] [--root DIR] [--web PORT|--no-web]
#
# Options go to scripts/up.sh (see there); the run root is printed at start and at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
cmake -S . -B build >/dev/null
echo "run.sh: building..."
cmake --build build -j "$(nproc)" >/dev/null

scenario=data/scenarios/orion.scn
web=(--web 8414)
args=()
while (($#)); do
    case "$1" in
    --scenario) scenario=${2:-$scenario}; shift; shift || true ;;
    --web) web=(--web "${2:-}"); shift; shift || true ;;
    --no-web) web=(); shift ;;
    *) args+=("$1"); shift ;;
    esac
done
mkdir -p run
build/bin/zq4m_emu --scenario "$scenario" --png run/sky.png
exec bash scripts/up.sh --scenario "$scenario" "${web[@]}" "${args[@]}"
