// Fixture of the command tests: a fresh board with the three memory windows attached, a fresh
// record in the test root linked as the program's record, the stand-in manager, and a way to
// run one command line and see what it printed.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "cmd/cmd.h"
#include "cmd/test_manager.h"
#include "hw/hw_fixture.h"
#include "lib/runtime.h"

inline cmd_test_manager& cmd_manager()
{
    static cmd_test_manager* m = [] {
        auto* p = new cmd_test_manager;
        if (p->start() != 0)
            std::abort();
        return p;
    }();
    return *m;
}

class CmdTest : public HwBoard {
protected:
    std::unique_ptr<zq4813_rec> rec;
    std::string err;   // standard error of the last line
    int rc = -1;       // result of the last parse

    void SetUp() override
    {
        HwBoard::SetUp();
        zq4m_cmd_rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
        zq4m_cmd_ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
        zq4m_cmd_gram = zq4m_ram_attach(ZQ4M_GRAM_PHYS, ZQ4M_GRAM_WINDOW);
        ASSERT_NE(zq4m_cmd_rama, nullptr);
        ASSERT_NE(zq4m_cmd_ramb, nullptr);
        ASSERT_NE(zq4m_cmd_gram, nullptr);
        rec = std::make_unique<zq4813_rec>();
        zq4m_init(rec.get());
        zq4m_status_clear(rec.get(), ZQ4M_ST_PACKETS);  // plain text out, to compare
        zq4813 = rec.get();
        cmd_manager();
        cmd_manager().take();
        cmd_manager().reply_status = ZQ4M_RELEASE_FRAME;
        gainreps = 4;
        gsleep = 0;
        zq4m_cmd_reset();
    }
    void TearDown() override
    {
        munmap_device_memory(zq4m_cmd_rama, ZQ4M_RAM_WINDOW);
        munmap_device_memory(zq4m_cmd_ramb, ZQ4M_RAM_WINDOW);
        munmap_device_memory(zq4m_cmd_gram, ZQ4M_GRAM_WINDOW);
        zq4m_cmd_rama = zq4m_cmd_ramb = zq4m_cmd_gram = nullptr;
        zq4813 = nullptr;
        HwBoard::TearDown();
    }

    // Runs one command line as a monitor does; returns what it printed on standard output.
    std::string run(const std::string& line)
    {
        std::string out;
        err = capture_fd(2, [&] {
            out = capture_fd(1, [&] {
                std::memset(zq4mcmdbuf, 0, sizeof zq4mcmdbuf);
                std::memcpy(zq4mcmdbuf, line.data(), line.size() < 1023 ? line.size() : 1023);
                zq4mindex = 0;
                zq4mcount = static_cast<int>(std::strlen(zq4mcmdbuf));
                rc = zq4m_cmd_parse();
                zq4m_cmd_reset();
            });
        });
        return out;
    }
};
