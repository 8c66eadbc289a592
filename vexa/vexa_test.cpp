// The launcher with stand-in programs under a test root: its keywords, the order it starts the
// programs in, restarts and their pacing, and its end when the last child is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/zq4813.h"
#include "plat/paths.h"
#include "plat/proc.h"
#include "plat/testutil.h"
#include "vexa/vexa.h"

namespace {

const char* const kPrograms[] = {"zq4m", "zq4m_mon", "zq4m_gml", "zq4m_tlm", "zq4m_acq",
                                 "zq4m_trk", "zq4m_lis", "zq4m_pit", "zq4m_mqs"};

bool wait_for(const std::function<bool()>& pred, double seconds = 60) { return zq4m_wait_until(pred, seconds, 0.02); }

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

struct Launcher : testing::Test {
    std::string root;
    pid_t pid = -1;
    zq4m_serial lines[4]{};

    void SetUp() override
    {
        root = zq4m_test_root();
        // The test root is the process's: what an earlier case of this process left (its stop
        // file, its stand-ins' notes) must not reach this one.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
            const std::string name = e.path().filename().string();
            if (name == "stop" || name == "starts.txt" || name == "vexa.log" || name.rfind("pid.", 0) == 0)
                std::filesystem::remove(e.path(), ec);
        }
        mkdir((root + "/home").c_str(), 0755);
        mkdir((root + "/home/zq4m").c_str(), 0755);
        mkdir((root + "/dev").c_str(), 0755);
        for (int n = 1; n <= 4; ++n)
            ASSERT_EQ(zq4m_serial_create(n, &lines[n - 1]), 0);
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (auto& l : lines)
            zq4m_serial_close(&l);
    }
    // A stand-in program: notes its start in starts.txt, then runs until the file "stop" exists
    // (or ends at once with quick).
    void stand_in(const char* name, bool quick = false)
    {
        std::string path = root + "/home/zq4m/" + name + ".exe";
        std::ofstream f(path);
        f << "#!/bin/sh\necho \"/home/zq4m/$(basename \"$0\")\" >> \"$ZQ4M_ROOT/starts.txt\"\n";
        f << "echo $$ > \"$ZQ4M_ROOT/pid.$(basename \"$0\")\"\n";
        if (!quick)
            f << "while [ ! -e \"$ZQ4M_ROOT/stop\" ]; do sleep 0.05; done\n";
        f.close();
        chmod(path.c_str(), 0755);
    }
    void start(std::vector<const char*> args)
    {
        std::string out = root + "/vexa.log";
        std::vector<char*> argv{const_cast<char*>("vexa")};
        for (const char* a : args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            FILE* f = std::freopen(out.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            execv(ZQ4M_VEXA_PROGRAM, argv.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
    }
    int wait_end(double seconds = 60)
    {
        int st = -1;
        bool ended = wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds);
        if (ended)
            pid = -1;
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string log() { return zq4m_read_file(root + "/vexa.log"); }
    std::vector<std::string> starts()
    {
        std::vector<std::string> out;
        std::istringstream in(zq4m_read_file(root + "/starts.txt"));
        std::string l;
        while (std::getline(in, l))
            out.push_back(l);
        return out;
    }
    bool record_exists() { return access(("/dev/shm" + zq4m_name(ZQ4813_NAME)).c_str(), F_OK) == 0; }
};

TEST_F(Launcher, HelpPrintsTheUsageBeforeAnythingIsTouched)
{
    stand_in("zq4m");
    start({"-cooked", "help", "-lis"});
    EXPECT_EQ(wait_end(), 0);
    EXPECT_EQ(log(), "\t-verbose\n\t-raw\n\t-cooked\n\t-lis (disable lost-in-space)\n\t-pit (disable PIT)\n");
    EXPECT_FALSE(record_exists()) << "no shared record made";
    EXPECT_TRUE(starts().empty()) << "no program started";
    termios t{};
    ASSERT_EQ(tcgetattr(lines[0].hold, &t), 0);
    EXPECT_EQ(t.c_lflag & ICANON, 0u) << "the lines are left as they were (raw)";
}

TEST_F(Launcher, StartsInOrderNeverStartsLisAndEndsWhenTheLastChildIsGone)
{
    for (const char* p : kPrograms)
        stand_in(p);
    start({"-lis", "bogus", "-verb"});
    // The eight programs, manager and output server first, the console last.
    ASSERT_TRUE(wait_for([&] { return starts().size() >= 8; })) << log();
    std::vector<std::string> want = {"/home/zq4m/zq4m.exe",     "/home/zq4m/zq4m_mqs.exe", "/home/zq4m/zq4m_gml.exe",
                                     "/home/zq4m/zq4m_tlm.exe", "/home/zq4m/zq4m_acq.exe", "/home/zq4m/zq4m_trk.exe",
                                     "/home/zq4m/zq4m_pit.exe", "/home/zq4m/zq4m_mon.exe"};
    // The stand-ins note their starts as they get going, so within a group the order may vary;
    // the manager and the output server come a second before the rest.
    std::vector<std::string> got = starts();
    ASSERT_EQ(got.size(), 8u);
    std::sort(got.begin(), got.begin() + 2);
    std::sort(got.begin() + 2, got.end());
    std::sort(want.begin(), want.begin() + 2);
    std::sort(want.begin() + 2, want.end());
    EXPECT_EQ(got, want);
    ASSERT_TRUE(wait_for([&] { return log().find("ZQ4813 V5.09, 04-Aug-2012\n") != std::string::npos; }));
    std::string l = log();
    EXPECT_NE(l.find("vexa: bad arg (bogus)"), std::string::npos) << l;
    EXPECT_NE(l.find("vexa: condition raw io"), std::string::npos);
    EXPECT_TRUE(record_exists());
    termios t{};
    ASSERT_EQ(tcgetattr(lines[1].hold, &t), 0);
    EXPECT_EQ(t.c_lflag & ICANON, 0u) << "raw mode";

    // No program can start any more, and every one ends: the launcher removes the record, puts
    // the lines back to line editing and ends with 0.
    for (const char* p : kPrograms)
        unlink((root + "/home/zq4m/" + p + ".exe").c_str());
    std::ofstream(root + "/stop") << "";
    EXPECT_EQ(wait_end(), 0) << log();
    l = log();
    EXPECT_EQ(count(l, "vexa: spawn /home/zq4m/"), 8u) << "each tried once more: " << l;
    EXPECT_EQ(l.find("zq4m_lis"), std::string::npos) << l;
    EXPECT_FALSE(record_exists());
    for (auto& line : lines) {
        ASSERT_EQ(tcgetattr(line.hold, &t), 0);
        EXPECT_NE(t.c_lflag & ICANON, 0u) << "line " << line.n << " back to line editing";
    }
}

TEST_F(Launcher, ProgramThatEndsAtItsStartIsRetriedAtABoundedRateOneThatRanAtOnce)
{
    for (const char* p : kPrograms)
        stand_in(p);
    stand_in("zq4m_tlm", true);  // ends right after its start, every time
    start({});
    ASSERT_TRUE(wait_for([&] { return log().find("ZQ4813 V5.09") != std::string::npos; }));
    // Three more tries take at least two pauses, however slow the machine.
    auto t0 = std::chrono::steady_clock::now();
    const std::string tlm = "vexa: spawn /home/zq4m/zq4m_tlm.exe";
    std::size_t s0 = count(log(), tlm);
    ASSERT_TRUE(wait_for([&] { return count(log(), tlm) >= s0 + 3; })) << "not retried: " << log();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 2 * ZQ4M_RESPAWN_PACE_MS / 1000.0 * 0.9) << "retried faster than the pace";
    std::string l = log();
    EXPECT_EQ(count(l, "vexa: /home/zq4m/zq4m_tlm.exe ended right after its start; trying again every 1000 ms"), 1u) << l;

    // A program that had run (the gml stand-in, for seconds now) is restarted at once.
    pid_t gml = std::atoi(zq4m_read_file(root + "/pid.zq4m_gml.exe").c_str());
    ASSERT_GT(gml, 0);
    ASSERT_EQ(kill(gml, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return count(zq4m_read_file(root + "/starts.txt"), "/home/zq4m/zq4m_gml.exe") >= 2; }))
        << log();
    EXPECT_EQ(log().find("zq4m_gml.exe ended right after its start"), std::string::npos) << "not paced";
}

}  // namespace
