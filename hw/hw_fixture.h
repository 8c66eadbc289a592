// A fresh board with I/O privilege and the hardware layer's state reset for each test, and
// capture of what a call prints.
#pragma once

#include "hw/hw.h"
#include "lib/zq4813.h"
#include "emu/board.h"
#include "emu/board_fixture.h"
#include "plat/neutrino.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <string>
#include <unistd.h>

class HwBoard : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        if (HasFatalFailure())
            return;
        sch3116_runtie_base = 0;
        zq4m_do_gml_reset();
    }
    std::uint32_t writes(int port) const { return b->r.writes[port - 0x100]; }
};

// A board with both RAM windows attached and a freshly initialised record (frame saves off),
// for the workers that read the banks.
class HwBanks : public HwBoard {
protected:
    std::uint8_t* rama = nullptr;
    std::uint8_t* ramb = nullptr;
    std::unique_ptr<zq4813_rec> rec;
    void SetUp() override
    {
        HwBoard::SetUp();
        rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
        ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
        ASSERT_NE(rama, nullptr);
        ASSERT_NE(ramb, nullptr);
        rec = std::make_unique<zq4813_rec>();
        zq4m_init(rec.get());
        zq4m_status_clear(rec.get(), ZQ4M_ST_ACQ_SAVE);
    }
    void TearDown() override
    {
        munmap_device_memory(rama, ZQ4M_RAM_WINDOW);
        munmap_device_memory(ramb, ZQ4M_RAM_WINDOW);
        HwBoard::TearDown();
    }
    // Puts n bytes of image into a bank (the rest cleared), as a capture would.
    void load_bank(int bank, const std::uint8_t* image, std::size_t n = ZQ4M_IMAGE_SIZE)
    {
        std::uint8_t* p = board_bank(b, bank);
        std::memset(p, 0, ZQ4M_BANK_BYTES);
        std::memcpy(p, image, n);
        board_bank_changed(b, bank);
    }
};

// Runs f with descriptor fd (1 or 2) sent to a file, and returns what was written there.
template <typename F>
std::string capture_fd(int fd, F f)
{
    std::fflush(nullptr);
    std::string path = zq4m_test_root() + "/capture.XXXXXX";
    int tmp = mkstemp(path.data());
    unlink(path.c_str());
    int saved = dup(fd);
    dup2(tmp, fd);
    f();
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(tmp);
    return out;
}
