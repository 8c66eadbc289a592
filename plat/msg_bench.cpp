// Costs of the manager's hand-over paths: one report-for-work round trip (MsgSend to a
// dispatch loop that replies at once), and one pulse from another thread to the loop's
// callback (the path every interrupt event takes).
#include "plat/neutrino.h"
#include "plat/testutil.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// The same 16-byte layout the tests use; the type in the first two bytes selects the
// message_attach route.
struct work_msg {
    std::uint16_t type;
    std::uint16_t unused;
    std::int32_t wid, request, argument;
};

// Only the loop thread increments this; the release store pairs with the acquire load in
// BM_PulseToCallback, so the sender sees the count only once the callback has run.
std::atomic<int> g_pulses{0};
std::atomic<bool> g_stop{false};

// One callback serves both routes. A positive rcvid is a client message, echoed back with status
// 32. A pulse with a negative value stops the loop, and any other pulse is counted.
int on_event(message_context_t* ctp, int, unsigned, void*)
{
    if (ctp->rcvid > 0) {
        work_msg m;
        std::memcpy(&m, ctp->msg, sizeof m);
        MsgReply(ctp->rcvid, 32, &m, sizeof m);
    } else if (ctp->msg->pulse.value.sival_int < 0) {
        g_stop = true;
    } else {
        g_pulses.fetch_add(1, std::memory_order_release);
    }
    return 0;
}

struct loop {
    dispatch_t* d;
    dispatch_context_t* ctp;
    int coid, code;
    std::thread th;

    loop()
    {
        zq4m_test_root();
        g_stop = false;
        d = dispatch_create();
        resmgr_attr_t ra{0, 1, 2048};
        resmgr_attach(d, &ra, "/dev/zq4m", FTYPE_ANY, 0, nullptr, nullptr, nullptr);
        message_attr_t ma{0, 1, 4096};
        message_attach(d, &ma, 0x6666, 0x6666, on_event, nullptr);
        ctp = dispatch_context_alloc(d);
        coid = message_connect(d, MSG_FLAG_SIDE_CHANNEL);
        code = pulse_attach(d, MSG_FLAG_ALLOC_PULSE, 0, on_event, nullptr);
        // g_stop is checked before each block; the stop pulse is handled on this thread, so the
        // loop ends right after that handler returns.
        th = std::thread([this] {
            while (!g_stop) {
                if (!dispatch_block(ctp))
                    break;
                dispatch_handler(ctp);
            }
        });
    }
    ~loop()
    {
        // Value -1 takes the stop branch of on_event; join would wait forever without it.
        MsgSendPulse(coid, 49, code, -1);
        th.join();
        // The context and dispatch are freed only after join, because the loop thread uses both
        // until it exits.
        dispatch_context_free(ctp);
        dispatch_destroy(d);
    }
};

void BM_MsgSendRoundTrip(benchmark::State& state)
{
    loop l;
    int coid = name_open("/dev/zq4m", 0);
    work_msg m{0x6666, 0, 4, 1, 0}, r{};
    for (auto _ : state) {
        int st = MsgSend(coid, &m, sizeof m, &r, sizeof r);
        benchmark::DoNotOptimize(st);
    }
    name_close(coid);
}
BENCHMARK(BM_MsgSendRoundTrip)->UseRealTime();

void BM_PulseToCallback(benchmark::State& state)
{
    loop l;
    g_pulses = 0;
    int sent = 0;
    for (auto _ : state) {
        // Spinning until the count reaches sent makes each iteration time one full hand-over, not
        // just the write into the pulse channel.
        MsgSendPulse(l.coid, 49, l.code, 15);
        ++sent;
        while (g_pulses.load(std::memory_order_acquire) < sent) {
        }
    }
}
BENCHMARK(BM_PulseToCallback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
