// The eight-byte process-shared semaphore, on futexes.
#include "plat/sem.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// No private-futex flag is used, so waits and wakes match across processes that map the same
// memory.
long futex(std::uint32_t* addr, int op, std::uint32_t val, const timespec* ts)
{
    return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}
// Atomic views of the plain fields, so the struct keeps its eight-byte layout.
std::atomic_ref<std::uint32_t> count_of(nto_sem_t* s) { return std::atomic_ref<std::uint32_t>(s->count); }
std::atomic_ref<std::uint32_t> waiters_of(nto_sem_t* s) { return std::atomic_ref<std::uint32_t>(s->waiters); }
}  // namespace

int sem_init(nto_sem_t* sem, int pshared, unsigned value)
{
    // Counts above INT_MAX are refused so that sem_getvalue's int always holds the count.
    if (!sem || value > static_cast<unsigned>(INT_MAX)) {
        errno = EINVAL;
        return -1;
    }
    (void)pshared;  // always usable across processes: the futex calls are not private
    count_of(sem).store(value);
    waiters_of(sem).store(0);
    return 0;
}

int sem_destroy(nto_sem_t* sem)
{
    if (!sem) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int sem_trywait(nto_sem_t* sem)
{
    auto c = count_of(sem);
    std::uint32_t v = c.load();
    while (v > 0) {
        // A weak exchange may fail spuriously; v is then reloaded and the loop retries while the
        // count is above zero.
        if (c.compare_exchange_weak(v, v - 1))
            return 0;
    }
    errno = EAGAIN;
    return -1;
}

int sem_wait(nto_sem_t* sem)
{
    for (;;) {
        if (sem_trywait(sem) == 0)
            return 0;
        // Counted before sleeping so sem_post knows to wake; FUTEX_WAIT sleeps only while the
        // count is still 0, and the loop then tries again.
        waiters_of(sem).fetch_add(1);
        futex(&sem->count, FUTEX_WAIT, 0, nullptr);
        waiters_of(sem).fetch_sub(1);
    }
}

int sem_post(nto_sem_t* sem)
{
    // fetch_add returns the old count; at INT_MAX the increment is undone and EOVERFLOW is
    // returned.
    if (count_of(sem).fetch_add(1) >= static_cast<std::uint32_t>(INT_MAX)) {
        count_of(sem).fetch_sub(1);
        errno = EOVERFLOW;
        return -1;
    }
    if (waiters_of(sem).load() > 0)
        futex(&sem->count, FUTEX_WAKE, 1, nullptr);
    return 0;
}

int sem_getvalue(nto_sem_t* sem, int* value)
{
    *value = static_cast<int>(count_of(sem).load());
    return 0;
}
