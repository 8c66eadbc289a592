// Cost of the star workers' per-frame jobs on real rendered frames, through the board model's
// image memory and page windows as the running workers see them: one acquisition cycle over a
// full frame (bank copy, tag, detection, boxes, measurement), the detector alone, and one
// tracking cycle with 8 and with 32 targets (boxes, centroids, q-method, ACS output).
// A frame lasts 33.4 ms; a tracking cycle runs once per exposure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <vector>

#include "acq/acq.h"
#include "emu/sky.h"
#include "hw/hw.h"
#include "emu/board.h"
#include "plat/neutrino.h"
#include "plat/testutil.h"
#include "systest/bench_sky.h"
#include "cen/cen.h"
#include "trk/trk.h"

namespace {

constexpr double D2R = 3.14159265358979323846 / 180.0;

struct bench_env : bench_sky {
    bench_env() { bench_sky_init(this); }
    // Renders the sky at (ra, dec) turned by phi (radians about the camera axes) into RAM A.
    void render(double ra, double dec, const double* phi, std::uint64_t seed)
    {
        double A[9];
        emu_pointing_matrix(A, ra * D2R, dec * D2R, 0.2);
        emu_rotate(A, A, phi);
        bench_sky_render(this, A, emu_exposure{3, 0, 0, 17.232}, seed);
    }
    void reset_record()
    {
        zq4m_init(rec.get());
        zq4m_status_clear(rec.get(), ZQ4M_ST_ACQ_SAVE);
    }
};

bench_env& env()
{
    static bench_env e;
    return e;
}

// Fields: a rich one in the Milky Way (Cygnus) and a sparse one near the pole.
const double FIELDS[][2] = {{305, 40}, {180, 80}};

void BM_AcquisitionCycle(benchmark::State& state)
{
    bench_env& e = env();
    if (e.error) {
        state.SkipWithError(e.error);
        return;
    }
    const double zero[3] = {0, 0, 0};
    const auto* f = FIELDS[state.range(0)];
    e.render(f[0], f[1], zero, 1);
    e.reset_record();
    if (state.range(1)) {
        std::filesystem::create_directories(zq4m_test_root() + "/home/zq4m");
        zq4m_status_set(e.rec.get(), ZQ4M_ST_ACQ_SAVE);
        zq4m_status_set(e.rec.get(), ZQ4M_ST_FILENAME_WRAP);
    }
    int n = 0;
    for (auto _ : state) {
        board_bank_changed(e.b, ZQ4M_BOARD_RAMA);  // a new frame in the bank each time
        n = zq4m_acq_cycle(e.rec.get(), e.rama, e.ramb);
        benchmark::DoNotOptimize(n);
    }
    state.counters["nacq"] = n;
}

void BM_Acquire6(benchmark::State& state)
{
    bench_env& e = env();
    if (e.error) {
        state.SkipWithError(e.error);
        return;
    }
    const double zero[3] = {0, 0, 0};
    e.render(FIELDS[0][0], FIELDS[0][1], zero, 1);
    e.reset_record();
    zq4m_ram_copy("rama", e.rec->rama_image, ZQ4M_RAMA_PAGE, e.rama, ZQ4M_RAM_WINDOW);
    int pos[ZQ4M_ACQ_MAX], cls[ZQ4M_ACQ_MAX], n = 0;
    for (auto _ : state) {
        n = zq4m_acquire6(pos, cls, e.rec->rama_image, ZQ4M_GEOMETRY, ZQ4M_ACQ_MIN_EXCESS);
        benchmark::DoNotOptimize(n);
    }
    state.counters["found"] = n;
}

// One tracking cycle with the argument's number of targets (the first ones acquisition
// ranked, all of them used for the attitude), on the rich field turned a little since its
// acquisition.
void BM_TrackingCycle(benchmark::State& state)
{
    bench_env& e = env();
    if (e.error) {
        state.SkipWithError(e.error);
        return;
    }
    const double zero[3] = {0, 0, 0}, turn[3] = {2e-5, -3e-5, 1e-4};
    e.render(FIELDS[0][0], FIELDS[0][1], zero, 1);
    e.reset_record();
    e.rec->track_count = static_cast<int>(state.range(0));
    const int nacq = std::min(zq4m_acq_cycle(e.rec.get(), e.rama, e.ramb), static_cast<int>(state.range(0)));
    e.rec->nacq = nacq;
    zq4m_target start[ZQ4M_NTARGETS];
    std::memcpy(start, e.rec->targets_trk, sizeof start);
    e.render(FIELDS[0][0], FIELDS[0][1], turn, 2);
    int r = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(e.rec->targets_trk, start, sizeof start);
        board_bank_changed(e.b, ZQ4M_BOARD_RAMA);
        state.ResumeTiming();
        r = zq4m_trk_cycle(e.rec.get(), e.rama, e.ramb);
        benchmark::DoNotOptimize(r);
    }
    state.counters["nacq"] = nacq;
    state.counters["good"] = e.rec->track_result;
    state.counters["pairs"] = r;
}

}  // namespace

BENCHMARK(BM_AcquisitionCycle)
    ->ArgNames({"field", "save"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Acquire6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackingCycle)->ArgName("targets")->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
