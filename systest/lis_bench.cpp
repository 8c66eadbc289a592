// Cost of one lost-in-space identification (do_lis against the normal catalogues) on the spot
// lists of real rendered frames: the sky rendered with the emulator's default noise, the spots
// found by the flight acquisition cycle through the board model, then do_lis timed alone, as
// the worker runs it after an acquisition. Fields: a dense one in the Milky Way, a sparse one
// at the galactic pole, one next to the north celestial pole, and Orion.
// Counters: spots, camera triangles, votes cast, pairs given to the q-method, and whether the
// attitude is within 1' of the true boresight.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "acq/acq.h"
#include "att/rep.h"
#include "emu/board.h"
#include "emu/sky.h"
#include "hw/hw.h"
#include "lis/lis.h"
#include "plat/neutrino.h"
#include "plat/testutil.h"
#include "systest/bench_sky.h"

namespace {

constexpr double D2R = 3.14159265358979323846 / 180.0;

// Right ascension, declination, roll (degrees).
const double FIELDS[][3] = {
    {305.0, 40.0, 20.0},   // dense: Cygnus, in the Milky Way
    {192.9, 27.1, -35.0},  // sparse: the north galactic pole
    {40.0, 89.0, 70.0},    // next to the north celestial pole
    {84.0, -1.0, 0.0},     // Orion's belt
};

// The flight code prints its steps on the standard output; while a run is timed they go to
// /dev/null so the benchmark's own report stays readable (the writes are still made and timed).
struct quiet {
    int saved = -1;
    quiet()
    {
        std::fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~quiet()
    {
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
    }
};

// The rig with the normal catalogues of the build loaded, where the worker looks for them.
struct bench_env : bench_sky {
    bench_env()
    {
        bench_sky_init(this);
        if (error)
            return;
        const std::string& root = zq4m_test_root();
        std::error_code ec;
        std::filesystem::create_directories(root + "/home/zq4m", ec);
        for (const char* f : {"lis.8.cat.s.dat", "lis.8.8.cat.t.dat"})
            std::filesystem::create_symlink(std::string(ZQ4M_CAT_DIR) + "/" + f, root + "/home/zq4m/" + f, ec);
        quiet q;
        if (lis_read("lis_bench", rec.get(), 0) < 0 || n_sky_triangles == 0)
            error = "no catalogue in " ZQ4M_CAT_DIR " (build the target zq4m_catalogues)";
    }

    // Renders the field, runs the acquisition cycle on it; A gets the true attitude.
    void acquire(const double* f, double* A)
    {
        emu_pointing_matrix(A, f[0] * D2R, f[1] * D2R, f[2] * D2R);
        zq4m_init(rec.get());
        zq4m_status_clear(rec.get(), ZQ4M_ST_ACQ_SAVE);
        bench_sky_render(this, A, emu_exposure{rec->nframes, rec->shutter, rec->gain, rec->flux_ref}, 1);
        zq4m_acq_cycle(rec.get(), rama, ramb);
    }
};

bench_env& env()
{
    static bench_env e;
    return e;
}

void BM_Identification(benchmark::State& state)
{
    bench_env& e = env();
    if (e.error) {
        state.SkipWithError(e.error);
        return;
    }
    double A[9];
    e.acquire(FIELDS[state.range(0)], A);
    double q[4] = {0, 0, 0, 1};
    int r = 0;
    {
        quiet silent;
        for (auto _ : state) {
            r = do_lis(q, "lis_bench", e.rec.get());
            benchmark::DoNotOptimize(q);
        }
    }
    const lis_run_info info = lis_last_run();
    double Aq[9];
    lisq2A(Aq, q);
    // The boresight is the third row of the attitude matrix (catalogue to camera).
    const double c = Aq[6] * A[6] + Aq[7] * A[7] + Aq[8] * A[8];
    state.counters["spots"] = info.n_cam_targets;
    state.counters["triangles"] = info.n_cam_triangles;
    state.counters["votes"] = info.nvotes;
    state.counters["pairs"] = r;
    state.counters["identified"] = r > 1 && std::acos(std::min(1.0, c)) / D2R * 60.0 < 1.0;
}

}  // namespace

BENCHMARK(BM_Identification)
    ->ArgName("field")
    ->Arg(0)  // dense
    ->Arg(1)  // sparse
    ->Arg(2)  // near the pole
    ->Arg(3)  // Orion
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
