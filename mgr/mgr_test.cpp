// The frame manager's library against the board model and real work messages: each case sets
// up the record, the inputs and the workers that wait, plays a series of pulses, reports and
// monitor requests, and checks the resulting state, stage, releases, outputs and printed lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hw/hw_fixture.h"
#include "lib/runtime.h"
#include "lib/work.h"
#include "mgr/mgr.h"
#include "plat/msg.h"
#include <sys/socket.h>

namespace {

// A client of the manager on a connection of its own: one message, then it waits for the reply.
struct Client {
    int coid = -1;
    std::thread thread;
    std::atomic<int> status{-2};  // the send's result once answered
    std::atomic<int> error{0};
    zq4m_work_msg reply{};
    std::uint8_t data[192] = {};
    std::atomic<bool> answered{false};

    void send(int wid, int request, int argument)
    {
        if (coid < 0)
            coid = name_open("/dev/zq4m", O_RDWR);
        ASSERT_GE(coid, 0) << std::strerror(errno);
        answered = false;
        if (thread.joinable())
            thread.join();
        thread = std::thread([this, wid, request, argument] {
            zq4m_work_msg m{};
            m.type = ZQ4M_WORK_TYPE;
            m.wid = wid;
            m.request = request;
            m.argument = argument;
            errno = 0;
            int r = MsgSend(coid, &m, sizeof m, data, sizeof data);
            error = errno;
            std::memcpy(&reply, data, sizeof reply);
            status = r;
            answered = true;
        });
    }
    void close()
    {
        // A send still waiting for its reply ends with the connection.
        if (coid >= 0) {
            ::shutdown(coid, SHUT_RDWR);
            name_close(coid);
        }
        coid = -1;
        if (thread.joinable())
            thread.join();
    }
    ~Client() { close(); }
};

struct Expect {
    int seq_state;
    int lis_stage;
    std::vector<std::pair<int, int>> released;  // worker id, step of the series it was released at
    std::uint32_t set = 0, clear = 0;            // status bits set and clear at the end
    const char* text = nullptr;                   // a line printed (standard output)
    const char* no_text = nullptr;                // a line not printed
    int flight_latch = -99;                       // -99: not checked
    int csr1_banks = -1;                          // capture enables of the banks (bits 0, 1), -1 not checked
    bool dacs_zero = false;
    bool q_trk_identity = false;                  // the tracking rotation reset to the identity
};

struct Case {
    const char* name;
    int seq_state, lis_stage, nacq;
    std::uint32_t status;   // status bits at the start
    std::uint8_t dibs;      // discrete inputs (sibs stays 0xFF)
    int tlm_phase;
    std::vector<int> waiting;  // workers waiting at the start
    const char* series;        // G frame-got, I image start, V vertical sync, T timer, dXX inputs,
                               // rW worker W reports, mR:A monitor request R with argument A, xW
                               // worker W's connection closes, fW a foreign report for W
    Expect want;
};

class MgrCycle : public HwBoard {
protected:
    std::unique_ptr<zq4813_rec> rec;
    dispatch_t* dpp = nullptr;
    dispatch_context_t* ctp = nullptr;
    Client workers[ZQ4M_NWORKERS];
    Client foreign;
    static zq4813_rec* g_rec;

    static int callback(message_context_t* c, int, unsigned, void*)
    {
        zq4m_work_msg m;
        std::memcpy(&m, c->msg, sizeof m);
        zq4m_mgr_rfw(g_rec, c->rcvid, &m, c->info.scoid);
        return 0;
    }

    void SetUp() override
    {
        HwBoard::SetUp();
        rec = std::make_unique<zq4813_rec>();
        zq4m_init(rec.get());
        g_rec = rec.get();
        std::memset(rec->workers, 0, sizeof rec->workers);
        zq4m_mgr_reset();
        zq4m_mgr_holders_reset();
        dpp = dispatch_create();
        ASSERT_NE(dpp, nullptr);
        resmgr_attr_t rattr{};
        rattr.nparts_max = 1;
        rattr.msg_max_size = 2048;
        resmgr_connect_funcs_t cf;
        resmgr_io_funcs_t iof;
        iofunc_attr_t attr;
        iofunc_func_init(RESMGR_CONNECT_NFUNCS, &cf, RESMGR_IO_NFUNCS, &iof);
        iofunc_attr_init(&attr, S_IFNAM | 0600, nullptr, nullptr);
        ASSERT_GT(resmgr_attach(dpp, &rattr, "/dev/zq4m", FTYPE_ANY, 0, &cf, &iof, &attr), 0) << std::strerror(errno);
        message_attr_t mattr{};
        mattr.nparts_max = 1;
        mattr.msg_max_size = 4096;
        ASSERT_GT(message_attach(dpp, &mattr, ZQ4M_WORK_TYPE, ZQ4M_WORK_TYPE, callback, nullptr), 0);
        ctp = dispatch_context_alloc(dpp);
        ASSERT_NE(ctp, nullptr);
    }
    void TearDown() override
    {
        for (auto& w : workers)
            w.close();
        foreign.close();
        if (ctp)
            dispatch_context_free(ctp);
        if (dpp)
            dispatch_destroy(dpp);
        HwBoard::TearDown();
    }
    // Takes one message and handles it as the manager's loop does.
    void pump()
    {
        dispatch_context_t* c = dispatch_block(ctp);
        ASSERT_NE(c, nullptr);
        ctp = c;
        dispatch_handler(ctp);
    }
    void report(int wid)
    {
        // A worker reports again only once released: a second send on its connection would wait
        // behind the first one's reply for ever.
        if (workers[wid].thread.joinable() && !zq4m_wait_until([&] { return workers[wid].answered.load(); }, 10)) {
            ADD_FAILURE() << "worker " << wid << " reports again but was never released";
            return;
        }
        workers[wid].send(wid, ZQ4M_REQ_WORK, 0);
        pump();
    }
    // Plays the series; returns, per worker, the step at which its slot went to released.
    std::vector<int> play(const char* series)
    {
        std::vector<int> at(ZQ4M_NWORKERS, -1);
        std::istringstream in(series);
        std::string tok;
        int step = 0;
        while (in >> tok) {
            int before[ZQ4M_NWORKERS];
            for (int w = 0; w < ZQ4M_NWORKERS; ++w)
                before[w] = rec->workers[w].rcvid;
            switch (tok[0]) {
            case 'G': zq4m_mgr_got(rec.get()); break;
            case 'I': zq4m_mgr_ims(rec.get()); break;
            case 'V': zq4m_mgr_vs(rec.get()); break;
            case 'T': zq4m_mgr_timer(rec.get()); break;
            case 'd': board_set_dibs(b, static_cast<std::uint8_t>(std::stoi(tok.substr(1), nullptr, 16))); break;
            case 'r': report(std::stoi(tok.substr(1))); break;
            case 'x': workers[std::stoi(tok.substr(1))].close(); break;
            case 'f':
                foreign.send(std::stoi(tok.substr(1)), ZQ4M_REQ_WORK, 0);
                pump();
                break;
            case 'm': {
                auto colon = tok.find(':');
                workers[ZQ4M_WID_MON].send(ZQ4M_WID_MON, std::stoi(tok.substr(1, colon - 1)), std::stoi(tok.substr(colon + 1)));
                pump();
                break;
            }
            default: ADD_FAILURE() << "bad token " << tok; break;
            }
            for (int w = 0; w < ZQ4M_NWORKERS; ++w)
                if (before[w] > 0 && rec->workers[w].rcvid == -1 && at[w] < 0)
                    at[w] = step;
            ++step;
        }
        return at;
    }
};
zq4813_rec* MgrCycle::g_rec = nullptr;

constexpr std::uint32_t LOCKED = ZQ4M_ST_LOCKED, TLM = ZQ4M_ST_TLM, GML = ZQ4M_ST_GML;

const Case kCases[] = {
    // Telemetry: released at the vertical sync whose count since the frame-got, modulo 3, is
    // tlm_phase (the first sync after the frame-got counts 0).
    {"tlm phase 0", 0, 0, 0, TLM, 0x10, 0, {3}, "G V V V", {0, 0, {{3, 1}}}},
    {"tlm phase 1", 0, 0, 0, TLM, 0x10, 1, {3}, "G V V V", {0, 0, {{3, 2}}}},
    {"tlm phase 2", 0, 0, 0, TLM, 0x10, 2, {3}, "G V V V", {0, 0, {{3, 3}}}},
    {"tlm busy at its sync", 0, 0, 0, TLM, 0x10, 0, {}, "G V", {0, 0, {}, 0, 0, "zq4m: wid 3 has not reported, 0 0 0"}},
    {"tlm off", 0, 0, 0, 0, 0x10, 0, {3}, "G V V V", {0, 0, {}}},
    // The sequence.
    {"acquisition starts", 0, 0, 0, 0, 0x00, 0, {4, 7}, "G I", {2, 0, {{4, 1}, {7, 1}}}},
    {"pit active: no compression", 0, 0, 0, 0, 0x40, 0, {4, 7}, "G I", {2, 0, {{4, 1}}}},
    {"nacq 0 back to idle, then a new start", 2, 0, 0, 0, 0x20, 0, {4}, "G", {0, 0, {}}},
    {"nacq 0 then next frame-got starts again", 2, 0, 0, 0, 0x20, 0, {4}, "G I G", {1, 0, {}}},
    {"targets found: tracking frame", 2, 0, 5, 0, 0x20, 0, {4}, "G", {3, 0, {}}},
    {"identification released after acquisition", 2, 0, 5, 0, 0x00, 0, {4, 6}, "G", {3, 0, {{6, 0}}}},
    {"lis active: no identification", 2, 0, 5, 0, 0x20, 0, {4, 6}, "G", {3, 0, {}}},
    {"tracking released", 3, 0, 5, LOCKED, 0x20, 0, {5}, "I", {4, 0, {{5, 0}}}},
    {"no compression release while tracking", 3, 0, 5, LOCKED, 0x20, 0, {5, 7}, "I G r5 I", {4, 0, {{5, 0}}}},
    {"stage steps 0 -> 1 while locked", 4, 0, 5, LOCKED, 0x00, 0, {5, 6}, "G", {3, 1, {}}},
    // An identification still busy with an earlier acquisition's run (or held off by the
    // input) when an acquisition ends: this acquisition's own is released once the worker is
    // free, and the stage steps only on its result, never on the earlier one's.
    {"identification busy at acquisition is released once free", 2, 0, 5, LOCKED, 0x00, 0, {4, 5},
     "G I r5 G I r5 G r6 I r5 G", {3, 0, {{5, 1}, {6, 10}}}},
    {"stage steps on the owed identification's result", 2, 0, 5, LOCKED, 0x00, 0, {4, 5},
     "G I r5 G I r5 G r6 I r5 G r6 I r5 G", {3, 1, {{5, 1}, {6, 10}}}},
    {"identification held off at acquisition is released when the input lifts", 2, 0, 5, LOCKED, 0x20, 0, {4, 5, 6},
     "G I r5 G d00 I r5 G", {3, 0, {{5, 1}, {6, 7}}}},
    {"frame-got in state 1 is a state error", 1, 0, 0, 0, 0x20, 0, {}, "G", {0, 0, {}, 0, 0, "zq4m_mgr_got: state error"}},
    // "acquire" active: idle, and the bank wishes go to the hardware at every image start.
    {"acquire holds idle and copies bank wishes", 0, 0, 0, 0, 0x10, 0, {4}, "G I", {0, 0, {}, 0, 0, nullptr, nullptr, -99, 0x01}},
    {"acquire abandons tracking", 4, 1, 5, LOCKED, 0x10, 0, {5}, "G", {0, 0, {}, 0, LOCKED, nullptr, nullptr, -99, -1, false, true}},
    // The tracker finished only after the frame-got: the image start abandons and resets alike.
    {"acquire abandons tracking at the image start", 4, 1, 5, LOCKED, 0x10, 0, {5}, "I", {0, 0, {}, 0, LOCKED, nullptr, nullptr, -99, -1, false, true}},
    // The flight latch: two consecutive syncs with "flight" active set packets, gml and tlm.
    {"flight one sync", 0, 0, 0, 0, 0x90, 0, {}, "V", {0, 0, {}, 0, TLM | GML, nullptr, nullptr, 1}},
    {"flight two syncs", 0, 0, 0, 0, 0x90, 0, {}, "V V", {0, 0, {}, TLM | GML | ZQ4M_ST_PACKETS, 0, nullptr, nullptr, 2}},
    {"flight one sync between inactive ones", 0, 0, 0, 0, 0x10, 0, {}, "V d90 V d10 V V", {0, 0, {}, 0, TLM | GML, nullptr, nullptr, 0}},
    // The watchdog: no vertical sync for a period; the heartbeat still toggles.
    {"watchdog", 0, 0, 0, 0, 0x10, 0, {}, "T", {0, 0, {}, ZQ4M_ST_WATCHDOG | ZQ4M_ST_HEARTBEAT, 0, "clock: "}},
    {"heartbeat toggles during the watchdog", 0, 0, 0, 0, 0x10, 0, {}, "T T", {0, 0, {}, ZQ4M_ST_WATCHDOG, ZQ4M_ST_HEARTBEAT}},
    {"syncs return: watchdog clears", 0, 0, 0, ZQ4M_ST_WATCHDOG, 0x10, 0, {}, "V T", {0, 0, {}, ZQ4M_ST_HEARTBEAT, ZQ4M_ST_WATCHDOG, nullptr, "clock: "}},
    // Request gates 13-18: open, the worker is released with the request and its argument.
    {"request 13 gml off", 0, 0, 0, 0, 0x10, 0, {2}, "m13:5", {0, 0, {{2, 0}}}},
    {"request 13 gml on", 0, 0, 0, GML, 0x10, 0, {2}, "m13:5", {0, 0, {}}},
    {"request 14 tlm off", 0, 0, 0, 0, 0x10, 0, {3}, "m14:0", {0, 0, {{3, 0}}}},
    {"request 14 tlm on", 0, 0, 0, TLM, 0x10, 0, {3}, "m14:0", {0, 0, {}}},
    {"request 15 stage 0", 0, 0, 0, 0, 0x10, 0, {4}, "m15:0", {0, 0, {{4, 0}}}},
    {"request 15 stage 2", 0, 2, 0, 0, 0x10, 0, {4}, "m15:0", {0, 2, {}}},
    {"request 16 stage 0", 0, 0, 0, 0, 0x10, 0, {5}, "m16:0", {0, 0, {{5, 0}}}},
    {"request 16 stage 1", 0, 1, 0, 0, 0x10, 0, {5}, "m16:0", {0, 1, {}}},
    {"request 18 nothing pending", 0, 0, 0, 0, 0x10, 0, {7}, "m18:0", {0, 0, {{7, 0}}}},
    // Mends: a tracking worker that does not finish drops the lock within a few frames.
    {"stuck tracker drops the lock", 4, 1, 5, LOCKED, 0x20, 0, {}, "G V G G",
     {0, 0, {}, 0, LOCKED, "zq4m: wid 5 has not finished in 3 frames, lock dropped", nullptr, -99, -1, true}},
    {"late by two frames keeps it", 4, 1, 5, LOCKED, 0x20, 0, {}, "G G", {4, 1, {}, LOCKED, 0, nullptr, "lock dropped"}},
    {"lost tracker at its release drops the lock", 3, 1, 5, LOCKED, 0x20, 0, {}, "I", {0, 0, {}, 0, LOCKED, "zq4m: wid 5 has not reported"}},
    {"stalled tracker: said once, not once per acquisition", 3, 1, 5, LOCKED, 0x20, 0, {4, 5}, "I G G G G I r4 G I G I",
     {2, 0, {{5, 0}, {4, 5}}, 0, LOCKED, "has not finished in 3 frames", "wid 5 busy"}},
    {"tracker back after a stall", 3, 1, 5, LOCKED, 0x20, 0, {5}, "I G G G r5 G",
     {1, 0, {{5, 0}}, 0, LOCKED, "zq4m: wid 5 reports again"}},
};

class MgrTable : public MgrCycle, public testing::WithParamInterface<Case> {};

TEST_P(MgrTable, Series)
{
    const Case& c = GetParam();
    rec->seq_state = c.seq_state;
    rec->lis_stage = c.lis_stage;
    rec->nacq = c.nacq;
    rec->tlm_phase = c.tlm_phase;
    rec->sibs = 0xFF;
    rec->rama_status = 0x01;  // bank A wished on, bank B off
    rec->ramb_status = 0x00;
    rec->dac[0] = 100;
    rec->dac[1] = -200;
    rec->dac[2] = 300;
    rec->dac[3] = 400;
    // A tracking rotation left by an earlier cycle.
    rec->q_trk[0] = 0.6;
    rec->q_trk[3] = 0.8;
    zq4m_status_clear(rec.get(), 0xFFFFFFFFu);
    zq4m_status_set(rec.get(), c.status);
    rec->vs_watchdog = 0;
    board_set_dibs(b, c.dibs);
    for (int w : c.waiting)
        report(w);
    std::vector<int> at;
    std::string out = capture_fd(1, [&] { at = play(c.series); });

    EXPECT_EQ(rec->seq_state, c.want.seq_state);
    EXPECT_EQ(rec->lis_stage, c.want.lis_stage);
    std::vector<int> want(ZQ4M_NWORKERS, -1);
    for (auto [w, step] : c.want.released)
        want[static_cast<std::size_t>(w)] = step;
    for (int w = 0; w < ZQ4M_NWORKERS; ++w) {
        if (w != ZQ4M_WID_MON) {
            EXPECT_EQ(at[static_cast<std::size_t>(w)], want[static_cast<std::size_t>(w)]) << "release step of worker " << w;
        }
    }
    std::uint32_t st = zq4m_status_get(rec.get());
    EXPECT_EQ(st & c.want.set, c.want.set) << std::hex << st;
    EXPECT_EQ(st & c.want.clear, 0u) << std::hex << st;
    if (c.want.text) {
        EXPECT_NE(out.find(c.want.text), std::string::npos) << out;
        // Said once.
        EXPECT_EQ(out.find(c.want.text), out.rfind(c.want.text)) << out;
    }
    if (c.want.no_text) {
        EXPECT_EQ(out.find(c.want.no_text), std::string::npos) << out;
    }
    if (c.want.flight_latch != -99) {
        EXPECT_EQ(rec->flight_latch, c.want.flight_latch);
    }
    if (c.want.csr1_banks >= 0) {
        EXPECT_EQ(board_csr1(b) & 0x03, c.want.csr1_banks);
    }
    if (c.want.dacs_zero) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(board_dac(b, i), 0) << "DAC " << i + 1;
        }
    }
    if (c.want.q_trk_identity) {
        EXPECT_EQ(rec->q_trk[0], 0.0);
        EXPECT_EQ(rec->q_trk[3], 1.0);
    }
    // A worker released by a monitor request gets the request and its argument.
    // (A worker that reported again after its release waits again.)
    for (auto [w, step] : c.want.released) {
        Client& cl = workers[w];
        if (cl.answered) {
            EXPECT_EQ(cl.reply.wid, w);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MgrTable, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case>& i) {
    std::string n;
    for (const char* p = i.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// A monitor's request gate: the worker gets the request code and the argument as its status.
TEST_F(MgrCycle, MonitorRequestReleasesWithItsArgumentAndWaitsForTheImageStart)
{
    zq4m_status_clear(rec.get(), ZQ4M_ST_GML);
    report(ZQ4M_WID_GML);
    workers[ZQ4M_WID_MON].send(ZQ4M_WID_MON, ZQ4M_REQ_GML, 7);
    pump();
    workers[ZQ4M_WID_GML].thread.join();
    EXPECT_EQ(workers[ZQ4M_WID_GML].status, 7);
    EXPECT_EQ(workers[ZQ4M_WID_GML].reply.request, ZQ4M_REQ_GML);
    EXPECT_EQ(workers[ZQ4M_WID_GML].reply.argument, 7);
    EXPECT_FALSE(workers[ZQ4M_WID_MON].answered) << "the monitor waits for the next image start";
    capture_fd(1, [&] { zq4m_mgr_ims(rec.get()); });
    workers[ZQ4M_WID_MON].thread.join();
    EXPECT_EQ(workers[ZQ4M_WID_MON].status, 0);
}

// Request 11 answers at once with the whole interrupt table; the slot is left at 0.
TEST_F(MgrCycle, Request11RepliesWithTheInterruptTable)
{
    irqtab[11].icount = 1234;
    irqtab[15].pcount = 77;
    workers[ZQ4M_WID_MON].send(ZQ4M_WID_MON, ZQ4M_REQ_IRQTAB, 0);
    pump();
    workers[ZQ4M_WID_MON].thread.join();
    EXPECT_EQ(workers[ZQ4M_WID_MON].status, 0);
    zq4m_irq_entry got[ZQ4M_NIRQ];
    std::memcpy(got, workers[ZQ4M_WID_MON].data, sizeof got);
    EXPECT_EQ(got[11].icount, 1234);
    EXPECT_EQ(got[15].pcount, 77);
    EXPECT_EQ(rec->workers[ZQ4M_WID_MON].rcvid, 0);
    std::memset(irqtab, 0, sizeof irqtab);
}

// A worker id is held by its connection: a report from another open connection is refused, the
// holder's next report is taken, and once the holder's connection closes a new one takes it.
TEST_F(MgrCycle, HeldWorkerIdRefusesForeignReportsUntilItsConnectionCloses)
{
    report(ZQ4M_WID_TRK);
    int held = rec->workers[ZQ4M_WID_TRK].rcvid;
    ASSERT_GT(held, 0);
    std::string out = capture_fd(1, [&] {
        foreign.send(ZQ4M_WID_TRK, ZQ4M_REQ_WORK, 0);
        pump();
        foreign.thread.join();
        foreign.send(ZQ4M_WID_TRK, ZQ4M_REQ_WORK, 0);
        pump();
        foreign.thread.join();
    });
    EXPECT_EQ(foreign.status, -1);
    EXPECT_EQ(foreign.error, EBUSY);
    EXPECT_EQ(rec->workers[ZQ4M_WID_TRK].rcvid, held) << "the holder keeps its slot";
    EXPECT_EQ(out.find("report refused"), out.rfind("report refused")) << "said once: " << out;
    EXPECT_NE(out.find("zq4m: wid 5 is held by another connection, report refused"), std::string::npos) << out;

    // The holder is released and reports again on its own connection: taken.
    ASSERT_EQ(zq4m_mgr_launch(rec.get(), ZQ4M_WID_TRK, 0, ZQ4M_RELEASE_FRAME), 0);
    workers[ZQ4M_WID_TRK].thread.join();
    report(ZQ4M_WID_TRK);
    EXPECT_GT(rec->workers[ZQ4M_WID_TRK].rcvid, 0);
    EXPECT_NE(rec->workers[ZQ4M_WID_TRK].rcvid, held);

    // A restarted worker: its predecessor's connection has closed, the new one takes the slot.
    workers[ZQ4M_WID_TRK].close();
    foreign.close();
    foreign.send(ZQ4M_WID_TRK, ZQ4M_REQ_WORK, 0);
    pump();
    EXPECT_GT(rec->workers[ZQ4M_WID_TRK].rcvid, 0);
    EXPECT_FALSE(foreign.answered) << "it waits to be released";

    // The monitors share id 1: a second monitor replaces the first one's identifier.
    report(ZQ4M_WID_MON);
    int mon = rec->workers[ZQ4M_WID_MON].rcvid;
    Client second;
    second.send(ZQ4M_WID_MON, ZQ4M_REQ_FRAME, 0);
    pump();
    EXPECT_NE(rec->workers[ZQ4M_WID_MON].rcvid, mon);
    EXPECT_GT(rec->workers[ZQ4M_WID_MON].rcvid, 0);
    capture_fd(1, [&] { zq4m_mgr_ims(rec.get()); });
    second.thread.join();
    EXPECT_EQ(second.status, 0);
}

// A work message for a worker id outside the table is answered with an error, not left
// blocked; the refusals are counted and the count said at 1, 2, 4, ...
TEST_F(MgrCycle, UnknownWorkerIdIsRefusedAndCounted)
{
    const int ids[] = {ZQ4M_NWORKERS, -1, 1000, ZQ4M_NWORKERS};
    std::string out = capture_fd(1, [&] {
        for (int wid : ids) {
            foreign.send(wid, ZQ4M_REQ_WORK, 0);
            pump();
            foreign.thread.join();
            EXPECT_EQ(foreign.status, -1) << wid;
            EXPECT_EQ(foreign.error, EINVAL) << wid;
        }
    });
    EXPECT_EQ(zq4m_mgr_unknown_refused(), 4);
    EXPECT_NE(out.find("zq4m: work message from unknown wid 9 refused, 1 so far"), std::string::npos) << out;
    EXPECT_NE(out.find("zq4m: work message from unknown wid -1 refused, 2 so far"), std::string::npos) << out;
    EXPECT_EQ(out.find("3 so far"), std::string::npos) << out;
    EXPECT_NE(out.find("zq4m: work message from unknown wid 9 refused, 4 so far"), std::string::npos) << out;
    for (const auto& w : rec->workers)
        EXPECT_EQ(w.rcvid, 0) << "no slot changed";
}

// A worker that reports twice without being released (its first send cut short) updates its
// identifier.
TEST_F(MgrCycle, DoubleReportUpdatesTheIdentifier)
{
    report(ZQ4M_WID_ACQ);
    int first = rec->workers[ZQ4M_WID_ACQ].rcvid;
    workers[ZQ4M_WID_ACQ].close();  // the first send is cut short with its connection
    report(ZQ4M_WID_ACQ);
    EXPECT_GT(rec->workers[ZQ4M_WID_ACQ].rcvid, 0);
    EXPECT_NE(rec->workers[ZQ4M_WID_ACQ].rcvid, first);
    ASSERT_EQ(zq4m_mgr_launch(rec.get(), ZQ4M_WID_ACQ, 0, ZQ4M_RELEASE_FRAME), 0);
    workers[ZQ4M_WID_ACQ].thread.join();
    EXPECT_EQ(workers[ZQ4M_WID_ACQ].status, ZQ4M_RELEASE_FRAME);
}

}  // namespace
