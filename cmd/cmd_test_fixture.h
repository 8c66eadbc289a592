// Fixture of the command tests: a fresh board with the three memory windows attached, a fresh
// record in the test root linked as the program's record, the stand-in manager, and a way to
// run one command line and see what it printed.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/test_manager.h"
#include "hw/hw_fixture.h"
#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "plat/mqueue.h"
#include "plat/paths.h"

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

// The serial output server's end of the output queue, for the monitors' echoes: made once per
// process (the client keeps its descriptor for the program's life), drained by each test.
inline int cmd_test_queue()
{
    static int q = -1;
    static std::string name;
    if (q < 0) {
        name = std::string(ZQ4M_MQ_NAME);
        plat::mq_unlink(name.c_str());
        plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
        q = plat::mq_open(name.c_str(), O_RDWR | O_NONBLOCK | O_CREAT, ZQ4M_MQ_MODE, &a);
        std::atexit([] { plat::mq_unlink(name.c_str()); });
    }
    return q;
}

// The command lines echoed on the queue since the last call, each at the echo priority.
inline std::vector<std::string> cmd_test_echoes()
{
    std::vector<std::string> out;
    char buf[ZQ4M_MQ_MSGSIZE];
    unsigned prio = 0;
    ssize_t n;
    while ((n = plat::mq_receive(cmd_test_queue(), buf, sizeof buf, &prio)) >= 0) {
        EXPECT_EQ(prio, zq4m_mq_priority(ZQ4M_MQ_PRIO_ECHO));
        out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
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
