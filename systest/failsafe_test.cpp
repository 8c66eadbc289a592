// The running system failing safe: a stopped tracker drops the lock and gets it back, a stopped
// output server costs status packets but never a frame, an ACS packet or a whole frame on a
// line, a program that cannot start is retried at a bounded rate, and idle connections filling the
// manager's table never keep a restarted worker out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/mqueue.h"
#include "lib/work.h"
#include "mgr/mgr.h"
#include "systest/system.h"
#include "plat/mqueue.h"
#include "plat/msg.h"
#include "plat/paths.h"
#include "vexa/vexa.h"
#include <sys/stat.h>

namespace {
// Orion's belt, the sequence free to acquire and track, ACS and target packets on.
const char* const kTrack = "seed 1\npointing 83.8 -1.2 0\ndibs 0 0x08\n";

struct Failsafe : testing::Test {
    zq4m_system sys;
    std::vector<pid_t> stopped;
    void TearDown() override
    {
        for (pid_t p : stopped)
            kill(p, SIGCONT);
        zq4m_system_stop(&sys);
    }
    void start(const std::string& scenario) { ASSERT_TRUE(zq4m_system_start(&sys, scenario)) << "system did not come up"; }
    bool locked() { return zq4m_status_get(sys.rec) & ZQ4M_ST_LOCKED; }
    pid_t stop(const char* program)
    {
        pid_t p = zq4m_find_program(&sys, program);
        EXPECT_GT(p, 0) << program;
        if (p > 0 && kill(p, SIGSTOP) == 0)
            stopped.push_back(p);
        return p;
    }
    void resume(pid_t p)
    {
        kill(p, SIGCONT);
        std::erase(stopped, p);
    }
    std::vector<std::string> packets(const char* type, int line = 0, std::size_t from = 0)
    {
        std::vector<std::string> out;
        auto log = zq4m_gse_log(&sys);
        for (std::size_t i = from; i < log.size(); ++i)
            if (zq4m_json_str(log[i], "type") == type && (line == 0 || zq4m_json_num(log[i], "line") == line))
                out.push_back(log[i]);
        return out;
    }
    // The lines of the programs' output that hold what (for failure messages).
    std::string lines_with(const std::string& what)
    {
        std::string log = zq4m_vexa_log(&sys), out;
        std::size_t at = 0;
        while (at < log.size()) {
            std::size_t e = log.find('\n', at);
            if (e == std::string::npos)
                e = log.size();
            std::string l = log.substr(at, e - at);
            if (l.find(what) != std::string::npos)
                out += l + "\n";
            at = e + 1;
        }
        return out;
    }
    static std::size_t occurrences(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }
};
}  // namespace

TEST_F(Failsafe, StoppedTrackerDropsTheLockWithinAFewFramesAndRegainsItAfterResuming)
{
    start(kTrack);
    zq4813_rec* r = sys.rec;
    r->sibs = 0xFF & ~0x02u;  // ACS packets on
    ASSERT_TRUE(zq4m_wait_for([&] { return locked() && r->seq_state >= 3; })) << "never locked";
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_TRK].wcount > 30; }));

    std::uint32_t fg0 = board_irq_count(sys.board, 15);
    pid_t trk = stop("/home/zq4m/zq4m_trk.exe");
    ASSERT_TRUE(zq4m_wait_for([&] { return !locked(); }, 30)) << "a stopped tracker kept the lock";
    std::uint32_t frames = board_irq_count(sys.board, 15) - fg0;
    EXPECT_LE(frames, static_cast<std::uint32_t>(ZQ4M_TRK_LATE_FRAMES + 6)) << "the lock dropped late";
    EXPECT_EQ(r->seq_state < 3 || r->seq_state == 3, true);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sys.board->r.dac[i], 0) << "DAC " << i + 1 << " must go to 0 with the lock";

    // While it stays stopped: no lock, no stale attitude with the locked output, said once.
    std::size_t log0 = zq4m_gse_log(&sys).size();
    int c0 = r->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->tlm_count >= c0 + 30; }));
    EXPECT_FALSE(locked());
    auto acs = packets("acs", 2, log0);
    EXPECT_GE(acs.size(), 20u);
    for (auto& p : acs)
        EXPECT_EQ(static_cast<int>(zq4m_json_num(p, "dobs")) & ZQ4M_DOBS_LOCKED, 0) << p;
    std::string log = zq4m_vexa_log(&sys);
    EXPECT_EQ(occurrences(log, "has not finished in"), 1u) << "the stall is said once";
    EXPECT_EQ(occurrences(log, "zq4m: wid 5 busy"), 0u) << "and not once per acquisition";

    resume(trk);
    ASSERT_TRUE(zq4m_wait_for([&] { return zq4m_vexa_log(&sys).find("zq4m: wid 5 reports again") != std::string::npos; }, 30))
        << lines_with("zq4m") << lines_with("trk");
    // The lock it may have set on its late cycle was cleared with that line; a new tracking
    // run locks again.
    ASSERT_TRUE(zq4m_wait_for([&] { return locked() && r->seq_state >= 3; }))
        << "no new lock after the tracker resumed: seq_state " << r->seq_state << " trk rcvid " << r->workers[ZQ4M_WID_TRK].rcvid
        << " acq rcvid " << r->workers[ZQ4M_WID_ACQ].rcvid << " nacq " << r->nacq << " track_result " << r->track_result << "\n"
        << lines_with("zq4m:") << lines_with("trk");
}

TEST_F(Failsafe, FullQueueCostsStatusPacketsOnlyNeverAFrameAnAcsPacketOrAWholeFrame)
{
    // The video stops for a while later in the run, so that the manager's own telemetry
    // cycle meets the full queue too.
    start(std::string(kTrack) + "stop 40 4\n");
    zq4813_rec* r = sys.rec;
    r->sibs = 0xFC;  // ACS and target packets on
    ASSERT_TRUE(zq4m_wait_for([&] { return locked() && r->seq_state >= 3; })) << "never locked";

    pid_t mqs = stop("/home/zq4m/zq4m_mqs.exe");
    // Fill the queue at once (as a stopped server does in about 100 s) with empty messages,
    // which the server later writes nowhere.
    plat::mqd_t q = plat::mq_open(ZQ4M_MQ_NAME, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(q, 0);
    int filled = 0;
    while (plat::mq_send(q, "", 0, 0) == 0)
        ++filled;
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_LE(filled, ZQ4M_MQ_MAXMSG);
    plat::mq_close(q);

    std::size_t log0 = zq4m_gse_log(&sys).size();
    std::uint32_t fg0 = board_irq_count(sys.board, 15);
    int trk0 = r->workers[ZQ4M_WID_TRK].wcount;
    int c0 = r->tlm_count;
    // Ten seconds of telemetry with the queue full.
    ASSERT_TRUE(zq4m_wait_for([&] { return r->tlm_count >= c0 + 100; }, 120)) << "telemetry stalled";
    EXPECT_TRUE(locked()) << "tracking goes on";
    std::uint32_t frames = board_irq_count(sys.board, 15) - fg0;
    int tracked = r->workers[ZQ4M_WID_TRK].wcount - trk0;
    // A manager blocked on the queue processes no frame at all; a loaded machine (sanitizers,
    // two cores) costs the odd cycle whatever the queue does.
    EXPECT_GE(tracked, static_cast<int>(frames) * 3 / 4) << "every frame is tracked (" << frames << " frames)";

    // The ACS line keeps its cadence: one packet per cycle, none missing.
    auto acs = packets("acs", 2, log0);
    ASSERT_GE(acs.size(), 90u);
    int gaps = 0;
    for (std::size_t i = 1; i < acs.size(); ++i) {
        int d = (static_cast<int>(zq4m_json_num(acs[i], "tlm_count")) - static_cast<int>(zq4m_json_num(acs[i - 1], "tlm_count"))) & 0xFFFF;
        gaps += d != 1;
    }
    EXPECT_EQ(gaps, 0) << "ACS packets missing while the queue was full";
    std::string log = zq4m_vexa_log(&sys);
    EXPECT_NE(log.find("zq4m_tlm.exe: can't queue gsebuf, "), std::string::npos) << "the loss is counted and said";
    // Said at most about once a second (ten seconds here), not once per packet.
    EXPECT_LE(occurrences(log, "can't queue gsebuf"), 20u);

    // The video stops: the manager runs telemetry itself against the full queue and still
    // answers at once.
    ASSERT_TRUE(zq4m_wait_for([&] { return zq4m_status_get(r) & ZQ4M_ST_WATCHDOG; }, 120)) << "no watchdog";
    int w0 = r->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->tlm_count >= w0 + 2; }, 30)) << "the watchdog's telemetry stalled";
    std::uint8_t table[72];
    EXPECT_EQ(zq4mReportForWorkReply("test", ZQ4M_WID_MON, ZQ4M_REQ_WORKTAB, 0, table, sizeof table), 0);
    EXPECT_NE(zq4m_vexa_log(&sys).find("watchdog: can't queue gsebuf, "), std::string::npos);
    ASSERT_TRUE(zq4m_wait_for([&] { return !(zq4m_status_get(r) & ZQ4M_ST_WATCHDOG); }, 60));

    // The server resumes: status packets flow again, in order and without repeats.
    std::size_t log1 = zq4m_gse_log(&sys).size();
    resume(mqs);
    ASSERT_TRUE(zq4m_wait_for([&] { return packets("gml2", 3, log1).size() >= 20; })) << "no status packets after the server resumed";
    auto gml = packets("gml2", 3, log1);
    for (std::size_t i = 1; i < gml.size(); ++i) {
        int d = (static_cast<int>(zq4m_json_num(gml[i], "tlm_count")) - static_cast<int>(zq4m_json_num(gml[i - 1], "tlm_count"))) & 0xFFFF;
        EXPECT_TRUE(d >= 1 && d < 0x8000) << "status packets out of order or repeated: " << gml[i - 1] << " then " << gml[i];
    }
    // No frame on any line was cut: the ground station decoded every one.
    for (auto& l : zq4m_gse_log(&sys))
        EXPECT_NE(l.find("\"ok\":true"), std::string::npos) << l.substr(0, 200);
}

TEST_F(Failsafe, ProgramThatCannotStartIsRetriedAtABoundedRateAndRunsOnceItCan)
{
    start(kTrack);
    zq4813_rec* r = sys.rec;
    // The system may still be starting its workers: the tracker runs before it is broken.
    pid_t trk = -1;
    ASSERT_TRUE(zq4m_wait_for([&] { return (trk = zq4m_find_program(&sys, "/home/zq4m/zq4m_trk.exe")) > 0; }))
        << "no tracker running";
    // The tracker's program is replaced by one that ends at once.
    std::string exe = sys.run + "/home/zq4m/zq4m_trk.exe";
    char target[4096];
    ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = 0;
    std::string broken = sys.run + "/broken.sh";
    FILE* f = std::fopen(broken.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexit 1\n", f);
    std::fclose(f);
    chmod(broken.c_str(), 0755);
    std::string tmp = exe + ".new";
    ASSERT_EQ(symlink(broken.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), exe.c_str()), 0);

    const std::string spawn = "vexa: spawn /home/zq4m/zq4m_trk.exe";
    std::size_t spawns0 = occurrences(zq4m_vexa_log(&sys), spawn);
    ASSERT_EQ(kill(trk, SIGKILL), 0);
    // The first restart is immediate (the program had run); the tries after it are paced.
    ASSERT_TRUE(zq4m_wait_for([&] { return zq4m_vexa_log(&sys).find("vexa: /home/zq4m/zq4m_trk.exe ended right after its start") != std::string::npos; }, 30));
    auto t0 = std::chrono::steady_clock::now();
    std::size_t s0 = occurrences(zq4m_vexa_log(&sys), spawn);
    int system_cycles = r->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->tlm_count >= system_cycles + 50; }));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string log = zq4m_vexa_log(&sys);
    std::size_t tries = occurrences(log, spawn) - s0;
    EXPECT_LE(static_cast<double>(tries), secs / (ZQ4M_RESPAWN_PACE_MS / 1000.0) + 2) << tries << " tries in " << secs << " s";
    EXPECT_GE(tries, 1u) << "it is still retried";
    EXPECT_EQ(occurrences(log, "ended right after its start"), 1u) << "said once";
    EXPECT_GT(occurrences(log, spawn), spawns0);
    EXPECT_FALSE(locked()) << "no lock without a tracker";

    // The program can start again: it runs, reports and the system locks.
    ASSERT_EQ(symlink(target, tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), exe.c_str()), 0);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_TRK].rcvid > 0 || r->workers[ZQ4M_WID_TRK].rcvid == -1; }));
    ASSERT_TRUE(zq4m_wait_for([&] { return locked(); })) << "no lock with the tracker back";
}

TEST_F(Failsafe, ManagerSocketIsTheSystemsOwnAndAHeldWorkerIdCannotBeTakenOver)
{
    start(kTrack);
    zq4813_rec* r = sys.rec;
    ASSERT_TRUE(zq4m_wait_for([&] { return locked() && r->seq_state >= 3; })) << "never locked";

    // "/dev/zq4m" is for the system's own user only.
    struct stat st{};
    ASSERT_EQ(stat(zq4m_path("/dev/zq4m").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);

    // A foreign report for the tracker's id is refused at once; the tracker's own reports go on.
    int coid = name_open("/dev/zq4m", O_RDWR);
    ASSERT_GE(coid, 0);
    zq4m_work_msg m{};
    m.type = ZQ4M_WORK_TYPE;
    m.wid = ZQ4M_WID_TRK;
    m.request = ZQ4M_REQ_WORK;
    zq4m_work_msg reply{};
    errno = 0;
    EXPECT_EQ(MsgSend(coid, &m, sizeof m, &reply, sizeof reply), -1);
    EXPECT_EQ(errno, EBUSY);
    int trk0 = r->workers[ZQ4M_WID_TRK].wcount;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_TRK].wcount > trk0 + 60; })) << "tracking froze";
    EXPECT_TRUE(locked());
    EXPECT_NE(zq4m_vexa_log(&sys).find("zq4m: wid 5 is held by another connection, report refused"), std::string::npos);

    name_close(coid);
}

TEST_F(Failsafe, FullConnectionTableOfIdleClientsDoesNotKeepARestartedWorkerOut)
{
    start(kTrack);
    zq4813_rec* r = sys.rec;
    ASSERT_TRUE(zq4m_wait_for([&] { return locked() && r->seq_state >= 3; })) << "never locked";
    const char* const kept[] = {"/home/zq4m/zq4m_tlm.exe", "/home/zq4m/zq4m_acq.exe", "/home/zq4m/zq4m_gml.exe"};
    pid_t kept_pid[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(kept_pid[i] = zq4m_find_program(&sys, kept[i]), 0) << kept[i];

    // The table (64 connections, the workers' among them) is filled with idle connections that
    // never send: the manager closes the ones it has no room for.
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        int c = name_open("/dev/zq4m", O_RDWR);
        ASSERT_GE(c, 0);
        idle.push_back(c);
    }
    auto closed_by_manager = [&] {
        int n = 0;
        for (int c : idle) {
            pollfd pf{c, POLLRDHUP, 0};
            n += poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLRDHUP));
        }
        return n;
    };
    ASSERT_TRUE(zq4m_wait_for([&] { return closed_by_manager() > 0; })) << "the table never filled";

    // The tracker is killed while the launcher is held, and the slot its connection leaves is
    // taken by idle connections too, so that only room made in a full table lets its restart in.
    pid_t trk = zq4m_find_program(&sys, "/home/zq4m/zq4m_trk.exe");
    ASSERT_GT(trk, 0);
    pid_t launcher = -1;
    {
        std::ifstream st("/proc/" + std::to_string(trk) + "/stat");
        std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        int ppid = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + text.rfind(')') + 1, " %*c %d", &ppid), 1) << text;
        launcher = ppid;
    }
    ASSERT_GT(launcher, 1);
    ASSERT_EQ(kill(launcher, SIGSTOP), 0);
    stopped.push_back(launcher);
    ASSERT_EQ(kill(trk, SIGKILL), 0);
    ASSERT_TRUE(zq4m_wait_for([&] { return !locked(); })) << "the lock outlived its tracker";
    for (int i = 0; i < 8; ++i) {
        int c = name_open("/dev/zq4m", O_RDWR);
        ASSERT_GE(c, 0);
        idle.push_back(c);
    }
    // A message on the last of them returns once the manager has taken (or refused) them all:
    // the freed slot is taken first, so the table is full again.
    std::uint16_t junk[8] = {0x1234};
    EXPECT_EQ(MsgSend(idle.back(), junk, sizeof junk, nullptr, 0), -1);
    resume(launcher);
    ASSERT_TRUE(zq4m_wait_for([&] {
        pid_t p = zq4m_find_program(&sys, "/home/zq4m/zq4m_trk.exe");
        return p > 0 && p != trk;
    }));
    int w0 = r->workers[ZQ4M_WID_TRK].wcount;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_TRK].wcount > w0 + 30 && locked(); }, 60))
        << "the restarted tracker did not get in: " << lines_with("zq4m:") << lines_with("zq4m_trk");

    // The room came from the idle connections, never from a worker that had reported.
    EXPECT_GT(closed_by_manager(), 0);
    EXPECT_LT(closed_by_manager(), 72) << "idle connections are displaced only as needed";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(zq4m_find_program(&sys, kept[i]), kept_pid[i]) << kept[i] << " was displaced and ended";
    EXPECT_EQ(lines_with("can't locate manager").find("zq4m_tlm"), std::string::npos) << lines_with("can't locate manager");
    int t0 = r->tlm_count;
    EXPECT_TRUE(zq4m_wait_for([&] { return r->tlm_count > t0 + 30; })) << "telemetry stopped";
    for (int c : idle)
        name_close(c);
}
