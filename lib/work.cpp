// Client side of the report-for-work protocol.
#include "lib/work.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "lib/runtime.h"
#include "plat/neutrino.h"

namespace {
// The manager connection, shared by every call; -1 means not open, and the next call then reopens
// it.
int coid = -1;
}

int zq4mReportForWorkReply(const char* name, int wid, int request, int argument, void* reply, int nreply)
{
    // Retries once a second with no limit, so a worker started before the manager waits for it.
    while (coid < 0) {
        coid = name_open("/dev/zq4m", O_RDWR);
        if (coid < 0) {
            zq4m::fprintf(stderr, "%s: can't open %s\n", name, "/dev/zq4m");
            zq4m::perror(name);
            zq4m_sleep(1);
        }
    }
    zq4m_work_msg m{};
    m.type = ZQ4M_WORK_TYPE;
    m.wid = wid;
    m.request = request;
    m.argument = argument;
    // A negative nreply becomes an empty reply buffer. On success r is the manager's release
    // status.
    int r = MsgSend(coid, &m, sizeof m, reply, nreply > 0 ? static_cast<std::size_t>(nreply) : 0);
    if (r == -1) {
        zq4m::fprintf(stderr, "%s: can't locate manager\n", name);
        zq4m::perror(name);
        // Dropping the connection makes the next report open a new one.
        name_close(coid);
        coid = -1;
    }
    return r;
}

int zq4mReportForWork(const char* name, int wid, int request, int argument)
{
    zq4m_work_msg reply{};
    return zq4mReportForWorkReply(name, wid, request, argument, &reply, sizeof reply);
}

void zq4m_worker_loop(const char* name, int wid, void (*job)(const zq4m_work_msg& release))
{
    // A row mask of 0 turns the set and clear below into no-ops.
    const std::uint32_t mask = zq4m_worker(wid).mask;
    for (;;) {
        // Cleared before blocking, so the status word shows the worker idle while it waits.
        zq4m_status_clear(zq4813, mask);
        zq4m_work_msg reply{};
        int r = zq4mReportForWorkReply(name, wid, ZQ4M_REQ_WORK, 0, &reply, sizeof reply);
        if (r == -1) {
            zq4m::fprintf(stderr, "%s: send failed\n", name);
            std::exit(-1);
        }
        if (r == ZQ4M_RELEASE_STOP)
            std::exit(0);
        zq4m_status_set(zq4813, mask);
        zq4813->workers[wid].wcount++;
        // The job receives the release status in argument, in place of the reply's own value.
        reply.argument = r;
        job(reply);
    }
}

void zq4m_worker_main(int argc, char** argv, const zq4m_worker_prog& prog)
{
    const char* name = zq4m_worker(prog.wid).program;
    zq4m_worker_start(name, argc, argv, zq4m_worker(prog.wid).priority);
    if (prog.setup)
        prog.setup(name);
    zq4m_worker_loop(name, prog.wid, prog.job);
}
