#!/usr/bin/env bash
# The system's main job: installs what is missing, builds, and brings the whole tracker up on
# the emulated real sky (Orion's belt by default): the ground station's live page in this
# terminal, the emulator, and the launcher vexa with every program. Ctrl-C shuts it all down.
# First it writes what the camera sees as run/sky.png, with the catalogue stars circled.
#
#   scripts/run.sh [--scenario FILE] [--duration S] [--plain|--quiet] [--root DIR]
#
# Options go to scripts/up.sh (see there); the run root is printed at start and at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
cmake -S . -B build >/dev/null
echo "run.sh: building..."
cmake --build build -j "$(nproc)" >/dev/null

scenario=data/scenarios/orion.scn
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    [ "${args[i]}" = "--scenario" ] && scenario=${args[i + 1]:-$scenario}
done
mkdir -p run
build/bin/zq4m_emu --scenario "$scenario" --png run/sky.png
exec bash scripts/up.sh --scenario "$scenario" "$@"
