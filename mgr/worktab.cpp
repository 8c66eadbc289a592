// Manager side of the report-for-work protocol: recording waiting workers, releasing them and
// answering the monitors' requests.
#include <cerrno>
#include <cstring>

#include "lib/runtime.h"
#include "mgr/mgr.h"
#include "plat/neutrino.h"

namespace {
int reply(int rcvid, int status, const void* data, std::size_t n)
{
    return MsgReply(rcvid, status, data, n);
}
}  // namespace

int zq4m_mgr_idle(zq4813_rec* rec, int wid)
{
    if (static_cast<unsigned>(wid) >= ZQ4M_NWORKERS)
        return 0;
    return rec->workers[wid].rcvid > 0 ? 1 : 0;
}

int zq4m_mgr_launch(zq4813_rec* rec, int wid, int value, int status)
{
    if (static_cast<unsigned>(wid) >= ZQ4M_NWORKERS)
        return -1;
    int rcvid = rec->workers[wid].rcvid;
    if (rcvid <= 0) {
        zq4m::fprintf(stdout, rcvid == 0 ? "zq4m: wid %d has not reported, %d %d %d\n" : "zq4m: wid %d busy, %d %d %d\n",
                      wid, irqtab[10].pcount, irqtab[11].pcount, irqtab[15].pcount);
        return -1;
    }
    zq4m_work_msg m{};
    m.type = ZQ4M_WORK_TYPE;
    m.wid = wid;
    m.request = value;
    m.argument = status;
    int r = reply(rcvid, status, &m, sizeof m);
    if (r == -1) {
        zq4m::fprintf(stderr, "zq4m: can't reply to wid %d rcvid %d\n", wid, rcvid);
        zq4m::perror("zq4m");
        return r;
    }
    rec->workers[wid].rcvid = -1;
    return 0;
}

namespace {
// The connection each worker id reports on (-1: none yet). A worker keeps its id while its
// connection is open; the monitors share id 1, so theirs is not kept.
int holder[ZQ4M_NWORKERS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
int refused[ZQ4M_NWORKERS];  // reports refused since the holder took the id (said once)
long unknown_refused;        // work messages refused for a worker id outside the table
}  // namespace

long zq4m_mgr_unknown_refused() { return unknown_refused; }

void zq4m_mgr_holders_reset()
{
    for (int i = 0; i < ZQ4M_NWORKERS; ++i) {
        holder[i] = -1;
        refused[i] = 0;
    }
    unknown_refused = 0;
}

int zq4m_mgr_rfw(zq4813_rec* rec, int rcvid, const zq4m_work_msg* msg, int scoid)
{
    unsigned wid = static_cast<unsigned>(msg->wid);
    if (wid >= ZQ4M_NWORKERS) {
        // No slot to wait in: the sender is answered with an error rather than left blocked.
        // The count is said at the first refusal and again each time it doubles, so the log
        // shows how many there were without a line for each.
        ++unknown_refused;
        if ((unknown_refused & (unknown_refused - 1)) == 0)
            zq4m::fprintf(stdout, "zq4m: work message from unknown wid %d refused, %ld so far\n", msg->wid,
                          unknown_refused);
        MsgError(rcvid, EINVAL);
        return -1;
    }
    if (wid != ZQ4M_WID_MON && scoid >= 0) {
        // A report for an id held by another open connection would take a running worker's
        // slot: it is refused. The holder reporting again, or a new connection once the
        // holder's has closed (a restarted worker), takes the slot.
        if (holder[wid] >= 0 && holder[wid] != scoid && ConnectionOpen(holder[wid])) {
            if (refused[wid]++ == 0)
                zq4m::fprintf(stdout, "zq4m: wid %d is held by another connection, report refused\n", static_cast<int>(wid));
            MsgError(rcvid, EBUSY);
            return -1;
        }
        if (holder[wid] != scoid)
            refused[wid] = 0;
        holder[wid] = scoid;
    }
    // A connection that reports for work stays when the connection table is full; idle ones
    // that never did make room for it (a restarted worker is never kept out).
    ConnectionKeep(scoid);
    rec->workers[wid].rcvid = rcvid;
    if (wid != ZQ4M_WID_MON)
        return 0;

    switch (msg->request) {
    case ZQ4M_REQ_IRQTAB:
    case ZQ4M_REQ_WORKTAB: {
        int r = msg->request == ZQ4M_REQ_IRQTAB ? reply(rcvid, 0, irqtab, sizeof irqtab)
                                                 : reply(rcvid, 0, rec->workers, sizeof rec->workers);
        rec->workers[ZQ4M_WID_MON].rcvid = 0;
        return r;
    }
    case ZQ4M_REQ_GML:
        if (!(zq4m_status_get(rec) & ZQ4M_ST_GML))
            return zq4m_mgr_launch(rec, ZQ4M_WID_GML, msg->request, msg->argument);
        return 0;
    case ZQ4M_REQ_TLM:
        if (!(zq4m_status_get(rec) & ZQ4M_ST_TLM))
            return zq4m_mgr_launch(rec, ZQ4M_WID_TLM, msg->request, msg->argument);
        return 0;
    case ZQ4M_REQ_ACQ:
        if (rec->lis_stage == 0)
            return zq4m_mgr_launch(rec, ZQ4M_WID_ACQ, msg->request, msg->argument);
        return 0;
    case ZQ4M_REQ_TRK:
        if (rec->lis_stage == 0)
            return zq4m_mgr_launch(rec, ZQ4M_WID_TRK, msg->request, msg->argument);
        return 0;
    case ZQ4M_REQ_LIS:
        if (rec->lis.lis_busy == 0)
            return zq4m_mgr_launch(rec, ZQ4M_WID_LIS, msg->request, msg->argument);
        return 0;
    case ZQ4M_REQ_PIT:
        if (rec->pit_pending == 0)
            return zq4m_mgr_launch(rec, ZQ4M_WID_PIT, msg->request, msg->argument);
        return 0;
    default:
        return 0;  // like 10: the monitor waits for the next image start
    }
}
