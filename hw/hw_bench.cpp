// Cost of the board layer on the emulated board: one port access, a page select that moves
// the window, the per-frame whole-bank copy into the record, and a tracker's 17 x 17 box.
#include <benchmark/benchmark.h>

#include <vector>

#include "hw/hw.h"
#include "emu/board.h"
#include "plat/neutrino.h"
#include "plat/testutil.h"

namespace {

// Caches the RAM A window in a static after the first successful setup, so every benchmark in the
// process shares one emulated board and one mapping. A null return (board creation, I/O privilege
// or the mapping failed) makes each benchmark skip, and the next call tries again.
std::uint8_t* setup_rama()
{
    static std::uint8_t* window = nullptr;
    if (!window) {
        zq4m_test_root();
        // ThreadCtl with _NTO_TCTL_IO grants the I/O privilege that every port access below needs.
        if (!board_create() || ThreadCtl(_NTO_TCTL_IO, nullptr) != 0)
            return nullptr;
        window = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    }
    return window;
}

}  // namespace

static void BM_PortRead(benchmark::State& state)
{
    if (!setup_rama()) {
        state.SkipWithError("no board");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(zq4m_csr1_get());
}
BENCHMARK(BM_PortRead);

static void BM_PageSelect(benchmark::State& state)
{
    if (!setup_rama()) {
        state.SkipWithError("no board");
        return;
    }
    int page = 0;
    // page++ & 15 cycles through pages 0..15, so each write moves the window. 16 pages of 32768
    // bytes cover the 524288-byte bank.
    for (auto _ : state)
        zq4m_port_set(ZQ4M_RAMA_PAGE, page++ & 15);
}
BENCHMARK(BM_PageSelect);

static void BM_RamCopy(benchmark::State& state)
{
    std::uint8_t* w = setup_rama();
    if (!w) {
        state.SkipWithError("no board");
        return;
    }
    std::vector<std::uint8_t> dst(ZQ4M_IMAGE_SIZE);
    for (auto _ : state)
        zq4m_ram_copy("rama", dst.data(), ZQ4M_RAMA_PAGE, w, ZQ4M_RAM_WINDOW);
    // Counts ZQ4M_IMAGE_SIZE bytes per copy for the reported throughput.
    state.SetBytesProcessed(static_cast<long>(state.iterations()) * ZQ4M_IMAGE_SIZE);
}
BENCHMARK(BM_RamCopy);

static void BM_BoxCopy17(benchmark::State& state)
{
    std::uint8_t* w = setup_rama();
    if (!w) {
        state.SkipWithError("no board");
        return;
    }
    std::vector<std::uint8_t> dst(ZQ4M_IMAGE_SIZE);
    for (auto _ : state)
        zq4m_box_copy(dst.data(), ZQ4M_RAMA_PAGE, w, ZQ4M_RAM_WINDOW, ZQ4M_GEOMETRY, 361, 221, 17, 17);
}
BENCHMARK(BM_BoxCopy17);

BENCHMARK_MAIN();
