// Interrupt attachment: handlers are called at each interrupt and the events they return become
// pulses.
//
// Line 0, the system clock, is a one-millisecond tick on the monotonic clock, with a thread per
// attachment. Lines 1..15 are the camera board's. One thread of the process serves all of
// them: it takes the board's interrupts in the order the board raised them and calls the
// handlers of each in turn, so the pulses reach the program in that order too, however late
// the thread runs (with a thread per line, an image start held up by a busy machine could
// arrive after the frame-got that follows it six milliseconds later). After a long stall of
// the process the board has forgotten the oldest interrupts; those are not delivered, so a
// stall does not end in a burst of thousands. The board thread runs while a board line is
// attached.
#include "plat/msg.h"

#include "plat/device.h"
#include "plat/sched.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>

namespace {

constexpr int MAX_IRQ = 32;
constexpr int SLOT_BITS = 5;
constexpr std::uint32_t GEN_LIMIT = 1u << 24;
constexpr int BOARD_WAIT_MS = 20;     // how soon the board thread notices a detach
constexpr int BURST = 256;            // most interrupts taken at one look at the board
constexpr long CATCH_UP_MS = 1000;    // clock ticks made up after a stall, at most

enum irq_state { IRQ_FREE, IRQ_ACTIVE, IRQ_STOPPING };

struct irq_slot {
    irq_state state;      // a clock slot is reused only once its thread has ended
    bool self_detached;   // a clock slot detached from its own handler: the thread frees it
    std::uint32_t gen;
    int line;
    interrupt_handler_t handler;
    void* area;
    std::uint32_t from;   // board lines: the number of the first interrupt delivered
    pthread_t thread;     // the clock line's own thread
    std::atomic<bool> stop;
};

// The thread that serves the board lines.
struct board_server {
    bool running;         // started and not yet ended
    bool stopping;        // asked to end by a detach that waits for it
    pthread_t thread;
    int calling;          // the slot whose handler it is calling, or -1
    int nslots;           // board attachments
    std::uint32_t next;   // the number of the first interrupt the thread takes
};

std::mutex g_mu;
std::condition_variable g_cv;
irq_slot g_irq[MAX_IRQ];
board_server g_board{false, false, {}, -1, 0, 0};

void deliver(const nto_sigevent* ev)
{
    if (ev && ev->sigev_notify == SIGEV_PULSE)
        MsgSendPulse(ev->sigev_coid, ev->sigev_priority, ev->sigev_code, ev->sigev_value.sival_int);
}

int id_of(int slot) { return static_cast<int>((g_irq[slot].gen << SLOT_BITS) | static_cast<unsigned>(slot)); }

void add_ms(timespec* t, long ms)
{
    t->tv_nsec += ms * 1000000L;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        ++t->tv_sec;
    }
}

long ms_behind(const timespec& due, const timespec& now)
{
    return (now.tv_sec - due.tv_sec) * 1000L + (now.tv_nsec - due.tv_nsec) / 1000000L;
}

// The end of a clock thread: a thread detached from its own handler frees its slot.
void thread_done(irq_slot* s)
{
    std::lock_guard lk(g_mu);
    if (s->self_detached) {
        s->self_detached = false;
        s->state = IRQ_FREE;
    }
}

void* clock_thread(void* arg)
{
    auto* s = static_cast<irq_slot*>(arg);
    int id = id_of(static_cast<int>(s - g_irq));
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (!s->stop.load()) {
        add_ms(&due, NTO_CLOCK_TICK_US / 1000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        if (s->stop.load())
            break;
        deliver(s->handler(s->area, id));
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (ms_behind(due, now) > CATCH_UP_MS)
            due = now;   // too far behind: drop the rest
    }
    thread_done(s);
    return nullptr;
}

bool board_slot(const irq_slot& s) { return s.state == IRQ_ACTIVE && s.line != NTO_CLOCK_IRQ; }

// Calls the handler of every attachment of line that was there when interrupt number n was
// raised. A detach waits while the handler it detaches is being called.
void board_interrupt(int line, std::uint32_t n)
{
    for (int k = 0; k < MAX_IRQ; ++k) {
        interrupt_handler_t handler;
        void* area;
        int id;
        {
            std::lock_guard lk(g_mu);
            const irq_slot& s = g_irq[k];
            if (!board_slot(s) || s.line != line || static_cast<std::int32_t>(n - s.from) < 0)
                continue;
            handler = s.handler;
            area = s.area;
            id = id_of(k);
            g_board.calling = k;
        }
        deliver(handler(area, id));
        {
            std::lock_guard lk(g_mu);
            g_board.calling = -1;
        }
        g_cv.notify_all();
    }
}

void* board_thread(void*)
{
    const zq4m_device* board = zq4m_device_get();
    std::uint8_t lines[BURST];
    std::uint32_t next;
    {
        std::lock_guard lk(g_mu);
        next = g_board.next;
    }
    for (;;) {
        {
            std::lock_guard lk(g_mu);
            if (g_board.stopping)
                return nullptr;   // the detach that asked joins this thread
            if (g_board.nslots == 0) {
                // The last line was detached from its own handler: the thread ends by itself.
                g_board.running = false;
                pthread_detach(pthread_self());
                g_cv.notify_all();
                return nullptr;
            }
        }
        int n = board->irq_next(&next, lines, BURST, BOARD_WAIT_MS);
        for (int i = 0; i < n; ++i)
            board_interrupt(lines[i], next - static_cast<std::uint32_t>(n - i));
    }
}

bool on_board_thread() { return g_board.running && pthread_equal(g_board.thread, pthread_self()); }

// Threads of interrupt handlers take no signals (they belong to the program's own thread) and
// run above every priority of the system when real-time scheduling is in use.
int start_thread(pthread_t* th, void* (*body)(void*), void* arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rt = zq4m_sched_irq_priority();
    if (rt > 0) {
        sched_param sp{};
        sp.sched_priority = rt;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &sp);
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int r = pthread_create(th, &attr, body, arg);
    if (r != 0 && rt > 0) {
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        r = pthread_create(th, &attr, body, arg);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return r;
}

int free_slot()
{
    for (int i = 0; i < MAX_IRQ; ++i) {
        if (g_irq[i].state == IRQ_FREE)
            return i;
    }
    return -1;
}

void take_slot(irq_slot& s, int line, interrupt_handler_t handler, const void* area)
{
    s.gen = (s.gen + 1) % GEN_LIMIT;
    if (s.gen == 0)
        s.gen = 1;
    s.line = line;
    s.handler = handler;
    s.area = const_cast<void*>(area);
    s.from = 0;
    s.stop.store(false);
    s.self_detached = false;
}

int attach_clock(interrupt_handler_t handler, const void* area)
{
    std::lock_guard lk(g_mu);
    int slot = free_slot();
    if (slot < 0) {
        errno = EAGAIN;
        return -1;
    }
    irq_slot& s = g_irq[slot];
    take_slot(s, NTO_CLOCK_IRQ, handler, area);
    int r = start_thread(&s.thread, clock_thread, &s);
    if (r != 0) {
        errno = r;
        return -1;
    }
    s.state = IRQ_ACTIVE;
    return id_of(slot);
}

int attach_board(int line, interrupt_handler_t handler, const void* area)
{
    const zq4m_device* board = zq4m_device_get();
    std::uint32_t seq = 0;
    if (!board || board->irq_seq(&seq) != 0) {
        errno = ENODEV;
        return -1;
    }
    std::unique_lock lk(g_mu);
    // A board thread being stopped by a detach elsewhere ends before a new one starts.
    g_cv.wait(lk, [] { return !g_board.stopping; });
    int slot = free_slot();
    if (slot < 0) {
        errno = EAGAIN;
        return -1;
    }
    board->irq_seq(&seq);
    if (!g_board.running) {
        g_board.next = seq;
        int r = start_thread(&g_board.thread, board_thread, nullptr);
        if (r != 0) {
            errno = r;
            return -1;
        }
        g_board.running = true;
    }
    irq_slot& s = g_irq[slot];
    take_slot(s, line, handler, area);
    s.from = seq;   // earlier interrupts are not delivered
    s.state = IRQ_ACTIVE;
    g_board.nslots++;
    return id_of(slot);
}

int detach_board(std::unique_lock<std::mutex>& lk, int slot)
{
    irq_slot& s = g_irq[slot];
    s.state = IRQ_FREE;
    g_board.nslots--;
    if (on_board_thread())
        return 0;   // from inside a handler: nothing of it runs again; the thread sees the rest
    g_cv.wait(lk, [slot] { return g_board.calling != slot; });
    if (g_board.nslots > 0 || !g_board.running)
        return 0;
    g_board.stopping = true;
    pthread_t th = g_board.thread;
    lk.unlock();
    pthread_join(th, nullptr);
    lk.lock();
    g_board.running = false;
    g_board.stopping = false;
    g_cv.notify_all();
    return 0;
}

}  // namespace

int InterruptAttach(int line, interrupt_handler_t handler, const void* area, int, unsigned)
{
    if (line < 0 || line > 15 || !handler) {
        errno = EINVAL;
        return -1;
    }
    return line == NTO_CLOCK_IRQ ? attach_clock(handler, area) : attach_board(line, handler, area);
}

int InterruptDetach(int id)
{
    if (id <= 0) {
        errno = EINVAL;
        return -1;
    }
    int slot = id & (MAX_IRQ - 1);
    std::uint32_t gen = static_cast<std::uint32_t>(id) >> SLOT_BITS;
    std::unique_lock lk(g_mu);
    irq_slot& s = g_irq[slot];
    if (s.state != IRQ_ACTIVE || s.gen != gen) {
        errno = EINVAL;
        return -1;
    }
    if (s.line != NTO_CLOCK_IRQ)
        return detach_board(lk, slot);
    s.stop.store(true);
    s.state = IRQ_STOPPING;
    pthread_t th = s.thread;
    if (pthread_equal(th, pthread_self())) {
        // Detached from inside its own handler: the thread ends when the handler returns.
        s.self_detached = true;
        pthread_detach(th);
        return 0;
    }
    lk.unlock();
    pthread_join(th, nullptr);
    lk.lock();
    s.state = IRQ_FREE;
    return 0;
}
