// The running system against the emulator: the frame cycle, the watchdog, restarts and the
// telemetry as the ground station decodes it from the lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <thread>

#include "lib/work.h"

#include "systest/system.h"

namespace {
// The sequence held idle ("acquire" active), so nothing but the test writes the attitude.
const char* const kIdle = "seed 1\npointing 83.8 -1.2 0\ndibs 0 0x10\n";

struct System : testing::Test {
    zq4m_system sys;
    void SetUp() override {}
    void TearDown() override { zq4m_system_stop(&sys); }
    void start(const std::string& scenario, const std::vector<std::string>& without = {})
    {
        ASSERT_TRUE(zq4m_system_start(&sys, scenario, without)) << "system did not come up";
    }
    std::vector<std::string> packets(const char* type)
    {
        std::vector<std::string> out;
        for (auto& l : zq4m_gse_log(&sys))
            if (zq4m_json_str(l, "type") == type)
                out.push_back(l);
        return out;
    }
};
}  // namespace

TEST_F(System, TelemetryOnTheLinesCarriesTheRecordAndCountsCycles)
{
    start(kIdle);
    zq4813_rec* r = sys.rec;
    r->tracker_id = 0x1A5;  // the packets carry its low byte
    r->q_acs[0] = 0.5;      // a recognisable attitude (the ACS output is not running without a tracker)
    r->q_acs[1] = -0.5;
    r->q_acs[2] = 0.5;
    r->q_acs[3] = 0.5;
    ASSERT_TRUE(zq4m_wait_for([&] {
        for (auto& l : packets("acs"))
            if (zq4m_json_num(l, "tracker_id") == 0xA5)
                return true;
        return false;
    })) << "no ACS packet with the new tracker id";

    auto acs = packets("acs");
    const std::string& last = acs.back();
    EXPECT_EQ(zq4m_json_str(last, "crc_ok"), "");  // a boolean, not a string
    EXPECT_NE(last.find("\"crc_ok\":true"), std::string::npos);
    // The record's q_acs may be rewritten by the manager only when it abandons tracking.
    EXPECT_DOUBLE_EQ(zq4m_json_num(last, "q_acs", 0), 0.5);
    EXPECT_DOUBLE_EQ(zq4m_json_num(last, "q_acs", 1), -0.5);
    EXPECT_DOUBLE_EQ(zq4m_json_num(last, "q_acs", 3), 0.5);

    // tlm_count advances by one per cycle: consecutive status packets on the GSE line differ
    // by one (the same packets reach line 1 too, as a copy).
    auto gse_line = [&] {
        std::vector<std::string> out;
        for (auto& l : packets("gml2"))
            if (zq4m_json_num(l, "line") == 3)
                out.push_back(l);
        return out;
    };
    ASSERT_TRUE(zq4m_wait_for([&] { return gse_line().size() >= 8; }));
    auto gml = gse_line();
    int steps = 0, ones = 0;
    for (std::size_t i = 1; i < gml.size(); ++i) {
        double d = zq4m_json_num(gml[i], "tlm_count") - zq4m_json_num(gml[i - 1], "tlm_count");
        ++steps;
        ones += d == 1.0;
    }
    EXPECT_EQ(ones, steps) << "tlm_count must step by one from packet to packet";
    EXPECT_FALSE(packets("hrtb").empty());
    for (auto& l : zq4m_gse_log(&sys))
        EXPECT_NE(l.find("\"ok\":true"), std::string::npos) << l.substr(0, 200);
}

TEST_F(System, InhibitInputsSelectThePackets)
{
    start(kIdle);
    // "acs" (0x02) and "hrtb" (0x01) active: no ACS and no target packet, status packets go on.
    board_set_dibs(sys.board, 0x03);
    ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->dibs == 0x03; }));
    // Let any cycle that started before the change finish.
    int c0 = sys.rec->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->tlm_count >= c0 + 2; }));
    std::size_t acs0 = packets("acs").size(), hrtb0 = packets("hrtb").size(), gml0 = packets("gml2").size();
    int c1 = sys.rec->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->tlm_count >= c1 + 10; }));
    ASSERT_TRUE(zq4m_wait_for([&] { return packets("gml2").size() >= gml0 + 8; }));
    EXPECT_EQ(packets("acs").size(), acs0);
    EXPECT_EQ(packets("hrtb").size(), hrtb0);

    // Clearing the software mask bit enables the packet again whatever the input says.
    sys.rec->sibs = 0xFF & ~0x02u;
    ASSERT_TRUE(zq4m_wait_for([&] { return packets("acs").size() > acs0 + 3; }));
    EXPECT_EQ(packets("hrtb").size(), hrtb0);
}

TEST_F(System, SequenceFollowsTheInputs)
{
    start(kIdle);
    zq4813_rec* r = sys.rec;
    // "acquire" active holds the sequence idle.
    int events = r->workers[0].wcount;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[0].wcount > events + 60; }));
    EXPECT_EQ(r->seq_state, 0);

    // Released, the sequence walks idle -> acquisition frame -> acquisition -> tracking frame ->
    // tracking, and alternates between the last two while locked.
    board_set_dibs(sys.board, 0x08);
    bool seen[5] = {};
    ASSERT_TRUE(zq4m_wait_for([&] {
        int st = r->seq_state;
        if (st >= 0 && st < 5)
            seen[st] = true;
        return seen[1] && seen[2] && seen[3] && seen[4] && (zq4m_status_get(r) & ZQ4M_ST_LOCKED);
    }, 90, 0.0002));  // an acquisition runs for a millisecond or two: look often
    EXPECT_GT(r->nacq, 0);

    // "acquire" again abandons: idle, unlocked, tracking rotation reset.
    board_set_dibs(sys.board, 0x18);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->seq_state == 0 && !(zq4m_status_get(r) & ZQ4M_ST_LOCKED); }));
    EXPECT_EQ(r->q_trk[3], 1.0);

    // "flight" active at two consecutive vertical syncs sets packets, gml and tlm again.
    zq4m_status_clear(r, ZQ4M_ST_TLM | ZQ4M_ST_GML);
    board_set_dibs(sys.board, 0x98);
    ASSERT_TRUE(zq4m_wait_for([&] { return (zq4m_status_get(r) & (ZQ4M_ST_TLM | ZQ4M_ST_GML)) == (ZQ4M_ST_TLM | ZQ4M_ST_GML); }));
    EXPECT_EQ(r->flight_latch, 2);

    // framing holds back the start of an acquisition until it clears itself.
    zq4m_status_set(r, ZQ4M_ST_FRAMING);
    board_set_dibs(sys.board, 0x08);
    bool started_while_framing = false;
    ASSERT_TRUE(zq4m_wait_for([&] {
        bool framing = zq4m_status_get(r) & ZQ4M_ST_FRAMING;
        if (framing && r->seq_state != 0)
            started_while_framing = true;
        return !framing;
    }));
    EXPECT_FALSE(started_while_framing);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->seq_state != 0; }));
}

TEST_F(System, WatchdogKeepsTelemetryGoingWhileFramesStop)
{
    // Video stops for 6 s, 4 s into the run.
    start(std::string(kIdle) + "stop 4 6\n");
    zq4813_rec* r = sys.rec;
    ASSERT_TRUE(zq4m_wait_for([&] { return zq4m_status_get(r) & ZQ4M_ST_WATCHDOG; }));
    int c0 = r->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->tlm_count >= c0 + 2; }, 30)) << "one telemetry cycle per watchdog period";
    EXPECT_NE(zq4m_vexa_log(&sys).find("clock: "), std::string::npos);
    EXPECT_EQ(r->dobs & ZQ4M_DOBS_LOCKED, 0u);
    // Frames return: the next timer pulse clears the bit and telemetry runs at frame rate.
    ASSERT_TRUE(zq4m_wait_for([&] { return !(zq4m_status_get(r) & ZQ4M_ST_WATCHDOG); }, 60));
    int c1 = r->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->tlm_count >= c1 + 20; }, 30));
}

TEST_F(System, KilledWorkerIsRestartedAndReportsAgain)
{
    start(kIdle);
    pid_t tlm = zq4m_find_program(&sys, "/home/zq4m/zq4m_tlm.exe");
    ASSERT_GT(tlm, 0);
    ASSERT_EQ(kill(tlm, SIGKILL), 0);
    ASSERT_TRUE(zq4m_wait_for([&] {
        pid_t p = zq4m_find_program(&sys, "/home/zq4m/zq4m_tlm.exe");
        return p > 0 && p != tlm;
    }));
    EXPECT_NE(zq4m_vexa_log(&sys).find("vexa: spawn /home/zq4m/zq4m_tlm.exe"), std::string::npos);
    int c0 = sys.rec->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return sys.rec->tlm_count > c0 + 5; })) << "the new worker works";
}

namespace {
// A worker played by the test through the real work protocol: it reports under a worker id,
// counts its releases and reports again, until the manager goes away.
struct StandIn {
    int wid;
    std::atomic<int> releases{0};
    std::atomic<int> last_status{-2};
    std::thread thread;
    std::function<void()> job;
    explicit StandIn(int w, std::function<void()> j = {}) : wid(w), job(std::move(j))
    {
        thread = std::thread([this] {
            for (;;) {
                int r = zq4mReportForWork("stand-in", wid, ZQ4M_REQ_WORK, 0);
                if (r == -1)
                    return;
                last_status = r;
                if (job)
                    job();
                releases++;
            }
        });
    }
    ~StandIn()
    {
        if (thread.joinable())
            thread.join();
    }
};

// Sends the sequence back to idle and lets it start again: "acquire" active for a moment.
void restart_acquisition(zq4m_system* s, std::uint8_t inputs)
{
    board_set_dibs(s->board, static_cast<std::uint8_t>(inputs | ZQ4M_SIBS_ACQUIRE));
    ASSERT_TRUE(zq4m_wait_for([&] { return s->rec->seq_state == 0 && (s->rec->dibs & ZQ4M_SIBS_ACQUIRE); }));
    board_set_dibs(s->board, inputs);
}
}  // namespace

TEST_F(System, CompressionIsReleasedWhenAnAcquisitionStartsUnlessPitIsActive)
{
    start(kIdle);
    zq4813_rec* r = sys.rec;
    const zq4m_worker_slot& pit = r->workers[ZQ4M_WID_PIT];
    ASSERT_TRUE(zq4m_wait_for([&] { return pit.rcvid > 0; })) << "zq4m_pit never reported for work";
    board_set_dibs(sys.board, 0x08);
    // The frame-got of state 0 sets the frame aside, the image start of state 1 releases it.
    ASSERT_TRUE(zq4m_wait_for([&] { return pit.wcount >= 1; }));
    // One image takes a second per plane; the worker is idle again after it.
    ASSERT_TRUE(zq4m_wait_for([&] { return r->pit_pending == 0 && pit.rcvid > 0; }, 180));

    // "pit" active: a new acquisition starts without compression.
    int before = pit.wcount;
    int acq = r->workers[ZQ4M_WID_ACQ].wcount;
    restart_acquisition(&sys, 0x48);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_ACQ].wcount > acq; }));
    EXPECT_EQ(pit.wcount, before);
    EXPECT_EQ(r->pit_pending, 0);

    // Inactive again: the next acquisition releases it again.
    restart_acquisition(&sys, 0x08);
    ASSERT_TRUE(zq4m_wait_for([&] { return pit.wcount > before; }));
    zq4m_system_stop(&sys);
}

TEST_F(System, IdentificationFollowsAcquisitionAndStepsTheStageUnlessLisIsActive)
{
    start(kIdle, {"zq4m_lis"});
    zq4813_rec* r = sys.rec;
    r->lis.ngood = 2;  // as if the identification matched two star pairs
    StandIn lis(ZQ4M_WID_LIS);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_LIS].rcvid > 0; }));
    board_set_dibs(sys.board, 0x08);
    ASSERT_TRUE(zq4m_wait_for([&] { return lis.releases >= 1; })) << "released once the acquisition is done";
    // While the system tracks, the stage goes 0 -> 1 -> 2 (more than one pair matched).
    ASSERT_TRUE(zq4m_wait_for([&] { return r->lis_stage == 2; }));
    EXPECT_TRUE(zq4m_status_get(r) & ZQ4M_ST_LOCKED);

    // "lis" active: a new acquisition releases nothing and the stage stays 0.
    int before = lis.releases;
    restart_acquisition(&sys, 0x28);
    ASSERT_TRUE(zq4m_wait_for([&] { return r->seq_state >= 3 && (zq4m_status_get(r) & ZQ4M_ST_LOCKED); }));
    int c0 = r->tlm_count;
    ASSERT_TRUE(zq4m_wait_for([&] { return r->tlm_count > c0 + 10; }));
    EXPECT_EQ(lis.releases, before);
    EXPECT_EQ(r->lis_stage, 0);
    zq4m_system_stop(&sys);
}

TEST_F(System, StatisticsWorkerSamplesHousekeepingAtEveryFrameGot)
{
    start(kIdle);
    zq4813_rec* r = sys.rec;
    // Sixteen releases read all sixteen analogue inputs into the record.
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_GML].wcount > 0; }));
    std::size_t seen = zq4m_vexa_log(&sys).size();
    ASSERT_TRUE(zq4m_wait_for([&] { return r->workers[ZQ4M_WID_GML].wcount > 20; }));
    int nonzero = 0;
    for (int i = 0; i < 8; ++i)
        nonzero += (r->adc1[i] != 0) + (r->adc2[i] != 0);
    EXPECT_GE(nonzero, 8) << "the emulator's housekeeping inputs reach the record";
    // Once it has reported, the worker is waiting when the frame-got comes: on a loaded machine
    // it may now and then still be busy with the last one, but it keeps up.
    std::string log = zq4m_vexa_log(&sys).substr(seen);
    auto count = [&log](const char* what) {
        int n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    int busy = count("zq4m: wid 2 busy");
    EXPECT_LT(busy, 10) << "the worker keeps up with the frame-gots\n" << log;
    EXPECT_EQ(count("zq4m: wid 2 "), busy) << "no other complaint about the worker\n" << log;
}
