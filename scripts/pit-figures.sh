#!/usr/bin/env bash
# Figures of the compressed-image stream: bytes and planes within the budget, picture quality
# and stars found again on the ground, side by side with OpenJPEG at the same byte count, and
# the time to transform and code one frame. Installs OpenJPEG's tools when missing.
#   scripts/pit-figures.sh [--pointings N] [--seed N] [--keep DIR] [--no-bench]
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/deps.sh
if ! command -v opj_compress >/dev/null || ! command -v opj_decompress >/dev/null; then
    echo "installing libopenjp2-tools"
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq libopenjp2-tools
fi
cmake -S . -B build >/dev/null
cmake --build build -j 2 --target zq4m_pit_figures >/dev/null
exec build/bin/zq4m_pit_figures "$@"
