// The emulator program running in real time against the board model: the interrupt lines and
// their rates, the readout into capturing banks, the scenario's inputs and faults, the ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emu/scenario.h"
#include "emu/sky.h"
#include "emu/board.h"
#include "plat/paths.h"
#include "plat/testutil.h"

extern char** environ;

namespace {

using clk = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(60);

// The emulator as a child process; ended with SIGTERM when the test is done with it.
struct emulator {
    pid_t pid = -1;
    int status = -1;

    bool start(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        static std::string prog = ZQ4M_EMU_PROGRAM;
        argv.push_back(prog.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string out = zq4m_test_root() + "/emu.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0;
    }
    // Waits for the end; false when it did not end before the deadline.
    bool wait_end(std::chrono::seconds limit)
    {
        auto until = clk::now() + limit;
        while (clk::now() < until) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool stop()
    {
        if (pid <= 0)
            return true;
        kill(pid, SIGTERM);
        if (wait_end(std::chrono::seconds(30)))
            return true;
        kill(pid, SIGKILL);
        wait_end(std::chrono::seconds(30));
        return false;
    }
    ~emulator() { stop(); }
};

std::string write_file(const std::string& name, const std::string& text)
{
    std::string path = zq4m_test_root() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Waits until the emulator's board is up and its video runs.
zq4m_board* wait_board()
{
    auto until = clk::now() + DEADLINE;
    zq4m_board* b = nullptr;
    int err = 0;
    while (clk::now() < until) {
        b = board_attach();
        err = errno;
        if (b && b->magic == ZQ4M_BOARD_MAGIC && board_irq_count(b, ZQ4M_IRQ_VSYNC) > 1)
            return b;
        if (b && b->magic != ZQ4M_BOARD_MAGIC)
            board_detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no running board: " << (b ? "syncs did not start" : std::strerror(err)) << " ("
                  << zq4m_name(ZQ4M_BOARD_NAME) << ")";
    return nullptr;
}

struct counts {
    std::uint32_t is, fg, vs;
    bool operator==(const counts&) const = default;
};

// The three counters as they all stood at one instant: read twice, taken when equal.
counts snapshot(zq4m_board* b)
{
    for (;;) {
        counts a{board_irq_count(b, 10), board_irq_count(b, 15), board_irq_count(b, 11)};
        counts c{board_irq_count(b, 10), board_irq_count(b, 15), board_irq_count(b, 11)};
        if (a == c)
            return a;
    }
}

// Waits until line has counted n more than from; false at the deadline.
bool wait_count(zq4m_board* b, int line, std::uint32_t from, std::uint32_t n)
{
    auto until = clk::now() + DEADLINE;
    while (clk::now() < until) {
        if (board_irq_count(b, line) - from >= n)
            return true;
        board_irq_wait(b, line, board_irq_count(b, line), 50);
    }
    return false;
}

void set_frames(zq4m_board* b, int n) { board_out8(b, ZQ4M_PORT_FRAME, static_cast<std::uint8_t>(256 - n)); }

struct truth_record {
    long long exposure = -1;
    int frames = 0, shutter = 0, gain = 0;
    unsigned long long seed = 0;
    std::string banks;
    double A[9] = {};
    std::vector<std::pair<int, double>> stars;  // hip, x
    int end_count = -1;
};

std::vector<truth_record> parse_truth(const std::string& text)
{
    std::vector<truth_record> out;
    std::istringstream in(text);
    std::string line;
    truth_record r;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "exposure") {
            r = truth_record{};
            std::string k;
            long long tick;
            double t, texp;
            ls >> r.exposure >> k >> tick >> k >> t >> k >> r.frames >> k >> r.shutter >> k >> r.gain >> k >> texp >>
                k >> r.seed >> k >> r.banks;
        } else if (key == "matrix") {
            for (double& a : r.A)
                ls >> a;
        } else if (key == "star") {
            int hip;
            double x;
            ls >> hip >> x;
            r.stars.emplace_back(hip, x);
        } else if (key == "end") {
            long long e;
            ls >> e >> r.end_count;
            if (e == r.exposure)
                out.push_back(r);  // whole records only
        }
    }
    return out;
}

class EmuRun : public ::testing::Test {
protected:
    void SetUp() override { zq4m_test_root(); }
    void TearDown() override
    {
        emu.stop();
        board_detach();
    }
    emulator emu;
};

}  // namespace

// Frame-got, vertical sync and image start come in that order, at 29.97 frames per second and
// one exposure per n frames; every step of the sequence seen on its own is checked.
TEST_F(EmuRun, InterruptLinesInOrderAtTheirRates)
{
    ASSERT_TRUE(emu.start({"--duration", "300"}));
    zq4m_board* b = wait_board();
    ASSERT_NE(b, nullptr) << zq4m_read_file(zq4m_test_root() + "/emu.log");
    set_frames(b, 3);
    // Two frame-gots later every exposure has 3 frames.
    ASSERT_TRUE(wait_count(b, 15, board_irq_count(b, 15), 2));

    // One exposure of 3 frames: frame-got, sync, image start, sync, sync.
    const int pattern[5] = {15, 11, 10, 11, 11};
    std::vector<int> run;  // events seen one at a time, without a gap
    int runs_checked = 0, cycles = 0;
    auto check_run = [&] {
        if (run.size() >= 2) {
            bool fits = false;
            for (int off = 0; off < 5 && !fits; off++) {
                fits = true;
                for (std::size_t i = 0; i < run.size() && fits; i++)
                    fits = run[i] == pattern[(off + i) % 5];
            }
            std::string seq;
            for (int e : run)
                seq += std::to_string(e) + " ";
            EXPECT_TRUE(fits) << "sequence " << seq;
            runs_checked++;
            cycles += static_cast<int>(run.size()) / 5;
        }
        run.clear();
    };
    counts prev = snapshot(b);
    auto t_start = clk::now();
    counts first = prev;
    auto until = clk::now() + DEADLINE;
    while (cycles < 12 && clk::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        counts c = snapshot(b);
        int dis = static_cast<int>(c.is - prev.is), dfg = static_cast<int>(c.fg - prev.fg),
            dvs = static_cast<int>(c.vs - prev.vs);
        if (dis + dfg + dvs == 1) {
            run.push_back(dis ? 10 : dfg ? 15 : 11);
        } else if (dis + dfg + dvs > 1) {
            check_run();  // more than one event between looks: order unknown here
        }
        // At every instant, image starts trail frame-gots by at most one.
        EXPECT_LE(c.is, c.fg);
        EXPECT_LE(c.fg - c.is, 1u);
        prev = c;
    }
    check_run();
    EXPECT_GE(cycles, 12) << "runs " << runs_checked;

    // Rates over at least three seconds.
    while (clk::now() - t_start < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    counts last = snapshot(b);
    double secs = std::chrono::duration<double>(clk::now() - t_start).count();
    double vs_rate = (last.vs - first.vs) / secs;
    // Never faster than the video; slower only by what a loaded machine takes away.
    EXPECT_LE(vs_rate, 29.97 * 1.03);
    EXPECT_GE(vs_rate, 29.97 * 0.8);
    double per_exposure = static_cast<double>(last.vs - first.vs) / (last.fg - first.fg);
    EXPECT_NEAR(per_exposure, 3.0, 0.3);
    EXPECT_NEAR(static_cast<double>(last.is - first.is), static_cast<double>(last.fg - first.fg), 1.0);

    // SIGTERM ends it cleanly and takes the board's name away.
    ASSERT_TRUE(emu.stop());
    ASSERT_TRUE(WIFEXITED(emu.status));
    EXPECT_EQ(WEXITSTATUS(emu.status), 0);
    int fd = shm_open(zq4m_name(ZQ4M_BOARD_NAME).c_str(), O_RDONLY, 0);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        close(fd);
}

// A bank whose capture is enabled at readout holds the rendered frame, byte for byte as the
// renderer makes it from the truth of that exposure; a frozen bank is left alone.
TEST_F(EmuRun, CapturingBankHoldsTheRenderedFrame)
{
    std::string scn = write_file("capture.scn",
                                 "seed 99\npointing 83.8 -5.4 20\nhot 100 200 77\nbackground 18\n");
    std::string truth = zq4m_test_root() + "/capture.truth";
    ASSERT_TRUE(emu.start({"--scenario", scn, "--truth", truth, "--duration", "300"}));
    zq4m_board* b = wait_board();
    ASSERT_NE(b, nullptr) << zq4m_read_file(zq4m_test_root() + "/emu.log");
    set_frames(b, 2);
    board_set_gain(b, 0);
    std::uint8_t csr1 = board_in8(b, ZQ4M_PORT_CSR1);
    board_out8(b, ZQ4M_PORT_CSR1, static_cast<std::uint8_t>((csr1 | 0x01) & ~0x02));  // A captures, B frozen
    std::memset(board_bank(b, ZQ4M_BOARD_RAMB), 0xA5, ZQ4M_BANK_BYTES);
    // Two image starts: at least one readout happened with A capturing and 2 frames set.
    ASSERT_TRUE(wait_count(b, 10, board_irq_count(b, 10), 3));
    board_out8(b, ZQ4M_PORT_CSR1, static_cast<std::uint8_t>(board_in8(b, ZQ4M_PORT_CSR1) & ~0x03));
    // Wait for a readout that found A frozen: the last "A" record before it is what A holds.
    std::vector<truth_record> recs;
    auto until = clk::now() + DEADLINE;
    bool frozen_seen = false;
    while (!frozen_seen && clk::now() < until) {
        recs = parse_truth(zq4m_read_file(truth));
        for (std::size_t i = 1; i < recs.size(); i++)
            if (recs[i].banks == "-" && recs[i - 1].banks == "A")
                frozen_seen = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(frozen_seen);
    const truth_record* r = nullptr;
    for (std::size_t i = 1; i < recs.size() && !r; i++)
        if (recs[i].banks == "-" && recs[i - 1].banks == "A")
            r = &recs[i - 1];
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frames, 2);
    EXPECT_EQ(r->gain, 0);
    EXPECT_EQ(r->end_count, static_cast<int>(r->stars.size()));
    EXPECT_GT(r->stars.size(), 20u);

    // The renderer, from the same truth and scenario, gives the bank's bytes.
    auto s = std::make_unique<emu_scenario>();
    char err[256];
    ASSERT_EQ(emu_scenario_load(s.get(), scn.c_str(), err, sizeof err), 0) << err;
    auto cat = std::make_unique<emu_catalog>();
    ASSERT_GT(emu_catalog_load(cat.get(), ZQ4M_EMU_CATALOG, err, sizeof err), 0) << err;
    auto view = std::make_unique<emu_view>();
    std::memset(view.get(), 0, sizeof *view);
    std::memcpy(view->A, r->A, sizeof view->A);
    view->exp = emu_exposure{r->frames, r->shutter, r->gain, s->flux_ref};
    view->noise = s->noise;
    view->nhot = s->nhot;
    std::memcpy(view->hot, s->hot, sizeof view->hot);
    view->seed = r->seed;
    emu_work* w = emu_work_create();
    auto t = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    int n = emu_render(w, cat.get(), view.get(), frame.data(), t.get());
    emu_work_destroy(w);
    EXPECT_EQ(n, r->end_count);
    EXPECT_EQ(std::memcmp(board_bank(b, ZQ4M_BOARD_RAMA), frame.data(), EMU_FRAME_BYTES), 0);
    // The hot pixel of the scenario is there; bank B stayed frozen.
    EXPECT_GE(board_bank(b, ZQ4M_BOARD_RAMA)[emu_pixel_offset(100, 200)], 70);
    const std::uint8_t* bb = board_bank(b, ZQ4M_BOARD_RAMB);
    for (std::size_t i = 0; i < ZQ4M_BANK_BYTES; i += 997)
        ASSERT_EQ(bb[i], 0xA5) << i;
}

// The scenario's timed inputs reach the board, lost interrupts are lost, a stop silences
// the video for its length, and the run ends by itself after its duration.
TEST_F(EmuRun, ScenarioInputsAndFaults)
{
    std::string scn = write_file("faults.scn",
                                 "dibs 0.2 0x5a\n"
                                 "adc 0.2 3 2.0\n"
                                 "temp 0.2 55.5 44\n"
                                 "lose 0.5 15 2\n"
                                 "stop 1.5 1.0\n"
                                 "duration 6\n");
    ASSERT_TRUE(emu.start({"--scenario", scn}));
    zq4m_board* b = wait_board();
    ASSERT_NE(b, nullptr) << zq4m_read_file(zq4m_test_root() + "/emu.log");

    // Inputs, once 0.2 s of video have passed.
    ASSERT_TRUE(wait_count(b, 11, 0, 10));
    EXPECT_EQ(board_in16(b, ZQ4M_PORT_DIBS) >> 8, 0x5a);
    EXPECT_EQ(b->r.ain[3], 3277);  // 2.0 V at 5 V / 8192 a count
    EXPECT_EQ(b->r.sch_hwm[0x25], 55);
    EXPECT_EQ(b->r.sch_hwm[0x26], 44);

    // The stop: a second without a single sync, then the video comes back.
    auto until = clk::now() + DEADLINE;
    bool quiet = false;
    std::uint32_t vs = board_irq_count(b, 11);
    auto since = clk::now();
    while (!quiet && clk::now() < until) {
        std::uint32_t now = board_irq_wait(b, 11, vs, 100);
        if (now != vs) {
            vs = now;
            since = clk::now();
        } else if (clk::now() - since > std::chrono::milliseconds(700)) {
            quiet = true;
        }
    }
    EXPECT_TRUE(quiet);
    EXPECT_TRUE(wait_count(b, 11, vs, 3));
    // Two frame-gots lost, every image start came: image starts now lead by one or two.
    std::uint32_t lead_min = 99, lead_max = 0;
    for (auto end = clk::now() + std::chrono::milliseconds(500); clk::now() < end;) {
        counts c = snapshot(b);
        lead_min = std::min(lead_min, c.is - c.fg);
        lead_max = std::max(lead_max, c.is - c.fg);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(lead_max, 2u);
    EXPECT_GE(lead_min, 1u);

    ASSERT_TRUE(emu.wait_end(std::chrono::seconds(60)));
    ASSERT_TRUE(WIFEXITED(emu.status));
    EXPECT_EQ(WEXITSTATUS(emu.status), 0);
    std::string log = zq4m_read_file(zq4m_test_root() + "/emu.log");
    EXPECT_NE(log.find("zq4m_emu: stopped after"), std::string::npos) << log;
}

// A malformed scenario stops the program before it creates anything, naming the line.
TEST_F(EmuRun, MalformedScenarioStartsNothing)
{
    std::string scn = write_file("bad.scn", "seed 4\n\nrate 1 2\n");
    std::string errf = zq4m_test_root() + "/bad.err";
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string prog = ZQ4M_EMU_PROGRAM, a1 = "--scenario";
    char* argv[] = {prog.data(), a1.data(), scn.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    emu.pid = pid;
    ASSERT_TRUE(emu.wait_end(std::chrono::seconds(60)));
    ASSERT_TRUE(WIFEXITED(emu.status));
    EXPECT_EQ(WEXITSTATUS(emu.status), 1);
    EXPECT_NE(zq4m_read_file(errf).find("bad.scn:3: rate takes 3 values, got 2"), std::string::npos)
        << zq4m_read_file(errf);
    int fd = shm_open(zq4m_name(ZQ4M_BOARD_NAME).c_str(), O_RDONLY, 0);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        close(fd);
}

// Asked for, the emulator creates the four serial lines and keeps what the system writes.
TEST_F(EmuRun, SerialLinesAreCreatedAndDrained)
{
    ASSERT_TRUE(emu.start({"--serial", "--duration", "300"}));
    ASSERT_NE(wait_board(), nullptr) << zq4m_read_file(zq4m_test_root() + "/emu.log");
    for (int n = 1; n <= 4; n++) {
        std::string dev = zq4m_path(("/dev/ser" + std::to_string(n)).c_str());
        int fd = -1;
        for (auto until = clk::now() + DEADLINE; fd < 0 && clk::now() < until;) {
            fd = open(dev.c_str(), O_WRONLY | O_NOCTTY);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(fd, 0) << dev << ": " << std::strerror(errno);
        std::string text = "line " + std::to_string(n) + " says hello\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        std::string out = zq4m_path(("/emu/ser" + std::to_string(n) + ".out").c_str());
        bool seen = false;
        for (auto until = clk::now() + DEADLINE; !seen && clk::now() < until;) {
            seen = zq4m_read_file(out).find(text) != std::string::npos;
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(seen) << out;
    }
}
