// Interrupt attachment: one thread per attachment calls the handler at each interrupt and
// turns the event it returns into a pulse.
//
// Line 0, the system clock, is a one-millisecond tick on the monotonic clock. Lines 1..15 are
// the camera board's: the thread waits on the device's interrupt counter of its line and
// calls the handler once for every interrupt counted since it last looked (at most 64 at a time,
// so a long stall of the process does not end in a burst of thousands).
#include "plat/msg.h"

#include "plat/device.h"
#include "plat/sched.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>

namespace {

constexpr int MAX_IRQ = 32;
constexpr int SLOT_BITS = 5;
constexpr std::uint32_t GEN_LIMIT = 1u << 24;
constexpr int BOARD_WAIT_MS = 20;     // how soon a detached board line notices
constexpr std::uint32_t BURST = 64;   // most handler calls for one look at a board line
constexpr long CATCH_UP_MS = 1000;    // clock ticks made up after a stall, at most

enum irq_state { IRQ_FREE, IRQ_ACTIVE, IRQ_STOPPING };

struct irq_slot {
    irq_state state;      // a slot is reused only once its thread has ended
    bool self_detached;   // detached from its own handler: the thread frees the slot
    std::uint32_t gen;
    int line;
    interrupt_handler_t handler;
    void* area;
    const zq4m_device* board;   // the device of a board line
    std::uint32_t seen;   // the line's count when it was attached
    pthread_t thread;
    std::atomic<bool> stop;
};

std::mutex g_mu;
irq_slot g_irq[MAX_IRQ];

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

// The end of a handler thread: a thread detached from its own handler frees its slot.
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

void* board_thread(void* arg)
{
    auto* s = static_cast<irq_slot*>(arg);
    int id = id_of(static_cast<int>(s - g_irq));
    std::uint32_t seen = s->seen;
    while (!s->stop.load()) {
        std::uint32_t now = s->board->irq_wait(s->line, seen, BOARD_WAIT_MS);
        std::uint32_t n = now - seen;
        seen = now;
        if (n > 0x80000000u)
            n = 0;       // the count went back: the board was made anew
        else if (n > BURST)
            n = BURST;
        for (std::uint32_t i = 0; i < n && !s->stop.load(); ++i)
            deliver(s->handler(s->area, id));
    }
    thread_done(s);
    return nullptr;
}

}  // namespace

int InterruptAttach(int line, interrupt_handler_t handler, const void* area, int, unsigned)
{
    if (line < 0 || line > 15 || !handler) {
        errno = EINVAL;
        return -1;
    }
    const zq4m_device* board = nullptr;
    std::uint32_t seen = 0;
    if (line != NTO_CLOCK_IRQ) {
        board = zq4m_device_get();
        if (!board || board->irq_count(line, &seen) != 0) {
            errno = ENODEV;
            return -1;
        }
    }
    std::lock_guard lk(g_mu);
    int slot = -1;
    for (int i = 0; i < MAX_IRQ; ++i) {
        if (g_irq[i].state == IRQ_FREE) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        errno = EAGAIN;
        return -1;
    }
    irq_slot& s = g_irq[slot];
    s.gen = (s.gen + 1) % GEN_LIMIT;
    if (s.gen == 0)
        s.gen = 1;
    s.line = line;
    s.handler = handler;
    s.area = const_cast<void*>(area);
    s.board = board;
    if (board)
        board->irq_count(line, &seen);
    s.seen = seen;   // earlier interrupts are not delivered
    s.stop.store(false);
    s.self_detached = false;

    // The handler thread takes no signals (they belong to the program's own thread) and runs
    // above every priority of the system when real-time scheduling is in use.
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
    int r = pthread_create(&s.thread, &attr, line == NTO_CLOCK_IRQ ? clock_thread : board_thread, &s);
    if (r != 0 && rt > 0) {
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        r = pthread_create(&s.thread, &attr, line == NTO_CLOCK_IRQ ? clock_thread : board_thread, &s);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    s.state = IRQ_ACTIVE;
    return id_of(slot);
}

int InterruptDetach(int id)
{
    if (id <= 0) {
        errno = EINVAL;
        return -1;
    }
    int slot = id & (MAX_IRQ - 1);
    std::uint32_t gen = static_cast<std::uint32_t>(id) >> SLOT_BITS;
    pthread_t th;
    {
        std::lock_guard lk(g_mu);
        irq_slot& s = g_irq[slot];
        if (s.state != IRQ_ACTIVE || s.gen != gen) {
            errno = EINVAL;
            return -1;
        }
        s.stop.store(true);
        s.state = IRQ_STOPPING;
        th = s.thread;
        if (pthread_equal(th, pthread_self())) {
            // Detached from inside its own handler: the thread ends when the handler returns.
            s.self_detached = true;
            pthread_detach(th);
            return 0;
        }
    }
    pthread_join(th, nullptr);
    std::lock_guard lk(g_mu);
    g_irq[slot].state = IRQ_FREE;
    return 0;
}
