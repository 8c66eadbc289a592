// vexa, the launcher: prepares the serial lines and the shared record, starts every program
// of the system and starts again whichever one ends.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/options.h"
#include "lib/runtime.h"
#include "lib/workers.h"
#include "plat/neutrino.h"
#include "vexa/vexa.h"
#include <ctime>

namespace {
const char* const name = "vexa";

// Per worker id of the worker table: whether to start it, and its process.
bool permtab[ZQ4M_NWORKERS] = {true, true, true, true, true, true, true, true, true};
pid_t pidtab[ZQ4M_NWORKERS];
// Restart pacing per entry: when the running instance started, when a paced restart is due
// (0: none pending), and whether the quick ends have been said.
long long started_ms[ZQ4M_NWORKERS];
long long due_ms[ZQ4M_NWORKERS];
bool said_quick[ZQ4M_NWORKERS];

long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The manager and the serial output server first, then, a second later, the others.
constexpr int first_started[] = {ZQ4M_WID_MGR, ZQ4M_WID_MQS};
constexpr int then_started[] = {ZQ4M_WID_GML, ZQ4M_WID_TLM, ZQ4M_WID_ACQ, ZQ4M_WID_TRK,
                                ZQ4M_WID_LIS, ZQ4M_WID_PIT, ZQ4M_WID_MON};

// The last signal caught, for the main loop to report (a handler may not print).
volatile std::sig_atomic_t caught_signal = 0;

void sigfunc(int sig)
{
    caught_signal = sig;
}

const char* path_of(int i) { return zq4m_worker(i).path; }

pid_t spawn(int i)
{
    started_ms[i] = now_ms();
    return spawnl(P_NOWAIT, path_of(i), path_of(i), nullptr);
}

// Starts entry i again, as at the end of its predecessor.
void respawn(int i)
{
    zq4m::fprintf(stdout, "%s: spawn %s\n", name, path_of(i));
    pid_t np = spawn(i);
    pidtab[i] = np > 0 ? np : 0;
}

// The entry's program has ended: at once if it had run, after a pause if it ended right after
// its start (said once until it runs longer).
void restart(int i)
{
    if (now_ms() - started_ms[i] >= ZQ4M_RESPAWN_QUICK_MS) {
        said_quick[i] = false;
        respawn(i);
        return;
    }
    if (!said_quick[i]) {
        zq4m::fprintf(stdout, "%s: %s ended right after its start; trying again every %d ms\n", name, path_of(i),
                      ZQ4M_RESPAWN_PACE_MS);
        said_quick[i] = true;
    }
    pidtab[i] = 0;
    due_ms[i] = now_ms() + ZQ4M_RESPAWN_PACE_MS;
}

// Starts the paced restarts that are due; the milliseconds until the next one, or -1.
long long run_due()
{
    long long next = -1;
    for (int i = 0; i < ZQ4M_NWORKERS; ++i) {
        if (!due_ms[i])
            continue;
        long long left = due_ms[i] - now_ms();
        if (left <= 0) {
            due_ms[i] = 0;
            respawn(i);
        } else if (next < 0 || left < next) {
            next = left;
        }
    }
    return next;
}

pid_t launch_task(int i)
{
    if (!permtab[i])
        return -1;
    pid_t pid = spawn(i);
    if (pid <= 0) {
        zq4m::perror(path_of(i));
        pidtab[i] = 0;
    } else {
        pidtab[i] = pid;
    }
    return pid;
}

void serial_mode(bool raw)
{
    static const char* const lines[4] = {"/dev/ser1", "/dev/ser2", "/dev/ser3", "/dev/ser4"};
    for (const char* l : lines)
        zq4m_stty(l, raw ? "+raw -opost" : "+edit");  // results are not checked
}
}  // namespace

int main(int argc, char** argv)
{
    bool raw = true;
    const zq4m_opt options[] = {
        zq4m_opt_help("-help"),
        zq4m_opt_count("-verbose", nullptr, "", true),
        zq4m_opt_on("-raw", &raw, ""),
        zq4m_opt_off("-cooked", &raw, ""),
        zq4m_opt_off("-lis", &permtab[ZQ4M_WID_LIS], "(disable lost-in-space)"),
        zq4m_opt_off("-pit", &permtab[ZQ4M_WID_PIT], "(disable PIT)"),
    };
    const zq4m_opt_prog prog = {name, nullptr, nullptr, "\t", 0, 1, true, zq4m::fprintf};
    if (zq4m_opts_parse(prog, options, argc, argv) == ZQ4M_OPTS_HELP) {
        zq4m_opts_help(prog, options, stderr);
        return 0;
    }

    struct sigaction sa{};
    sa.sa_handler = sigfunc;
    sigaction(SIGQUIT, &sa, nullptr);  // no SA_RESTART: the wait reports the interruption
    setsid();

    zq4m::fprintf(stdout, raw ? "%s: condition raw io\n" : "%s: condition cooked io\n", name);
    serial_mode(raw);

    zq4m::fprintf(stdout, "%s: open shared data space\n", name);
    zq4813 = zq4m_shm_link(name, 1, 1, 1);
    if (!zq4813) {
        zq4m::fprintf(stderr, "%s: can't open shared memory\n", name);
        return 1;
    }
    zq4m::fprintf(stdout, "%s: init zq4813 struct\n", name);
    zq4m_init(zq4813);
    zq4m::fprintf(stdout, "%s: fl %f\n", name, zq4813->focal_length);

    zq4m::fprintf(stdout, "%s: start processes\n", name);
    for (int i : first_started)
        launch_task(i);
    zq4m_sleep(1);
    for (int i : then_started)
        launch_task(i);
    zq4m::fprintf(stdout, "ZQ4813 V5.09, 04-Aug-2012\n");

    bool done = false;
    while (!done) {
        // With paced restarts pending the wait looks in every few milliseconds; otherwise it
        // blocks until a child changes state.
        long long next = run_due();
        int status = 0;
        pid_t pid = waitpid(0, &status, next < 0 ? 0 : WNOHANG);
        if (caught_signal) {
            zq4m::fprintf(stdout, "sigfunc: signal %d\n", static_cast<int>(caught_signal));
            caught_signal = 0;
        }
        if (pid == 0) {
            timespec ts{0, static_cast<long>(std::min(next, 20LL)) * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        if (pid == -1) {
            int e = errno;
            if (e == ECHILD && next >= 0) {
                // Nothing runs now, but a restart is due: wait for it.
                timespec ts{static_cast<time_t>(next / 1000), static_cast<long>(next % 1000) * 1000000L};
                nanosleep(&ts, nullptr);
                continue;
            }
            zq4m::perror(name);
            if (e == ECHILD)
                done = true;
            continue;
        }
        zq4m::fprintf(stdout, "%s: waitpid pid %d\n", name, static_cast<int>(pid));
        zq4m::fprintf(stdout, "%s: wifexited %d\n", name, WIFEXITED(status) ? 1 : 0);
        zq4m::fprintf(stdout, "%s: wexitstatus %d\n", name, WEXITSTATUS(status));
        zq4m::fprintf(stdout, "%s: wifsignaled %d\n", name, WIFSIGNALED(status) ? 1 : 0);
        zq4m::fprintf(stdout, "%s: wtermsig %d\n", name, WTERMSIG(status));
        zq4m::fprintf(stdout, "%s: wifstopped %d\n", name, WIFSTOPPED(status) ? 1 : 0);
        zq4m::fprintf(stdout, "%s: wstopsig %d\n", name, WSTOPSIG(status));
        if ((status & 0xFF) && (status & 0xFF00))
            continue;  // stopped, not ended
        for (int i = 0; i < ZQ4M_NWORKERS; ++i)
            if (pidtab[i] == pid)
                restart(i);
    }

    zq4m_shm_unlink(name, 1);
    serial_mode(false);
    return 0;
}
