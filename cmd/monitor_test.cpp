// The monitors' shared start-up: help, the record link and the three memory windows.
#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>

#include "cmd/cmd.h"
#include "hw/hw_fixture.h"
#include "lib/runtime.h"

namespace {

// After each test, the fixture unmaps whatever windows and record the start-up mapped and sets the
// pointers back to null. It also removes the "test" shared memory, so the next test starts without
// a record.
class MonitorStart : public HwBoard {
protected:
    void TearDown() override
    {
        for (std::uint8_t** w : {&zq4m_cmd_rama, &zq4m_cmd_ramb})
            if (*w)
                munmap_device_memory(*w, ZQ4M_RAM_WINDOW);
        if (zq4m_cmd_gram)
            munmap_device_memory(zq4m_cmd_gram, ZQ4M_GRAM_WINDOW);
        zq4m_cmd_rama = zq4m_cmd_ramb = zq4m_cmd_gram = nullptr;
        if (zq4813)
            munmap(zq4813, ZQ4813_SIZE);
        zq4813 = nullptr;
        zq4m_shm_unlink("test", 0);
        HwBoard::TearDown();
    }
};

TEST_F(MonitorStart, HelpOrNoRecordEndsTheProgram)
{
    // Each case gives an argument, the exit status it must cause, and text the dying process must
    // print.
    struct Case {
        const char* arg;
        int status;
        const char* says;
    } cases[] = {
        {"help", 0, "\t-verbose\n"},
        {"debug", 1, "zq4m_mon2: can't open shared memory"},  // no record in this run root
    };
    for (const Case& c : cases) {
        char prog[] = "zq4m_mon2";
        char* argv[] = {prog, const_cast<char*>(c.arg), nullptr};
        // EXPECT_EXIT runs the start-up in a child, because both cases end the process.
        EXPECT_EXIT(zq4m_monitor_start("zq4m_mon2", 2, argv), testing::ExitedWithCode(c.status), c.says) << c.arg;
    }
}

TEST_F(MonitorStart, LinksTheRecordAndMapsTheThreeWindows)
{
    // A record is created first so the start-up has one to link.
    zq4813_rec* made = zq4m_shm_link("test", 0, 1, 1);
    ASSERT_NE(made, nullptr);
    zq4m_init(made);
    char prog[] = "zq4m_mon", debug[] = "debug", verbose[] = "verb";
    char* argv[] = {prog, debug, verbose, nullptr};
    std::string out;
    // stdout is captured inside the stderr capture, so both streams are collected from one
    // start-up.
    std::string err = capture_fd(2, [&] { out = capture_fd(1, [&] { zq4m_monitor_start("zq4m_mon", 3, argv); }); });
    // Only the test's own mapping is dropped; the start-up must have linked its own, checked next.
    munmap(made, ZQ4813_SIZE);
    ASSERT_NE(zq4813, nullptr);
    EXPECT_NE(zq4m_cmd_rama, nullptr);
    EXPECT_NE(zq4m_cmd_ramb, nullptr);
    EXPECT_NE(zq4m_cmd_gram, nullptr);
    EXPECT_EQ(err.find("bad arg"), std::string::npos) << err;
    EXPECT_EQ(err.find("can't attach"), std::string::npos) << err;
    // Priority 41 comes from worker 1's entry.
    EXPECT_NE(out.find("zq4m_mon: ask priority 41\n"), std::string::npos) << out;  // worker 1's
    EXPECT_NE(out.find("zq4m_mon: my pid is"), std::string::npos) << out;          // verbose taken
}

}  // namespace
