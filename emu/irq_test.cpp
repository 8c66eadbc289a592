// Interrupts on the board model: the clock line ticks, board lines call their handler once per
// interrupt, a detached handler is never called again, and returned events reach the dispatch
// loop as pulses, one at a time, on the loop's thread.
#include "emu/board.h"
#include "plat/neutrino.h"
#include "plat/paths.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct counter {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> detached{false};
    std::atomic<int> after_detach{0};
    int detach_at = 0;   // > 0: the handler detaches itself at this call
    std::atomic<int> id{0};
};

const nto_sigevent* count_handler(void* area, int id)
{
    auto* c = static_cast<counter*>(area);
    if (c->inside.fetch_add(1) != 0)
        c->overlaps++;
    if (c->detached)
        c->after_detach++;
    int n = ++c->calls;
    if (c->detach_at && n == c->detach_at) {
        EXPECT_EQ(InterruptDetach(id), 0);
        c->detached = true;
    }
    c->inside--;
    return nullptr;
}

class Irq : public ::testing::Test {
protected:
    void SetUp() override { zq4m_test_root(); }
};

TEST_F(Irq, ClockTicksArriveAndStopAtDetach)
{
    counter a;
    int id = InterruptAttach(NTO_CLOCK_IRQ, count_handler, &a, sizeof a, 0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(zq4m_wait_until([&] { return a.calls >= 200; }));
    ASSERT_EQ(InterruptDetach(id), 0);
    a.detached = true;
    int at_detach = a.calls;

    // Let a second attachment count 50 ticks: the first one has stayed silent meanwhile.
    counter b;
    int id2 = InterruptAttach(NTO_CLOCK_IRQ, count_handler, &b, 0, 0);
    ASSERT_GT(id2, 0);
    EXPECT_NE(id2, id) << "a new attachment never reuses an old id";
    ASSERT_TRUE(zq4m_wait_until([&] { return b.calls >= 50; }));
    EXPECT_EQ(a.calls, at_detach);
    EXPECT_EQ(a.after_detach, 0);
    EXPECT_EQ(a.overlaps, 0);
    EXPECT_EQ(InterruptDetach(id), -1) << "detached already";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(InterruptDetach(id2), 0);
}

TEST_F(Irq, HandlerMayDetachItself)
{
    counter a;
    a.detach_at = 5;
    int id = InterruptAttach(NTO_CLOCK_IRQ, count_handler, &a, 0, 0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(zq4m_wait_until([&] { return a.detached.load(); }));
    counter b;
    int id2 = InterruptAttach(NTO_CLOCK_IRQ, count_handler, &b, 0, 0);
    ASSERT_TRUE(zq4m_wait_until([&] { return b.calls >= 50; }));
    EXPECT_EQ(a.calls, 5);
    EXPECT_EQ(InterruptDetach(id), -1);
    EXPECT_EQ(InterruptDetach(id2), 0);
}

TEST_F(Irq, BadLinesAndIds)
{
    counter a;
    for (int line : {-1, 16, 99}) {
        EXPECT_EQ(InterruptAttach(line, count_handler, &a, 0, 0), -1) << line;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(InterruptAttach(0, nullptr, &a, 0, 0), -1);
    for (int id : {0, -5, 12345})
        EXPECT_EQ(InterruptDetach(id), -1) << id;
}

TEST_F(Irq, BoardLinesNeedABoard)
{
    // In a process of its own with an empty run root: no board object exists.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        board_detach();
        std::string root = zq4m_test_root() + "/other";
        mkdir(root.c_str(), 0777);
        setenv(ZQ4M_ROOT_ENV, root.c_str(), 1);
        counter a;
        int r = InterruptAttach(ZQ4M_IRQ_VSYNC, count_handler, &a, 0, 0);
        _exit(r == -1 && errno == ENODEV ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(Irq, BoardLinesCallTheirHandlerOncePerInterrupt)
{
    zq4m_board* b = board_create();
    ASSERT_NE(b, nullptr);
    int lines[3] = {ZQ4M_IRQ_IMAGE_START, ZQ4M_IRQ_VSYNC, ZQ4M_IRQ_FRAME_GOT};
    int raises[3] = {3, 7, 2};
    counter c[3];
    int id[3];
    for (int i = 0; i < 3; ++i) {
        board_irq_raise(b, lines[i]);   // raised before attaching: not delivered
        id[i] = InterruptAttach(lines[i], count_handler, &c[i], 0, 0);
        ASSERT_GT(id[i], 0);
    }
    for (int round = 0; round < 7; ++round) {
        for (int i = 0; i < 3; ++i) {
            if (round < raises[i])
                board_irq_raise(b, lines[i]);
        }
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(zq4m_wait_until([&] { return c[i].calls >= raises[i]; })) << "line " << lines[i];
    // One more on one line only, as a marker that the others have had time to go wrong.
    board_irq_raise(b, lines[0]);
    ASSERT_TRUE(zq4m_wait_until([&] { return c[0].calls == raises[0] + 1; }));
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(c[i].calls, raises[i]) << "line " << lines[i];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c[i].overlaps, 0);
        EXPECT_EQ(InterruptDetach(id[i]), 0);
    }
    int before = c[1].calls;
    board_irq_raise(b, lines[1]);
    counter marker;
    int mid = InterruptAttach(lines[1], count_handler, &marker, 0, 0);
    board_irq_raise(b, lines[1]);
    ASSERT_TRUE(zq4m_wait_until([&] { return marker.calls >= 1; }));
    EXPECT_EQ(c[1].calls, before) << "no call after detach";
    InterruptDetach(mid);
}

// The manager's arrangement: each handler counts and returns its event; every event becomes
// a pulse handled on the loop's one thread.
struct manager {
    nto_sigevent ev[16];
    std::atomic<int> icount[16];
    std::mutex mu;
    std::vector<int> values;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> on_loop_thread{0};
    std::thread::id loop_id;
    std::atomic<bool> stop{false};
};
manager* g_mgr;

const nto_sigevent* clock_isr(void*, int)
{
    int n = ++g_mgr->icount[0];
    return (n % 16) == 0 ? &g_mgr->ev[0] : nullptr;
}

const nto_sigevent* camera_isr(void* area, int)
{
    int line = *static_cast<const int*>(area);
    ++g_mgr->icount[line];
    if (std::this_thread::get_id() == g_mgr->loop_id)
        g_mgr->on_loop_thread++;
    return &g_mgr->ev[line];
}

int pulse_cb(message_context_t* ctp, int, unsigned, void*)
{
    manager* m = g_mgr;
    if (m->inside.fetch_add(1) != 0)
        m->overlaps++;
    std::this_thread::yield();
    int v = ctp->msg->pulse.value.sival_int;
    if (v < 0)
        m->stop = true;
    {
        std::lock_guard lk(m->mu);
        m->values.push_back(v);
    }
    m->inside--;
    return 0;
}

TEST_F(Irq, InterruptEventsArriveAsPulsesOneAtATime)
{
    zq4m_board* b = board_create();
    ASSERT_NE(b, nullptr);
    manager m;
    g_mgr = &m;
    for (auto& c : m.icount)
        c = 0;
    dispatch_t* d = dispatch_create();
    ASSERT_NE(d, nullptr);
    int coid = message_connect(d, MSG_FLAG_SIDE_CHANNEL);
    int code = pulse_attach(d, MSG_FLAG_ALLOC_PULSE, 0, pulse_cb, nullptr);
    ASSERT_EQ(code, 0);
    dispatch_context_t* ctp = dispatch_context_alloc(d);
    ASSERT_NE(ctp, nullptr);
    static const int line_no[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int l : {0, 10, 11, 15})
        SIGEV_PULSE_INIT(&m.ev[l], coid, 49, code, l);

    std::atomic<bool> ready{false};
    std::thread loop([&] {
        m.loop_id = std::this_thread::get_id();
        ready = true;
        while (!m.stop) {
            dispatch_context_t* c = dispatch_block(ctp);
            ASSERT_NE(c, nullptr);
            dispatch_handler(c);
        }
    });
    while (!ready)
        std::this_thread::yield();
    int ids[4];
    ids[0] = InterruptAttach(0, clock_isr, nullptr, 0, 0);
    ids[1] = InterruptAttach(10, camera_isr, &line_no[10], 0, 0);
    ids[2] = InterruptAttach(11, camera_isr, &line_no[11], 0, 0);
    ids[3] = InterruptAttach(15, camera_isr, &line_no[15], 0, 0);
    for (int id : ids)
        ASSERT_GT(id, 0);

    // Frames as the board gives them: frame-got, vertical syncs, image start; each frame once
    // the handlers have taken the last (a handler thread takes at most 64 interrupts at one look).
    constexpr int FRAMES = 40;
    for (int f = 0; f < FRAMES; ++f) {
        board_irq_raise(b, 15);
        board_irq_raise(b, 11);
        board_irq_raise(b, 11);
        board_irq_raise(b, 10);
        ASSERT_TRUE(zq4m_wait_until(
            [&] { return m.icount[15] == f + 1 && m.icount[11] == 2 * f + 2 && m.icount[10] == f + 1; }));
    }
    auto count = [&](int v) {
        std::lock_guard lk(m.mu);
        return static_cast<int>(std::count(m.values.begin(), m.values.end(), v));
    };
    ASSERT_TRUE(zq4m_wait_until([&] { return count(15) == FRAMES && count(11) == 2 * FRAMES && count(10) == FRAMES; }));
    ASSERT_TRUE(zq4m_wait_until([&] { return count(0) >= 3; })) << "the clock's pulse every 16 ticks";
    for (int id : ids)
        EXPECT_EQ(InterruptDetach(id), 0);
    EXPECT_EQ(m.icount[10], FRAMES);
    EXPECT_EQ(m.icount[11], 2 * FRAMES);
    EXPECT_EQ(m.icount[15], FRAMES);
    EXPECT_EQ(m.overlaps, 0);
    EXPECT_EQ(m.on_loop_thread, 0) << "handlers run outside the dispatch thread";
    EXPECT_EQ(nto_pulses_dropped(), 0u);

    EXPECT_EQ(MsgSendPulse(coid, 49, code, -1), 0);
    loop.join();
    dispatch_context_free(ctp);
    dispatch_destroy(d);
    g_mgr = nullptr;
}

// The order of the board's interrupts across its lines: handlers log their line; the board
// raises a mixed run of lines without waiting for any handler.
struct order_log {
    std::mutex mu;
    std::vector<int> lines;
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};     // the first call waits while set
    std::atomic<bool> holding{false};
    int detach_line = -1;              // this line's handler detaches itself at its third call
    int detach_calls = 0;
};
order_log* g_order;

const nto_sigevent* order_isr(void* area, int id)
{
    int line = *static_cast<const int*>(area);
    order_log* o = g_order;
    if (o->calls++ == 0 && o->hold) {
        o->holding = true;
        while (o->hold)
            std::this_thread::yield();
    }
    std::lock_guard lk(o->mu);
    o->lines.push_back(line);
    if (line == o->detach_line && ++o->detach_calls == 3) {
        EXPECT_EQ(InterruptDetach(id), 0);
    }
    return nullptr;
}

constexpr int ORDER_LINES[3] = {ZQ4M_IRQ_IMAGE_START, ZQ4M_IRQ_VSYNC, ZQ4M_IRQ_FRAME_GOT};

void attach_order(int* ids)
{
    static const int line_no[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 3; ++i) {
        ids[i] = InterruptAttach(ORDER_LINES[i], order_isr, &line_no[ORDER_LINES[i]], 0, 0);
        ASSERT_GT(ids[i], 0);
    }
}

// n interrupts on the first k of the lines, in a mixed order.
std::vector<int> mixed_lines(int n, int k, unsigned seed)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v.push_back(ORDER_LINES[(seed >> 16) % static_cast<unsigned>(k)]);
    }
    return v;
}

TEST_F(Irq, BoardLinesArriveInTheOrderTheBoardRaisedThem)
{
    zq4m_board* b = board_create();
    ASSERT_NE(b, nullptr);
    order_log o;
    g_order = &o;
    o.detach_line = ZQ4M_IRQ_VSYNC;
    int ids[3];
    attach_order(ids);
    std::vector<int> raised = mixed_lines(200, 3, 7);
    for (int line : raised)
        board_irq_raise(b, line);
    // The sync line's handler went at its third call: the rest are the other lines in order.
    std::vector<int> want;
    int syncs = 0;
    for (int line : raised) {
        if (line != ZQ4M_IRQ_VSYNC || ++syncs <= 3)
            want.push_back(line);
    }
    ASSERT_TRUE(zq4m_wait_until([&] { return o.calls == static_cast<int>(want.size()); }));
    board_irq_raise(b, ZQ4M_IRQ_VSYNC);
    board_irq_raise(b, ZQ4M_IRQ_IMAGE_START);   // a marker after the detached line's interrupt
    want.push_back(ZQ4M_IRQ_IMAGE_START);
    ASSERT_TRUE(zq4m_wait_until([&] { return o.calls == static_cast<int>(want.size()); }));
    {
        std::lock_guard lk(o.mu);
        EXPECT_EQ(o.lines, want);
    }
    EXPECT_EQ(InterruptDetach(ids[0]), 0);
    EXPECT_EQ(InterruptDetach(ids[1]), -1) << "detached by its own handler";
    EXPECT_EQ(InterruptDetach(ids[2]), 0);
    g_order = nullptr;
}

TEST_F(Irq, AfterAStallTheLatestInterruptsArriveInOrder)
{
    zq4m_board* b = board_create();
    ASSERT_NE(b, nullptr);
    order_log o;
    g_order = &o;
    o.hold = true;
    int ids[3];
    attach_order(ids);
    board_irq_raise(b, ZQ4M_IRQ_FRAME_GOT);
    ASSERT_TRUE(zq4m_wait_until([&] { return o.holding.load(); }));
    // The handlers' thread is held up while far more interrupts come than the board remembers.
    std::vector<int> raised = mixed_lines(3 * static_cast<int>(ZQ4M_BOARD_IRQ_LOG), 2, 11);
    for (int line : raised)
        board_irq_raise(b, line);
    o.hold = false;
    board_irq_raise(b, ZQ4M_IRQ_FRAME_GOT);
    raised.push_back(ZQ4M_IRQ_FRAME_GOT);
    ASSERT_TRUE(zq4m_wait_until([&] {
        std::lock_guard lk(o.mu);
        return o.lines.size() > 1 && o.lines.back() == ZQ4M_IRQ_FRAME_GOT;   // the only other frame-got
    }));
    for (int id : ids)
        EXPECT_EQ(InterruptDetach(id), 0);
    std::lock_guard lk(o.mu);
    // The first interrupt, then an unbroken tail of what the board raised, ending with the last.
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_LE(o.lines.size(), 1 + ZQ4M_BOARD_IRQ_LOG);
    std::vector<int> tail(o.lines.begin() + 1, o.lines.end());
    std::vector<int> want(raised.end() - static_cast<long>(tail.size()), raised.end());
    EXPECT_EQ(tail, want);
    g_order = nullptr;
}

}  // namespace
