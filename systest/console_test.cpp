// The Tcl console on the running system, typed into as a person would: up.sh --console runs in
// a tmux pane (a pseudo-terminal), the test types lines with tmux send-keys and reads the pane.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/runtime.h"
#include "lib/work.h"
#include "plat/paths.h"
#include "plat/testutil.h"
#include "systest/system.h"

extern char** environ;

namespace {

class ConsoleSession : public ::testing::Test {
protected:
    std::string base, run, sock, up_pid;
    zq4813_rec* rec = nullptr;

    // Runs tmux on the test's own server; returns its standard output.
    std::string tmux(std::vector<std::string> args)
    {
        std::string out = base + "/tmux.out";
        std::vector<std::string> all = {"tmux", "-S", sock};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        pid_t pid;
        int st = -1;
        if (posix_spawnp(&pid, "tmux", &fa, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &st, 0);
        posix_spawn_file_actions_destroy(&fa);
        std::ifstream f(out);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // What the pane shows, history included, without the blank rows below the last line.
    std::string pane()
    {
        std::string p = tmux({"capture-pane", "-p", "-J", "-S", "-2000", "-t", "zq4m"});
        while (!p.empty() && (p.back() == '\n' || p.back() == ' '))
            p.pop_back();
        return p + "\n";
    }
    bool pane_has(const std::string& part, std::size_t from = 0)
    {
        return zq4m_wait_for([&] { return pane().find(part, from) != std::string::npos; }, 60);
    }
    void type(const std::string& line)
    {
        tmux({"send-keys", "-t", "zq4m", "-l", line});
        tmux({"send-keys", "-t", "zq4m", "Enter"});
    }
    // Waits for the console's prompt after what the pane holds now.
    bool prompt_after(std::size_t from)
    {
        return zq4m_wait_for([&] { return pane().find("\n%", from) != std::string::npos; }, 60);
    }

    void TearDown() override
    {
        if (!up_pid.empty()) {
            pid_t p = std::stoi(up_pid);
            kill(p, SIGTERM);
            zq4m_wait_for([&] { return kill(p, 0) != 0; }, 60);
        }
        tmux({"kill-server"});
        if (rec)
            munmap(rec, ZQ4813_SIZE);
    }
};

}  // namespace

TEST_F(ConsoleSession, AnOperatorTypesTclAndTheLanguageAndQuitStopsTheFlightSoftware)
{
    base = zq4m_test_root();
    run = base + "/run";
    sock = base + "/tmux.sock";
    setenv(ZQ4M_ROOT_ENV, run.c_str(), 1);
    std::string scn = base + "/scenario.txt";
    std::ofstream(scn) << "seed 1\npointing 83.8 -1.2 0\ndibs 0 0x08\n";
    std::string cmd = "exec bash " + std::string(ZQ4M_SOURCE_DIR) + "/scripts/up.sh --build " + ZQ4M_BINARY_DIR +
                      " --root " + run + " --scenario " + scn + " --console";
    tmux({"new-session", "-d", "-s", "zq4m", "-x", "160", "-y", "50", cmd});
    up_pid = tmux({"display-message", "-p", "-t", "zq4m", "#{pane_pid}"});
    ASSERT_FALSE(up_pid.empty());
    ASSERT_TRUE(zq4m_wait_for([&] {
        if (!rec && access(("/dev/shm" + zq4m_name(ZQ4813_NAME)).c_str(), F_OK) == 0)
            rec = zq4m_shm_link("test", 0, 0, 0);
        return rec && rec->workers[ZQ4M_WID_TLM].rcvid != 0;
    })) << pane();
    ASSERT_TRUE(pane_has("Foo_Init...")) << pane();
    ASSERT_TRUE(prompt_after(0)) << pane();

    // Plain text from here on, then the help banner and the status display.
    type("packets off");
    std::size_t at = pane().size();
    type("help");
    EXPECT_TRUE(pane_has("ZQ4813 V5.09, 04-Aug-2012", at)) << pane();
    EXPECT_TRUE(pane_has("help tracker")) << pane();
    type("status");
    EXPECT_TRUE(pane_has("tracker id ")) << pane();
    EXPECT_TRUE(pane_has("zq4m_mon count ")) << pane();

    // A Tcl loop steps a setting; each value shows in the status packets.
    type("foreach f {600 700 800} { blobflux set $f; for {set k 0} {$k < 30} {incr k} { block } }");
    std::vector<int> seen;
    EXPECT_TRUE(zq4m_wait_for([&] {
        seen.clear();
        std::ifstream f(run + "/gse.jsonl");
        std::string line;
        while (std::getline(f, line)) {
            auto p = line.find("\"blobflux\":");
            if (p == std::string::npos || line.find("\"type\":\"gml2\"") == std::string::npos)
                continue;
            int v = std::atoi(line.c_str() + p + 11);
            if (seen.empty() || seen.back() != v)
                seen.push_back(v);
        }
        return !seen.empty() && seen.back() == 800;
    }, 90));
    // The initial 500 shows only when a status packet went out before the loop began, which a
    // loaded machine may not manage: the stepped values must each show, in order.
    if (!seen.empty() && seen.front() == 500)
        seen.erase(seen.begin());
    EXPECT_EQ(seen, (std::vector<int>{600, 700, 800}));
    EXPECT_EQ(rec->blobflux, 800);

    // Errors leave the console usable: the parser's, then Tcl's.
    at = pane().size();
    type("target ra set 5q");
    EXPECT_TRUE(pane_has("parse error at '5'", at)) << pane();
    type("expr {1/0}");
    EXPECT_TRUE(pane_has("divide by zero", at)) << pane();
    int before = rec->command_count;
    type("noop");
    EXPECT_TRUE(zq4m_wait_for([&] { return rec->command_count == before + 1; }, 30));
    EXPECT_TRUE(pane_has("\nnoop\n", at)) << pane();

    // quit stops the flight software; the ground station and up.sh go on until stopped.
    pid_t mgr = -1;
    zq4m_system sys;
    sys.run = run;
    mgr = zq4m_find_program(&sys, "/home/zq4m/zq4m.exe");
    ASSERT_GT(mgr, 0);
    type("quit");
    EXPECT_TRUE(zq4m_wait_for([&] {
        return kill(mgr, 0) != 0 && zq4m_find_program(&sys, "/home/zq4m/zq4m_mon.exe") < 0 &&
               zq4m_find_program(&sys, "/home/zq4m/zq4m_tlm.exe") < 0;
    }, 60));
    EXPECT_EQ(kill(std::stoi(up_pid), 0), 0);
}
