// Cost of the ACS attitude output, run once per tracking frame and by the manager.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "att/rep.h"
#include "lib/zq4813.h"
#include "acs/acs.h"

namespace {

alignas(64) std::uint8_t storage[ZQ4813_SIZE];

void BM_Zq4m2acs(benchmark::State& state)
{
    auto* r = reinterpret_cast<zq4813_rec*>(storage);
    zq4m_init(r);
    zq4m_status_set(r, ZQ4M_ST_INERTIAL);
    r->lis_stage = 2;
    const double e[3] = {0.3, 1.1, -0.2};
    lisEa2q(r->qr, LIS_E313, e);
    r->shim[0] = 0.001;
    r->align[1] = 0.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zq4m_zq4m2acs(r));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Zq4m2acs);

}  // namespace

BENCHMARK_MAIN();
