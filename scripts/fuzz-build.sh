# Sourced by scripts/fuzz.sh and scripts/fuzz-figures.sh: installs what the fuzz build needs (the
# build's packages, clang), configures build-fuzz/ (clang, libFuzzer, ASan+UBSan, ccache when
# there is one) and builds every fuzz target; sets the sanitizers' options for the runs.
# zq4m_fuzz_wrap (an array, may be empty) is put before the build command, e.g. (nice -n 19).
source scripts/deps.sh
if ! command -v clang++ >/dev/null; then
    zq4m_sudo=()
    [ "$(id -u)" -eq 0 ] || zq4m_sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${zq4m_sudo[@]}" apt-get install -y -qq clang
fi
zq4m_launcher=()
command -v ccache >/dev/null && zq4m_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZQ4M_FUZZ=ON -DZQ4M_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${zq4m_launcher[@]}" >/dev/null || {
    echo "$0: configuring build-fuzz failed" >&2
    exit 1
}
"${zq4m_fuzz_wrap[@]}" cmake --build build-fuzz -j "$(nproc)" --target zq4m_fuzz_all || {
    echo "$0: building the fuzz targets failed" >&2
    exit 1
}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The inputs of one target's run: its corpus kept in build-fuzz/corpus/<name> (made here), its
# seeds from <dir>/<name>.seeds and its dictionary <dir>/<name>.dict when they exist. Sets the
# array zq4m_fuzz_inputs: options first, then the corpus and seed directories.
zq4m_fuzz_inputs_of() {
    local name=$1 dir=$2
    mkdir -p "build-fuzz/corpus/$name"
    zq4m_fuzz_inputs=()
    [ -f "$dir/$name.dict" ] && zq4m_fuzz_inputs+=(-dict="$dir/$name.dict")
    zq4m_fuzz_inputs+=("build-fuzz/corpus/$name")
    [ -d "$dir/$name.seeds" ] && zq4m_fuzz_inputs+=("$dir/$name.seeds")
    return 0
}
