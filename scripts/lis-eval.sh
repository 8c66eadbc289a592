#!/usr/bin/env bash
# Lost-in-space identification over the whole sky against the emulator's truth
# (build/bin/zq4m_lis_eval, options passed on). With --astrometry N the same spot lists are
# solved blind by astrometry.net's solve-field too; its Debian packages (astrometry.net and the
# index files astrometry-data-tycho2-10-19) are installed here when missing.
#   scripts/lis-eval.sh [--pointings N] [--seed N] [--failures] [--astrometry N] [...]
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/deps.sh
if [[ " $* " == *" --astrometry "* ]] &&
   { ! command -v solve-field >/dev/null || ! ls /usr/share/astrometry/index-tycho2-1*.fits >/dev/null 2>&1; }; then
    echo "installing astrometry.net and astrometry-data-tycho2-10-19"
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        astrometry.net astrometry-data-tycho2-10-19
fi
cmake -S . -B build >/dev/null
cmake --build build -j 2 --target zq4m_lis_eval >/dev/null
exec build/bin/zq4m_lis_eval "$@"
