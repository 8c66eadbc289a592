/*
 * Tests of the output-queue client against a real queue that the tests create under the test root.
 * Because the client keeps its descriptor for the process's life, all tests share one queue:
 * server_end opens or creates it once and drains it at each start. stderr_capture redirects the
 * error stream to a temporary file so the client's reports can be compared exactly, and eventually
 * polls a condition for up to 30 seconds. The first test must run before any other opens the
 * queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "lib/mqueue.h"
#include "plat/mqueue.h"
#include "plat/paths.h"
#include "plat/testutil.h"

// The client keeps its descriptor for the life of the process, as a program does: these
// tests share one queue, made once and removed at exit, and each starts by draining it.
namespace {

// Set once by queue_name; the atexit handler unlinks the queue by this name.
std::string g_name;

void unlink_queue() { plat::mq_unlink(g_name.c_str()); }

const std::string& queue_name()
{
    // The first call runs zq4m_test_root before the name is used and registers the unlink at exit.
    // The name is the one the client opens, so both ends meet.
    if (g_name.empty()) {
        zq4m_test_root();
        g_name = std::string(ZQ4M_MQ_NAME);
        std::atexit(unlink_queue);
    }
    return g_name;
}

// The server's end of the queue (created when missing), drained.
int server_end()
{
    // Opened once, with the capacity the header gives the server (1024 messages of 4096 bytes). It
    // is non-blocking, so the drain loop ends when the queue is empty.
    static int q = -1;
    if (q < 0) {
        plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
        q = plat::mq_open(queue_name().c_str(), O_RDWR | O_NONBLOCK | O_CREAT, ZQ4M_MQ_MODE, &a);
    }
    char buf[ZQ4M_MQ_MSGSIZE];
    while (q >= 0 && plat::mq_receive(q, buf, sizeof buf, nullptr) >= 0) {
    }
    return q;
}

std::string take(int q, unsigned* prio = nullptr)
{
    char buf[ZQ4M_MQ_MSGSIZE];
    ssize_t n = plat::mq_receive(q, buf, sizeof buf, prio);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

// Sends the error stream to a file while it lives.
struct stderr_capture {
    char path[64] = "/tmp/zq4m-mq-stderr.XXXXXX";
    int saved = -1;
    int fd = -1;
    stderr_capture()
    {
        // mkstemp makes a unique file, fd 2 is pointed at it, and the original is kept in saved
        // until restore puts it back once.
        fd = mkstemp(path);
        saved = dup(2);
        dup2(fd, 2);
    }
    ~stderr_capture()
    {
        restore();
        close(fd);
        unlink(path);
    }
    void restore()
    {
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
            saved = -1;
        }
    }
    std::string text() const
    {
        std::string s;
        char buf[1024];
        ssize_t n;
        off_t at = 0;
        // pread reads from offset 0 without moving the shared file offset, so output written
        // through fd 2 keeps appending at the end.
        while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
            s.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return s;
    }
};

template <class F>
bool eventually(F cond)
{
    // Checks every 2 ms for up to 30 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// First in the file: the client must not have opened the queue yet in this process.
TEST(Mqueue, ASenderBeforeTheServerRetriesUntilTheQueueExists)
{
    // With no queue, the sender thread sits in the client's retry loop; once the open failure
    // shows in the captured output, the test creates the queue and the retry succeeds within 5
    // seconds. Priority 46 arrives as 14.
    plat::mq_unlink(queue_name().c_str());
    stderr_capture err;
    std::atomic<int> rc{99};
    std::thread sender([&] { rc = zq4m_mqueue("early", 5, ZQ4M_MQ_PRIO_STATUS); });
    ASSERT_TRUE(eventually([&] { return err.text().find("zq4m_mqueue: can't open /zq4813\n") != std::string::npos; }));
    int q = server_end();
    ASSERT_GE(q, 0);
    sender.join();
    err.restore();
    EXPECT_EQ(rc.load(), 0);
    unsigned p = 0;
    EXPECT_EQ(take(q, &p), "early");
    EXPECT_EQ(p, 14u);
    EXPECT_NE(err.text().find("zq4m_mqueue: can't open /zq4813\nzq4m_mqueue: No such file or directory\n"),
              std::string::npos)
        << err.text();
}

TEST(Mqueue, SenderPrioritiesBecomeQueuePriorities)
{
    int q = server_end();
    ASSERT_GE(q, 0);
    // Priorities below 32 give 0, and those above the range are capped at 31.
    struct { int passed; unsigned queued; } cases[] = {
        {20, 0}, {32, 0}, {41, 9}, {43, 11}, {46, 14}, {49, 17}, {99, 31},
    };
    for (auto& c : cases) {
        std::string m = "prio " + std::to_string(c.passed);
        ASSERT_EQ(zq4m_mqueue(m.data(), static_cast<int>(m.size()), c.passed), 0);
        unsigned p = 99;
        EXPECT_EQ(take(q, &p), m);
        EXPECT_EQ(p, c.queued) << m;
    }
    // Output queued as the senders do overtakes in the order status, compressed, line.
    ASSERT_EQ(zq4m_mqueue("line", 4, ZQ4M_MQ_PRIO_LINE), 0);
    ASSERT_EQ(zq4m_mqueue("pit", 3, ZQ4M_MQ_PRIO_PIT), 0);
    ASSERT_EQ(zq4m_mqueue("status", 6, ZQ4M_MQ_PRIO_STATUS), 0);
    EXPECT_EQ(take(q), "status");
    EXPECT_EQ(take(q), "pit");
    EXPECT_EQ(take(q), "line");
}

TEST(Mqueue, RefusesAnOversizedMessageWithAReportAndQueuesNothing)
{
    int q = server_end();
    ASSERT_GE(q, 0);
    static char big[ZQ4M_MQ_MSGSIZE + 1];
    stderr_capture err;
    // 4097 bytes is refused by the system as too long; -1 is refused by the client with EINVAL.
    // Both are reported and nothing is queued.
    EXPECT_EQ(zq4m_mqueue(big, ZQ4M_MQ_MSGSIZE + 1, ZQ4M_MQ_PRIO_LINE), -1);
    EXPECT_EQ(zq4m_mqueue(big, -1, ZQ4M_MQ_PRIO_LINE), -1);
    err.restore();
    EXPECT_EQ(err.text(),
              "zq4m_mqueue: can't send 4097-byte msg\nzq4m_mqueue: Message too long\n"
              "zq4m_mqueue: can't send -1-byte msg\nzq4m_mqueue: Invalid argument\n");
    EXPECT_EQ(take(q), "<none>");
    // The largest message and an empty one both go through.
    EXPECT_EQ(zq4m_mqueue(big, ZQ4M_MQ_MSGSIZE, ZQ4M_MQ_PRIO_LINE), 0);
    EXPECT_EQ(zq4m_mqueue("", 0, ZQ4M_MQ_PRIO_LINE), 0);
    EXPECT_EQ(take(q).size(), static_cast<std::size_t>(ZQ4M_MQ_MSGSIZE));
    EXPECT_EQ(take(q), "");
}

TEST(Mqueue, ASenderWaitsWhileTheQueueIsFull)
{
    int q = server_end();
    ASSERT_GE(q, 0);
    // 1024 messages fill the queue to its limit.
    for (int i = 0; i < ZQ4M_MQ_MAXMSG; ++i)
        ASSERT_EQ(zq4m_mqueue("line", 4, ZQ4M_MQ_PRIO_LINE), 0);
    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        tid = syscall(SYS_gettid);
        zq4m_mqueue("status", 6, ZQ4M_MQ_PRIO_STATUS);
        done = true;
    });
    // Asleep in the queue, not returned.
    ASSERT_TRUE(eventually([&] {
        if (!tid)
            return false;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid.load());
        FILE* f = std::fopen(path, "r");
        if (!f)
            return false;
        char buf[512] = {};
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // The state field follows the last ')' of the stat line (strrchr, since the name can
        // itself hold ')'); 'S' means the sender is asleep in the send.
        const char* p = std::strrchr(buf, ')');
        return p && p[1] == ' ' && p[2] == 'S';
    }));
    EXPECT_FALSE(done.load());
    // Taking one line frees a slot, so the sender finishes; its status is received before the 1023
    // remaining lines because of its higher priority.
    EXPECT_EQ(take(q), "line");
    sender.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(take(q), "status");
}

}  // namespace
