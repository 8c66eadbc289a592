// zq4m, the frame manager: owns the camera interrupts and hands out work through "/dev/zq4m".
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hw/hw.h"
#include "lib/runtime.h"
#include "mgr/mgr.h"
#include "plat/neutrino.h"
#include <unistd.h>

namespace {
// Used as the prefix of every printed line and passed to the privity, priority and shared-memory
// calls as the program's name.
const char* const name = "zq4m";
constexpr int wid = ZQ4M_WID_MGR;
// The manager's own status bit: message_callback sets it on entry and clears it on return, so it
// reads set only while a pulse or message is being handled.
constexpr std::uint32_t mask = zq4m_worker(wid).mask;
constexpr int priority = zq4m_worker(wid).priority;
// Stays -1 until pulse_attach returns, so no pulse code can match before the interrupts are
// attached.
int pulse_code = -1;

// Handles both pulses and work messages and counts each call in the manager's wcount. A pulse's
// value picks the step: 0 timer, 10 image start, 11 vertical sync, 15 frame-got. Any other value
// is ignored.
int message_callback(message_context_t* ctp, int code, unsigned flags, void* handle)
{
    (void)flags;
    (void)handle;
    zq4m_status_set(zq4813, mask);
    zq4813->workers[wid].wcount++;
    // A receive id of 0 marks a pulse; anything else is a message whose sender waits for a reply.
    bool pulse = ctp->rcvid == 0;
    if (pulse && code == pulse_code) {
        switch (ctp->msg->pulse.value.sival_int) {
        case 0:
            zq4m_mgr_timer(zq4813);
            break;
        case 10:
            zq4m_mgr_ims(zq4813);
            break;
        case 11:
            zq4m_mgr_vs(zq4813);
            break;
        case 15:
            zq4m_mgr_got(zq4813);
            break;
        default:
            break;
        }
    } else if (!pulse && code == ZQ4M_WORK_TYPE) {
        // Only a whole 16-byte work message is taken; any other length is refused and the
        // worker table is left alone.
        if (ctp->info.msglen != sizeof(zq4m_work_msg)) {
            // The sender gets EBADMSG at once rather than staying blocked with no slot to release
            // it.
            MsgError(ctp->rcvid, EBADMSG);
        } else {
            zq4m_work_msg m;
            // The message is copied out of the receive buffer so zq4m_mgr_rfw works on an aligned
            // local copy.
            std::memcpy(&m, ctp->msg, sizeof m);
            // The sender's connection goes along so a report for a worker id that another open
            // connection holds is refused with EBUSY.
            zq4m_mgr_rfw(zq4813, ctp->rcvid, &m, ctp->info.scoid);
        }
    } else {
        zq4m::fprintf(stderr, "unknown code: %d\n", code);
    }
    zq4m_status_clear(zq4813, mask);
    return 0;
}

// msg is a format string with one %s, filled with the name. perror then adds the errno text before
// the exit.
[[noreturn]] void fail(const char* msg)
{
    zq4m::fprintf(stderr, msg, name);
    zq4m::perror(name);
    std::exit(-1);
}
}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        zq4m::fprintf(stdout, "argnum %d argptr %s\n", i, argv[i]);
    zq4m_args a = zq4m_parse_args(name, argc, argv, ZQ4M_KW_DEBUG);
    int verbose = a.verbose;
    if (verbose)
        zq4m_say_ids(name);
    if (zq4m_get_privity(name) == -1) {
        zq4m::fprintf(stderr, "%s: can't get privity\n", name);
        return -1;
    }
    if (zq4m_priority(name, priority) == -1) {
        zq4m::fprintf(stderr, "%s: can't set priority %d\n", name, priority);
        return -1;
    }
    // Every later step reads and writes the shared record through zq4813, so a failed link ends
    // the program here.
    zq4813 = zq4m_shm_link(name, verbose, 0, 0);
    if (!zq4813) {
        zq4m::fprintf(stderr, "%s: can't open shared memory\n", name);
        return -1;
    }

    if (verbose)
        zq4m::fprintf(stdout, "%s: init the worker table...\n", name);
    // Every slot starts at 0, so no identifier already in the shared record is replied to by this
    // manager.
    std::memset(zq4813->workers, 0, sizeof zq4813->workers);

    if (verbose)
        zq4m::fprintf(stdout, "%s: init the hardware...\n", name);
    zq4m_hw_init(zq4813);

    zq4m_rs422_ier(0, 2);
    zq4m_rs422_ier(1, 3);
    zq4m_rs422_ier(2, 3);
    zq4m_rs422_ier(3, 2);
    zq4m_rs422_enable(0);
    zq4m_rs422_disable(1);
    zq4m_rs422_disable(2);
    zq4m_rs422_enable(3);

    zq4m_status_set(zq4813, ZQ4M_ST_PACKETS);

    if (verbose)
        zq4m::fprintf(stdout, "%s: create the dispatch interface...\n", name);
    dispatch_t* dpp = dispatch_create();
    if (!dpp)
        fail("%s: can't create dispatch interface...\n");

    if (verbose)
        zq4m::fprintf(stdout, "%s: init the iofuncs...\n", name);
    resmgr_connect_funcs_t connect_funcs;
    resmgr_io_funcs_t io_funcs;
    iofunc_attr_t attr;
    iofunc_func_init(RESMGR_CONNECT_NFUNCS, &connect_funcs, RESMGR_IO_NFUNCS, &io_funcs);
    // "/dev/zq4m" is for the system's own user only.
    iofunc_attr_init(&attr, S_IFNAM | 0600, nullptr, nullptr);

    if (verbose)
        zq4m::fprintf(stdout, "%s: attach the resmgr...\n", name);
    resmgr_attr_t rattr{};
    rattr.nparts_max = 1;
    rattr.msg_max_size = 2048;
    int id = resmgr_attach(dpp, &rattr, "/dev/zq4m", FTYPE_ANY, 0, &connect_funcs, &io_funcs, &attr);
    if (verbose)
        zq4m::fprintf(stdout, "%s: resmgr id: %d...\n", name, id);
    if (id == -1)
        fail("%s: can't attach resmgr\n");

    message_attr_t mattr{};
    mattr.nparts_max = 1;
    mattr.msg_max_size = 4096;
    int mid = message_attach(dpp, &mattr, ZQ4M_WORK_TYPE, ZQ4M_WORK_TYPE, message_callback, nullptr);
    if (verbose)
        zq4m::fprintf(stdout, "%s: message_id: %d...\n", name, mid);
    if (mid == -1)
        fail("%s: can't attach message\n");

    dispatch_context_t* ctp = dispatch_context_alloc(dpp);
    if (!ctp)
        fail("%s: can't alloc dispatch\n");

    // A side-channel connection to this dispatch. zq4m_irq_attach gets it with pulse_code, and
    // interrupts then come back as pulses that message_callback handles.
    int coid = message_connect(dpp, MSG_FLAG_SIDE_CHANNEL);
    if (coid == -1)
        fail("%s: can't get coid\n");
    if (verbose)
        zq4m::fprintf(stdout, "%s: coid: %d...\n", name, coid);

    // Must run before zq4m_irq_attach, which needs a valid code.
    pulse_code = pulse_attach(dpp, MSG_FLAG_ALLOC_PULSE, 0, message_callback, nullptr);
    if (verbose)
        zq4m::fprintf(stdout, "%s: code: %d...\n", name, pulse_code);
    if (pulse_code < 0)
        fail("%s: can't attach pulse\n");

    if (verbose)
        zq4m::fprintf(stdout, "%s: attach the isrs...\n", name);
    zq4m_irq_attach(coid, pulse_code);

    for (;;) {
        // dispatch_block may return a different context, so ctp is replaced with it. A null
        // context ends the program.
        dispatch_context_t* next = dispatch_block(ctp);
        if (!next)
            fail("%s: can't start the pump\n");
        ctp = next;
        dispatch_handler(ctp);
    }
}
