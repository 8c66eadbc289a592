#!/usr/bin/env bash
# The system's main job: installs what is missing, builds, and brings the tracker up.
# For now it starts the camera-board emulator on a pointing of the real sky (Orion's belt by
# default) and writes what the camera sees as a PNG image with the catalogue stars circled.
#   scripts/run.sh [--ra DEG --dec DEG --roll DEG] [--png FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target zq4m_emu_prog >/dev/null

ra=83.8 dec=-1.2 roll=0 png=run/sky.png
while (($#)); do
    case "$1" in
    --ra) ra=$2; shift 2 ;;
    --dec) dec=$2; shift 2 ;;
    --roll) roll=$2; shift 2 ;;
    --png) png=$2; shift 2 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
mkdir -p "$(dirname "$png")"
build/bin/zq4m_emu --png "$png" --ra "$ra" --dec "$dec" --roll "$roll"
