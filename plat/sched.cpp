// setprio and getprio: fixed priorities as SCHED_FIFO when asked and allowed, else as nice
// values relative to the program's start.
#include "plat/neutrino.h"
#include "plat/sched.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int DEFAULT_PRIO = 10;
constexpr long RTTIME_DEFAULT_MS = 5000;

// g_mu guards every field below; g_prio is what getprio returns and what the first setprio returns
// as the previous priority.
std::mutex g_mu;
int g_prio = DEFAULT_PRIO;
bool g_rt = false;
// The nice value the process had when setprio first ran; priorities become nice values relative to
// it.
bool g_base_known = false;
int g_base_nice = 0;
char g_note[256] = "setprio: priorities not applied yet";

bool rt_wanted()
{
    const char* v = std::getenv(ZQ4M_RT_ENV);
    // A value that is set, not empty and not "0" asks for real-time scheduling.
    return v && v[0] && std::strcmp(v, "0") != 0;
}

// The CPU time a real-time thread may spin: ZQ4M_RT_LIMIT_MS, or 5 s.
long rt_limit_ms()
{
    const char* v = std::getenv(ZQ4M_RT_LIMIT_ENV);
    // Unset, unparsable, zero or negative values all fall back to 5000 ms.
    long ms = v ? std::strtol(v, nullptr, 10) : 0;
    return ms > 0 ? ms : RTTIME_DEFAULT_MS;
}

// Past the soft limit SIGXCPU ends the program, past twice that SIGKILL does.
void limit_rt_time()
{
    // RLIMIT_RTTIME counts microseconds: 200 ms gives a soft limit of 200000 and a hard one of
    // 400000. Existing limits are only lowered, and the soft limit is kept at or under the hard
    // one.
    rlim_t soft = static_cast<rlim_t>(rt_limit_ms()) * 1000;
    rlimit rl;
    if (getrlimit(RLIMIT_RTTIME, &rl) != 0)
        return;
    rlimit want = rl;
    if (want.rlim_max == RLIM_INFINITY || want.rlim_max > 2 * soft)
        want.rlim_max = 2 * soft;
    if (want.rlim_cur == RLIM_INFINITY || want.rlim_cur > soft)
        want.rlim_cur = std::min(soft, want.rlim_max);
    setrlimit(RLIMIT_RTTIME, &want);
}

int nice_of(int prio)
{
    // 49 keeps the start value and each step below adds one: with base 0, priority 45 is nice 4,
    // priority 1 is nice 19, and 50 to 63 stay at 0.
    int n = g_base_nice + std::clamp(49 - prio, 0, 19);
    return std::clamp(n, -20, 19);
}

// Only the calling process and priorities 1..63 are accepted.
bool valid(pid_t pid, int prio) { return (pid == 0 || pid == getpid()) && prio >= 1 && prio <= 63; }

}  // namespace

int setprio(pid_t pid, int prio)
{
    if (!valid(pid, prio)) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(g_mu);
    if (!g_base_known) {
        // getpriority may return -1 as a real value, so errno is what tells a failure apart.
        errno = 0;
        int n = getpriority(PRIO_PROCESS, 0);
        g_base_nice = errno ? 0 : n;
        g_base_known = true;
    }
    if (rt_wanted()) {
        // The limit is set before the switch, so the thread never runs at a real-time priority
        // without it.
        limit_rt_time();
        sched_param sp{};
        sp.sched_priority = prio;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) == 0) {
            g_rt = true;
            std::snprintf(g_note, sizeof g_note,
                          "setprio: real-time scheduling, priority %d is SCHED_FIFO %d (spin limit %ld ms)", prio,
                          prio, rt_limit_ms());
            int prev = g_prio;
            g_prio = prio;
            return prev;
        }
        int e = errno;
        std::snprintf(g_note, sizeof g_note,
                      "setprio: %s=1 but real-time scheduling is refused (%s); priority %d is nice %d",
                      ZQ4M_RT_ENV, std::strerror(e), prio, nice_of(prio));
    } else {
        std::snprintf(g_note, sizeof g_note,
                      "setprio: no real-time scheduling (%s=1 asks for it); priority %d is nice %d", ZQ4M_RT_ENV,
                      prio, nice_of(prio));
    }
    // Reached when real-time scheduling is not asked for or was refused; a thread still under
    // SCHED_FIFO from an earlier call returns to SCHED_OTHER before its nice value is set.
    if (g_rt) {
        // Real-time scheduling was on and is no longer asked for: back to ordinary scheduling.
        sched_param sp{};
        sched_setscheduler(0, SCHED_OTHER, &sp);
        g_rt = false;
    }
    int want = nice_of(prio);
    // Lowering the nice value may be refused; the note then records the value kept, and the new
    // priority is still stored.
    if (setpriority(PRIO_PROCESS, 0, want) != 0) {
        errno = 0;
        int cur = getpriority(PRIO_PROCESS, 0);
        std::size_t len = std::strlen(g_note);
        std::snprintf(g_note + len, sizeof g_note - len, " (refused, kept nice %d)", errno ? want : cur);
    }
    int prev = g_prio;
    g_prio = prio;
    return prev;
}

int getprio(pid_t pid)
{
    if (pid != 0 && pid != getpid()) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard lk(g_mu);
    return g_prio;
}

const char* zq4m_sched_note()
{
    std::lock_guard lk(g_mu);
    return g_note;
}

int zq4m_sched_rt()
{
    std::lock_guard lk(g_mu);
    return g_rt ? 1 : 0;
}

int zq4m_sched_irq_priority()
{
    std::lock_guard lk(g_mu);
    if (!g_rt)
        return 0;
    // One above the process's priority, capped at the SCHED_FIFO maximum: priority 45 gives 46.
    return std::min(g_prio + 1, sched_get_priority_max(SCHED_FIFO));
}
