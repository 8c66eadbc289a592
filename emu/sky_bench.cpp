// Rendering speed: one frame must take well under a frame time (33.4 ms at 29.97 frames/s).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/sky.h"

namespace {

constexpr double D2R = 3.14159265358979323846 / 180.0;

const emu_catalog* catalog()
{
    static emu_catalog* cat = [] {
        auto* c = new emu_catalog;
        char err[256];
        if (emu_catalog_load(c, ZQ4M_EMU_CATALOG, err, sizeof err) < 0)
            c->n = 0;
        return c;
    }();
    return cat;
}

// Arguments: right ascension, declination (degrees), rate about y (millidegrees per second).
void BM_Render(benchmark::State& state)
{
    const emu_catalog* cat = catalog();
    emu_work* w = emu_work_create();
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    emu_view v;
    std::memset(&v, 0, sizeof v);
    emu_pointing_matrix(v.A, state.range(0) * D2R, state.range(1) * D2R, 0.0);
    v.rate[1] = state.range(2) * 1e-3 * D2R;
    v.exp = emu_exposure{3, 0, 0, 17.232};
    v.noise = EMU_NOISE_DEFAULT;
    std::uint64_t k = 0;
    int stars = 0;
    for (auto _ : state) {
        v.seed = emu_seed_mix(1, k++);
        stars = emu_render(w, cat, &v, frame.data(), truth.get());
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["stars"] = stars;
    emu_work_destroy(w);
}

}  // namespace

BENCHMARK(BM_Render)
    ->Args({84, -1, 0})      // Orion
    ->Args({305, 40, 0})     // Cygnus, in the Milky Way
    ->Args({180, 80, 0})     // a sparse field near the pole
    ->Args({305, 40, 500})   // Cygnus with a 0.5 degree per second rate (smeared stars)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
