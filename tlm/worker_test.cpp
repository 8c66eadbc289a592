// Tests of the telemetry worker program against a stand-in frame manager that serves
// "/dev/zq4m": it reports for work as worker 3, runs one cycle per release, counts its jobs,
// ends with 0 on the stop reply and with -1 when the manager goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "lib/work.h"
#include "plat/mqueue.h"
#include "plat/neutrino.h"
#include "plat/paths.h"
#include "plat/testutil.h"
#include "tlm/tlm.h"

namespace {

// Value of the stop pulse that finish() sends; the callback turns it into stop = true, which ends
// the dispatch loop.
constexpr int STOP_VALUE = -1;

// The manager's side of the work protocol: every report is held until the test answers it.
struct Manager {
    dispatch_t* dpp = nullptr;
    dispatch_context_t* ctp = nullptr;
    int coid = -1;
    int code = -1;
    std::thread loop;
    std::mutex mu;
    std::vector<std::pair<int, zq4m_work_msg>> reports;
    bool stop = false;

    // Serves both kinds of traffic under mu. A pulse (rcvid 0) only matters when it carries
    // STOP_VALUE. A work message is copied and stored with its rcvid, but it is not answered, so
    // the worker stays blocked in its send until the test calls release().
    static int callback(message_context_t* ctp, int, unsigned, void* handle)
    {
        auto* m = static_cast<Manager*>(handle);
        std::lock_guard lk(m->mu);
        if (ctp->rcvid == 0) {
            if (ctp->msg->pulse.value.sival_int == STOP_VALUE)
                m->stop = true;
            return 0;
        }
        zq4m_work_msg w;
        std::memcpy(&w, ctp->msg, sizeof w);
        m->reports.emplace_back(ctp->rcvid, w);
        return 0;
    }

    // Registers "/dev/zq4m" so the worker can find the manager, and routes ZQ4M_WORK_TYPE messages
    // to callback. It also makes the side-channel connection and pulse code that finish() uses to
    // wake the loop. A failed ASSERT returns from start() early, leaving the rest unset.
    void start()
    {
        dpp = dispatch_create();
        ASSERT_NE(dpp, nullptr);
        resmgr_attr_t rattr{0, 1, 2048};
        resmgr_connect_funcs_t cf;
        resmgr_io_funcs_t iof;
        iofunc_attr_t attr;
        iofunc_func_init(RESMGR_CONNECT_NFUNCS, &cf, RESMGR_IO_NFUNCS, &iof);
        iofunc_attr_init(&attr, S_IFNAM | 0666, nullptr, nullptr);
        ASSERT_GT(resmgr_attach(dpp, &rattr, "/dev/zq4m", FTYPE_ANY, 0, &cf, &iof, &attr), 0) << std::strerror(errno);
        message_attr_t mattr{0, 1, 4096};
        ASSERT_GT(message_attach(dpp, &mattr, ZQ4M_WORK_TYPE, ZQ4M_WORK_TYPE, callback, this), 0);
        ctp = dispatch_context_alloc(dpp);
        ASSERT_NE(ctp, nullptr);
        coid = message_connect(dpp, MSG_FLAG_SIDE_CHANNEL);
        ASSERT_GE(coid, 0);
        code = pulse_attach(dpp, MSG_FLAG_ALLOC_PULSE, 0, callback, this);
        ASSERT_GE(code, 0);
        // stop is checked before each block, so the stop pulse handled by dispatch_handler ends
        // the loop on the next pass.
        loop = std::thread([this] {
            for (;;) {
                {
                    std::lock_guard lk(mu);
                    if (stop)
                        break;
                }
                dispatch_context_t* c = dispatch_block(ctp);
                if (!c)
                    break;
                dispatch_handler(c);
            }
        });
    }

    // Can be called twice (by the lost-manager test, then TearDown and the destructor). After the
    // first call the thread is no longer joinable and the pointers are null, so later calls do
    // nothing. Destroying the dispatch is what the worker sees as the manager going away.
    void finish()
    {
        if (loop.joinable()) {
            MsgSendPulse(coid, 49, code, STOP_VALUE);
            loop.join();
        }
        if (ctp)
            dispatch_context_free(ctp);
        if (dpp)
            dispatch_destroy(dpp);
        ctp = nullptr;
        dpp = nullptr;
    }

    std::size_t count()
    {
        std::lock_guard lk(mu);
        return reports.size();
    }
    std::pair<int, zq4m_work_msg> report(std::size_t i)
    {
        std::lock_guard lk(mu);
        return reports.at(i);
    }
    // Answers report i as the frame cycle does: the worker id, value 0, the status twice.
    int release(std::size_t i, int status)
    {
        zq4m_work_msg r{};
        r.type = ZQ4M_WORK_TYPE;
        r.wid = ZQ4M_WID_TLM;
        r.request = 0;
        r.argument = status;
        // The status is both MsgReply's status and the reply's argument. The result is 0 on
        // success, which the tests assert.
        return MsgReply(report(i).first, status, &r, sizeof r);
    }

    ~Manager() { finish(); }
};

// Bytes from a line's far end until n have come or the deadline passes.
std::string read_line(int master, std::size_t n)
{
    std::string s;
    // The master is non-blocking (SetUp), so read returns -1 once nothing is pending and the wait
    // retries. On a timeout the shorter string is returned, and callers check its size.
    zq4m_wait_until([&] {
        char b[4096];
        ssize_t k;
        while ((k = read(master, b, sizeof b)) > 0)
            s.append(b, static_cast<std::size_t>(k));
        return s.size() >= n;
    });
    return s;
}

struct WorkerTest : ::testing::Test {
    zq4813_rec* rec = nullptr;
    zq4m_serial ser2{}, ser4{};
    int q = -1;
    pid_t pid = -1;
    Manager mgr;

    void SetUp() override
    {
        zq4m_test_root();
        rec = zq4m_shm_link("tlm_test", 0, 0, 1);
        ASSERT_NE(rec, nullptr);
        zq4m_init(rec);
        ASSERT_EQ(zq4m_serial_create(2, &ser2), 0) << std::strerror(errno);
        ASSERT_EQ(zq4m_serial_create(4, &ser4), 0) << std::strerror(errno);
        fcntl(ser2.master, F_SETFL, O_NONBLOCK);
        fcntl(ser4.master, F_SETFL, O_NONBLOCK);
        plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
        // O_NONBLOCK lets queued() stop on an empty queue instead of blocking.
        q = plat::mq_open(ZQ4M_MQ_NAME, O_RDWR | O_NONBLOCK | O_CREAT, ZQ4M_MQ_MODE, &a);
        ASSERT_GE(q, 0);
        mgr.start();
    }
    void TearDown() override
    {
        // A worker still running after a failed test is killed and reaped before its manager and
        // lines go away.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        mgr.finish();
        zq4m_serial_close(&ser2);
        zq4m_serial_close(&ser4);
        if (q >= 0) {
            plat::mq_close(q);
            plat::mq_unlink(ZQ4M_MQ_NAME);
        }
        zq4m_shm_unlink("tlm_test", 0);
    }
    void spawn()
    {
        // Programs start from the run root, as the launcher starts them.
        std::string dir = zq4m_test_root() + "/home/zq4m";
        std::string cmd = "mkdir -p " + dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // Removes a link left by an earlier test, so that symlink does not fail because the name
        // already exists.
        unlink((dir + "/zq4m_tlm").c_str());
        ASSERT_EQ(symlink(ZQ4M_TLM_PROGRAM, (dir + "/zq4m_tlm").c_str()), 0) << std::strerror(errno);
        pid = spawnl(P_NOWAIT, "/home/zq4m/zq4m_tlm", "zq4m_tlm", nullptr);
        ASSERT_GT(pid, 0) << std::strerror(errno);
    }
    // The worker's exit status, or -1000 when it did not end in time.
    int exit_status()
    {
        int st = 0;
        bool ended = zq4m_wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; });
        if (!ended)
            return -1000;
        // Marks the worker as reaped, so TearDown does not signal a pid that may be reused.
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -2000 - WTERMSIG(st);
    }
    int queued()
    {
        int n = 0;
        char b[ZQ4M_MQ_MSGSIZE];
        unsigned prio;
        // Drains the queue, counting status-packet-sized messages at priority 14. Counting stops
        // at the first other message or when the queue is empty.
        while (plat::mq_receive(q, b, sizeof b, &prio) == ZQ4M_GML2_LEN && prio == 14)
            ++n;
        return n;
    }
};

TEST_F(WorkerTest, EachReleaseRunsOneCycleAndStopEndsWithZero)
{
    // Bits 0 and 1 of sibs are clear, so dibs & sibs inhibits neither the ACS nor the hrtb packet.
    rec->sibs = 0xFC;   // ACS and targets on
    // The busy bit is set before the spawn, so the check below shows the worker clears it itself.
    zq4m_status_set(rec, ZQ4M_TLM_MASK);
    ASSERT_NO_FATAL_FAILURE(spawn());

    ASSERT_TRUE(zq4m_wait_until([&] { return mgr.count() == 1; })) << "the worker never reported";
    zq4m_work_msg m = mgr.report(0).second;
    EXPECT_EQ(m.type, ZQ4M_WORK_TYPE);
    EXPECT_EQ(m.wid, 3);
    EXPECT_EQ(m.request, 1);
    EXPECT_EQ(m.argument, 0);
    EXPECT_EQ(zq4m_status_get(rec) & ZQ4M_TLM_MASK, 0u) << "busy bit cleared before reporting";
    EXPECT_EQ(rec->tlm_count, 0);
    EXPECT_EQ(rec->workers[3].wcount, 0);

    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // Releasing report cycle-1 makes the worker run one cycle and report again, so the count
        // reaches cycle+1.
        ASSERT_EQ(mgr.release(static_cast<std::size_t>(cycle - 1), ZQ4M_RELEASE_FRAME), 0);
        ASSERT_TRUE(zq4m_wait_until([&] { return mgr.count() == static_cast<std::size_t>(cycle + 1); }));
        EXPECT_EQ(rec->tlm_count, cycle);
        EXPECT_EQ(rec->workers[3].wcount, cycle);
        EXPECT_EQ(zq4m_status_get(rec) & ZQ4M_TLM_MASK, 0u);
        EXPECT_EQ(queued(), 1);
        std::string a = read_line(ser2.master, 52);
        ASSERT_EQ(a.size(), 52u);
        // Address byte 10 and type 16: the ACS frame.
        EXPECT_EQ(a.substr(0, 6), std::string("QXV\x30\x0a\x10", 6));
        // The counter is written before tlm_count is incremented, so cycle n carries n-1.
        EXPECT_EQ(a[11], static_cast<char>(cycle - 1)) << "counter of this cycle";
        std::string b = read_line(ser4.master, 52 + 589);
        ASSERT_EQ(b.size(), 52u + 589u);
        // "/dev/ser4" receives the same ACS packet first, then the hrtb frame with GSE address 8
        // and type 18.
        EXPECT_EQ(b.substr(0, 52), a);
        EXPECT_EQ(b.substr(52, 7), std::string("QXV\xc8\x04\x08\x12", 7));
    }

    ASSERT_EQ(mgr.release(3, ZQ4M_RELEASE_STOP), 0);
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(rec->tlm_count, 3) << "the stop reply runs no cycle";
    EXPECT_EQ(rec->workers[3].wcount, 3);
}

TEST_F(WorkerTest, LostManagerEndsTheWorkerWithMinusOne)
{
    ASSERT_NO_FATAL_FAILURE(spawn());
    ASSERT_TRUE(zq4m_wait_until([&] { return mgr.count() == 1; }));
    mgr.finish();   // the manager ends while the worker waits
    // The worker ends with -1, which the exit status reports as 255.
    EXPECT_EQ(exit_status(), 255);
    EXPECT_EQ(rec->tlm_count, 0);
}

}  // namespace
