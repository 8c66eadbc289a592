// Processes: spawnl over posix_spawn, and the millisecond delay.
#include "plat/neutrino.h"
#include "plat/proc.h"

#include "plat/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// The current environment, passed unchanged to each spawned program.
extern char** environ;

namespace {
constexpr int MAX_ARGS = 64;

}  // namespace

unsigned delay(unsigned msec)
{
    // Whole seconds and the rest in nanoseconds: 1500 ms is 1 s and 500000000 ns. nanosleep writes
    // the time left back into ts, so after a signal the sleep resumes only for what remains.
    timespec ts{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
    return 0;
}

pid_t spawnv(int mode, const char* path, char* const argv[])
{
    if (!path || !argv || (mode != P_WAIT && mode != P_NOWAIT)) {
        errno = EINVAL;
        return -1;
    }
    std::string p = zq4m_path(path);
    if (p.empty()) {
        errno = ENAMETOOLONG;   // does not fit under the run root
        return -1;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with an empty signal mask, whatever this thread blocks.
    short flags = POSIX_SPAWN_SETSIGMASK;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    int policy = sched_getscheduler(0);
    // A real-time caller's children start under SCHED_OTHER; sp stays zeroed because SCHED_OTHER
    // takes priority 0.
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        sched_param sp{};
        flags |= POSIX_SPAWN_SETSCHEDULER;
        posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
        posix_spawnattr_setschedparam(&attr, &sp);
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    int r = posix_spawn(&pid, p.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno; ENOENT means no such program.
    if (r != 0) {
        errno = r;
        return -1;
    }
    if (mode == P_NOWAIT)
        return pid;
    int status = 0;
    // Retries on EINTR; P_WAIT returns the raw wait status, for WIFEXITED and the like.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

pid_t spawnl(int mode, const char* path, const char* arg0, ...)
{
    char* argv[MAX_ARGS + 1];
    int n = 0;
    argv[n++] = const_cast<char*>(arg0);
    if (arg0) {
        va_list ap;
        va_start(ap, arg0);
        for (;;) {
            char* a = va_arg(ap, char*);
            if (!a)
                break;
            // argv has room for arg0, 63 more and the closing nullptr, so a 64th extra argument
            // gives E2BIG. A null arg0 gives an empty vector without reading any further argument.
            if (n >= MAX_ARGS) {
                va_end(ap);
                errno = E2BIG;
                return -1;
            }
            argv[n++] = a;
        }
        va_end(ap);
    }
    argv[n] = nullptr;
    return spawnv(mode, path, argv);
}
