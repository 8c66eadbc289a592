// The rig of the star benchmarks: the board model with its image-memory windows as the running
// workers map them, the emulator's star list, a record, and a frame rendered with the
// emulator's default noise into bank A as the camera leaves it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/board.h"
#include "emu/sky.h"
#include "hw/hw.h"
#include "lib/zq4813.h"
#include "plat/neutrino.h"
#include "plat/testutil.h"

struct bench_sky {
    zq4m_board* b = nullptr;
    std::uint8_t* rama = nullptr;
    std::uint8_t* ramb = nullptr;
    std::unique_ptr<zq4813_rec> rec;
    std::unique_ptr<emu_catalog> cat;
    emu_work* work = nullptr;
    std::unique_ptr<emu_truth> truth;
    std::vector<std::uint8_t> frame;
    const char* error = "not set up";  // null once the rig is ready
};

// Sets the rig up under the test root; s->error says what is missing otherwise.
inline void bench_sky_init(bench_sky* s)
{
    zq4m_test_root();
    s->b = board_create();
    if (!s->b || ThreadCtl(_NTO_TCTL_IO, nullptr) != 0) {
        s->error = "no board model";
        return;
    }
    s->rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    s->ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    s->cat = std::make_unique<emu_catalog>();
    char err[256];
    if (!s->rama || !s->ramb || emu_catalog_load(s->cat.get(), ZQ4M_EMU_CATALOG, err, sizeof err) < 0) {
        s->error = "no star list";
        return;
    }
    s->rec = std::make_unique<zq4813_rec>();
    zq4m_init(s->rec.get());
    s->work = emu_work_create();
    s->truth = std::make_unique<emu_truth>();
    s->frame.resize(EMU_FRAME_BYTES);
    s->error = nullptr;
}

// Renders the sky seen with attitude A (catalogue -> camera) into bank A, the bank marked new.
inline void bench_sky_render(bench_sky* s, const double* A, emu_exposure exp, std::uint64_t seed)
{
    emu_view v;
    std::memset(&v, 0, sizeof v);
    std::memcpy(v.A, A, sizeof v.A);
    v.exp = exp;
    v.noise = EMU_NOISE_DEFAULT;
    v.seed = seed;
    emu_render(s->work, s->cat.get(), &v, s->frame.data(), s->truth.get());
    std::memcpy(board_bank(s->b, ZQ4M_BOARD_RAMA), s->frame.data(), s->frame.size());
    board_bank_changed(s->b, ZQ4M_BOARD_RAMA);
}
