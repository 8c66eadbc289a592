// Cost of one q-method attitude solution with a full set of 32 star pairs, as the tracker
// runs it every frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "att/lisq.h"
#include "att/rep.h"
#include "att/vec.h"

namespace {

void BM_lisQ32(benchmark::State& state)
{
    std::mt19937_64 g(1);
    std::uniform_real_distribution<double> ua(0, 6.28), ud(1.3, 1.5), uw(0.5, 2);
    double angles[3] = {0.01, -0.02, 0.3}, A[9];
    lisEa2A(A, LIS_E123, angles);
    lisStar ref[LIS_QMAX], obs[LIS_QMAX];
    double w[LIS_QMAX];
    for (int i = 0; i < LIS_QMAX; i++) {
        double r[3], b[3];
        vInit(r, ua(g), ud(g));
        mv(b, A, r);
        ref[i] = lisStar{};
        obs[i] = lisStar{};
        ref[i].ra = vAlpha(r);
        ref[i].dec = vDelta(r);
        obs[i].ra = vAlpha(b);
        obs[i].dec = vDelta(b);
        w[i] = uw(g);
    }
    double q[4];
    for (auto _ : state) {
        benchmark::DoNotOptimize(lisQ(q, ref, obs, w, LIS_QMAX));
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_lisQ32);

}  // namespace
