/*
 * Tests the plat message-queue calls: priority order, capacity, refused calls, blocking on full
 * and empty queues, signals, a lock holder that dies, the queue's lifetime, and many processes at
 * once. Each test starts with no queue, because SetUp calls zq4m_test_root and unlinks the shared
 * name "/zq4813". The fixture's open creates the queue (1024 messages of 4096 bytes by default)
 * and records each descriptor, which TearDown closes before unlinking. Tests that block fork a
 * child and use asleep and reap so the parent can see the child wait in the queue and then collect
 * its result.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/mqueue.h"
#include "plat/paths.h"
#include "plat/testutil.h"

namespace {

// The default capacity the tests expect: 1024 messages of 4096 bytes each.
constexpr int kMax = 1024;
constexpr int kSize = 4096;

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        zq4m_test_root();
        name = std::string("/zq4813");
        // The unlink is needed because a queue left by an earlier run would keep its own
        // attributes, which a later O_CREAT open does not replace.
        plat::mq_unlink(name.c_str());
    }
    void TearDown() override
    {
        // Closes every recorded descriptor; a test that closes its own clears opened first, so
        // none is closed twice.
        for (int q : opened)
            plat::mq_close(q);
        plat::mq_unlink(name.c_str());
    }
    // Opens (creating with the given attributes) and remembers the descriptor for TearDown.
    int open(int oflag, long maxmsg = kMax, long msgsize = kSize)
    {
        // The attributes only count when this call creates the queue; an existing queue keeps its
        // own, as OutlivesItsUsersUntilUnlinked checks.
        plat::mq_attr a{0, maxmsg, msgsize, 0};
        int q = plat::mq_open(name.c_str(), oflag | O_CREAT, 0666, &a);
        if (q >= 0)
            opened.push_back(q);
        return q;
    }
    std::string name;
    std::vector<int> opened;
};

// Takes one message; "" with errno set when none could be had.
std::string take(int q, unsigned* prio = nullptr)
{
    // The buffer is 1 MiB, larger than any message size these tests set, so a receive never fails
    // for lack of room; it is static so it stays off the stack.
    static char buf[1 << 20];
    ssize_t n = plat::mq_receive(q, buf, sizeof buf, prio);
    // A failed receive gives the text "<error>", which cannot be confused with a real empty
    // message (""), and leaves errno as mq_receive set it.
    return n < 0 ? std::string("<error>") : std::string(buf, static_cast<std::size_t>(n));
}

int put(int q, const std::string& s, unsigned prio) { return plat::mq_send(q, s.data(), s.size(), prio); }

long waiting(int q)
{
    plat::mq_attr a{};
    // Gives -1 when getattr fails, so a broken descriptor never looks like an empty queue.
    return plat::mq_getattr(q, &a) == 0 ? a.mq_curmsgs : -1;
}

// Waits (up to 30 s) until the process is asleep, that is blocked in the queue.
bool asleep(pid_t pid)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    while (std::chrono::steady_clock::now() < until) {
        if (FILE* f = std::fopen(path, "r")) {
            char buf[512] = {};
            std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[n] = '\0';
            // The command name in field 2 is in parentheses and may itself hold ')', so the last
            // ')' is searched for; the state letter follows it and a space, and 'S' marks an
            // interruptible sleep.
            const char* p = std::strrchr(buf, ')');
            if (p && p[1] == ' ' && p[2] == 'S')
                return true;
        }
        // Polls the state once a millisecond until the 30 s limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits for the child and returns its exit status, or -1 when it did not exit normally.
int reap(pid_t pid)
{
    int st = 0;
    // A child killed by a signal is not WIFEXITED, so it yields -1; the dead-lock-holder test
    // expects exactly that after SIGKILL.
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

TEST_F(Queue, HighestPriorityFirstOldestFirstWithin)
{
    int q = open(O_RDWR | O_NONBLOCK);
    ASSERT_GE(q, 0);
    // Priorities are put in mixed order, with equal priorities spread apart, so the receive order
    // shows both rules.
    struct { const char* text; unsigned prio; } in[] = {
        {"line1", 9}, {"status1", 14}, {"line2", 9}, {"pit1", 11}, {"status2", 14}, {"low", 0}, {"top", 31}, {"line3", 9},
    };
    for (auto& m : in)
        ASSERT_EQ(put(q, m.text, m.prio), 0) << m.text;
    EXPECT_EQ(waiting(q), 8);
    // Highest priority comes first, and equal priorities come oldest first: status1 before
    // status2, and line1, line2, line3 in the order sent.
    struct { const char* text; unsigned prio; } out[] = {
        {"top", 31}, {"status1", 14}, {"status2", 14}, {"pit1", 11}, {"line1", 9}, {"line2", 9}, {"line3", 9}, {"low", 0},
    };
    for (auto& m : out) {
        // p starts at 99 so that a receive which never writes the priority fails the check.
        unsigned p = 99;
        EXPECT_EQ(take(q, &p), m.text);
        EXPECT_EQ(p, m.prio) << m.text;
    }
    // On the now-empty nonblocking descriptor the receive fails at once with EAGAIN.
    EXPECT_EQ(take(q), "<error>");
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Queue, Holds1024MessagesOf4096BytesThenRefusesWithoutBlocking)
{
    int q = open(O_RDWR | O_NONBLOCK);
    ASSERT_GE(q, 0);
    plat::mq_attr a{};
    ASSERT_EQ(plat::mq_getattr(q, &a), 0);
    EXPECT_EQ(a.mq_maxmsg, 1024);
    EXPECT_EQ(a.mq_msgsize, 4096);
    // mq_flags reports the descriptor's O_NONBLOCK.
    EXPECT_EQ(a.mq_flags, O_NONBLOCK);
    std::string m(kSize, '\0');
    for (int i = 0; i < kMax; ++i) {
        // Every byte holds the low byte of i and the first int holds i itself, so a message that
        // is mixed, truncated or out of order shows up.
        std::memset(m.data(), i & 0xff, m.size());
        std::memcpy(m.data(), &i, sizeof i);
        // Priorities cycle 0, 1, 2: i=0 gets 0, i=1 gets 1, i=2 gets 2, i=3 gets 0 again.
        ASSERT_EQ(put(q, m, static_cast<unsigned>(i % 3)), 0) << i;
    }
    EXPECT_EQ(waiting(q), kMax);
    // The 1025th message is refused with EAGAIN even at the top priority of 31.
    EXPECT_EQ(put(q, "one too many", 31), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Priority 2 first (i = 2, 5, ...), then 1, then 0; each message whole and unmixed.
    int count = 0;
    // prio-- > 0 runs prio through 2, 1 and 0. Priority 2 gives i=2..1022 (341 messages), priority
    // 1 gives i=1..1021 (341), and priority 0 gives i=0..1023 (342), for 1024 in all.
    for (unsigned prio = 3; prio-- > 0;) {
        for (int i = static_cast<int>(prio); i < kMax; i += 3, ++count) {
            std::string got = take(q);
            ASSERT_EQ(got.size(), static_cast<std::size_t>(kSize)) << i;
            int id = -1;
            std::memcpy(&id, got.data(), sizeof id);
            ASSERT_EQ(id, i);
            ASSERT_EQ(static_cast<unsigned char>(got[kSize - 1]), static_cast<unsigned char>(i & 0xff));
        }
    }
    EXPECT_EQ(count, kMax);
    EXPECT_EQ(waiting(q), 0);
    // An empty message is a message.
    ASSERT_EQ(put(q, "", 5), 0);
    EXPECT_EQ(waiting(q), 1);
    EXPECT_EQ(take(q), "");
}

TEST_F(Queue, RefusesWhatItCannotCarryAndLeavesTheQueueAsItWas)
{
    int q = open(O_RDWR | O_NONBLOCK);
    ASSERT_GE(q, 0);
    // Priority 3 makes the final check show that none of the refused calls touched this message.
    ASSERT_EQ(put(q, "kept", 3), 0);
    // These extra descriptors are opened without O_CREAT and added to opened so TearDown closes
    // them.
    int rd = plat::mq_open(name.c_str(), O_RDONLY);
    int wr = plat::mq_open(name.c_str(), O_WRONLY);
    ASSERT_GE(rd, 0);
    ASSERT_GE(wr, 0);
    opened.push_back(rd);
    opened.push_back(wr);
    std::string big(kSize + 1, 'x');
    // The buffer is one byte under mq_msgsize, so the receive fails with EMSGSIZE even though
    // "kept" is only 4 bytes long.
    char small[kSize - 1];
    char buf[kSize];
    std::string other = name + "x";
    // Each case must return -1 and set exactly the listed errno.
    struct { const char* what; std::function<long()> call; int err; } cases[] = {
        {"message of 4097 bytes", [&] { return long(plat::mq_send(q, big.data(), big.size(), 1)); }, EMSGSIZE},
        {"priority 32", [&] { return long(plat::mq_send(q, "p", 1, 32)); }, EINVAL},
        {"receive into 4095 bytes", [&] { return long(plat::mq_receive(q, small, sizeof small, nullptr)); }, EMSGSIZE},
        {"send on a read-only descriptor", [&] { return long(plat::mq_send(rd, "r", 1, 1)); }, EBADF},
        {"receive on a write-only descriptor", [&] { return long(plat::mq_receive(wr, buf, sizeof buf, nullptr)); }, EBADF},
        {"send on no descriptor", [&] { return long(plat::mq_send(63, "x", 1, 1)); }, EBADF},
        {"send on a negative descriptor", [&] { return long(plat::mq_send(-1, "x", 1, 1)); }, EBADF},
        {"name without a slash", [&] { return long(plat::mq_open("zq4813", O_RDWR)); }, EINVAL},
        {"name with two slashes", [&] { return long(plat::mq_open("/zq/4813", O_RDWR)); }, EINVAL},
        {"missing queue without O_CREAT", [&] { return long(plat::mq_open(other.c_str(), O_RDWR)); }, ENOENT},
        {"existing queue with O_EXCL",
         [&] { return long(plat::mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666, nullptr)); }, EEXIST},
    };
    for (auto& c : cases) {
        // errno is cleared before the call and copied right after it, so the EXPECT macros cannot
        // change it.
        errno = 0;
        long rc = c.call();
        int err = errno;
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
    }
    // After every refusal the single message is still there with its priority of 3.
    EXPECT_EQ(waiting(q), 1);
    unsigned p = 0;
    EXPECT_EQ(take(q, &p), "kept");
    EXPECT_EQ(p, 3u);
}

TEST_F(Queue, FullQueueBlocksTheSenderUntilAReceiverTakesOne)
{
    int q = open(O_RDWR | O_NONBLOCK);
    ASSERT_GE(q, 0);
    for (int i = 0; i < kMax; ++i)
        ASSERT_EQ(put(q, "image line " + std::to_string(i), 9), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A sender of its own, with a blocking descriptor.
        int w = plat::mq_open(name.c_str(), O_WRONLY);
        _exit(w >= 0 && put(w, "late line", 9) == 0 ? 0 : 1);
    }
    ASSERT_TRUE(asleep(pid));
    int st = 0;
    // WNOHANG returning 0 shows the child is still alive, waiting for room.
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the sender did not wait for room";
    // Taking one message frees a slot, so the child's send completes. The queue is back at 1024
    // messages, and "late line" comes last because it is the newest at priority 9.
    EXPECT_EQ(take(q), "image line 0");
    EXPECT_EQ(reap(pid), 0);
    EXPECT_EQ(waiting(q), kMax);
    for (int i = 1; i < kMax; ++i)
        ASSERT_EQ(take(q), "image line " + std::to_string(i));
    EXPECT_EQ(take(q), "late line");
}

TEST_F(Queue, EmptyQueueBlocksTheReceiverUntilASenderQueuesOne)
{
    // This is a blocking descriptor; the child inherits it across fork and sleeps in take on the
    // empty queue.
    int q = open(O_RDWR);
    ASSERT_GE(q, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsigned p = 0;
        _exit(take(q, &p) == "status" && p == 14 ? 0 : 1);
    }
    ASSERT_TRUE(asleep(pid));
    ASSERT_EQ(put(q, "status", 14), 0);
    EXPECT_EQ(reap(pid), 0);
    EXPECT_EQ(waiting(q), 0);
}

void ignore(int) {}

TEST_F(Queue, ASignalEndsABlockedReceiveWithEintr)
{
    int q = open(O_RDWR);
    ASSERT_GE(q, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction sa{};
        // A handler is needed, because SIGTERM's default action would kill the child and SIG_IGN
        // would not end the wait; without SA_RESTART the receive returns EINTR.
        sa.sa_handler = ignore;  // no SA_RESTART: the wait ends
        sigaction(SIGTERM, &sa, nullptr);
        char buf[kSize];
        ssize_t n = plat::mq_receive(q, buf, sizeof buf, nullptr);
        _exit(n == -1 && errno == EINTR ? 0 : 1);
    }
    ASSERT_TRUE(asleep(pid));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(reap(pid), 0);
}

// A process killed while it holds the queue's lock, with the queue untouched, in the middle
// of a send, or in the middle of a receive: the others go on, nothing queued is lost, the
// cut-short send leaves nothing behind and the full capacity is still there.
TEST_F(Queue, ADeadLockHolderDoesNotStopTheOthers)
{
    // Each round recreates the queue and runs one of the three cases named above.
    for (int damage : {0, 1, 2}) {
        SCOPED_TRACE("damage " + std::to_string(damage));
        plat::mq_unlink(name.c_str());
        int q = open(O_RDWR | O_NONBLOCK);
        ASSERT_GE(q, 0);
        ASSERT_EQ(put(q, "line a", 9), 0);
        ASSERT_EQ(put(q, "status", 14), 0);
        ASSERT_EQ(put(q, "line b", 9), 0);
        // The pipe lets the parent wait until the child reports that it holds the lock before
        // killing it.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (plat::mq_test_hold_lock(q, damage) != 0)
                _exit(1);
            if (write(ready[1], "x", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        // The child never exits normally, so reap gives -1.
        EXPECT_EQ(reap(pid), -1);

        // All three messages survive, with status (priority 14) ahead of the two priority-9 lines,
        // which keep their order.
        EXPECT_EQ(waiting(q), 3);
        EXPECT_EQ(take(q), "status");
        EXPECT_EQ(take(q), "line a");
        EXPECT_EQ(take(q), "line b");
        EXPECT_EQ(take(q), "<error>");
        EXPECT_EQ(errno, EAGAIN);
        // Filling until a send is refused measures the capacity left; it must still be exactly
        // 1024.
        int n = 0;
        while (put(q, "x", 1) == 0)
            ++n;
        EXPECT_EQ(n, kMax);
        EXPECT_EQ(errno, EAGAIN);
        plat::mq_close(q);
        // q is closed here and opened is cleared, so TearDown does not close it again after the
        // next round's open records a new descriptor.
        opened.clear();
    }
}

TEST_F(Queue, OutlivesItsUsersUntilUnlinked)
{
    int q = open(O_WRONLY);
    ASSERT_GE(q, 0);
    ASSERT_EQ(put(q, "left behind", 14), 0);
    ASSERT_EQ(plat::mq_close(q), 0);
    opened.clear();
    // A send on the closed descriptor fails with EBADF.
    EXPECT_EQ(put(q, "closed", 1), -1);
    EXPECT_EQ(errno, EBADF);

    // Another process finds the message; reopening with other attributes keeps the queue's.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child asks for 10 messages of 100 bytes but finds the existing queue's 1024×4096;
        // exit code 2 tells an attribute mismatch apart from a missing message (1).
        plat::mq_attr a{0, 10, 100, 0};
        int r = plat::mq_open(name.c_str(), O_RDONLY | O_CREAT, 0666, &a);
        plat::mq_attr got{};
        if (r < 0 || plat::mq_getattr(r, &got) != 0 || got.mq_maxmsg != kMax || got.mq_msgsize != kSize)
            _exit(2);
        _exit(take(r) == "left behind" ? 0 : 1);
    }
    EXPECT_EQ(reap(pid), 0);

    // A descriptor open when the name goes keeps working; the name is gone for new openers.
    q = open(O_RDWR | O_NONBLOCK);
    ASSERT_GE(q, 0);
    // After the unlink, new opens fail with ENOENT, but the descriptor already open still sends
    // and receives.
    ASSERT_EQ(plat::mq_unlink(name.c_str()), 0);
    EXPECT_EQ(plat::mq_open(name.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(put(q, "still here", 1), 0);
    EXPECT_EQ(take(q), "still here");
}

// Several processes send through a small queue to one receiver: both sides block often,
// and every message arrives once, each sender's in the order it sent them.
TEST_F(Queue, ManySendersOneReceiverLoseNothing)
{
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    // A queue of 8 messages of 64 bytes fills quickly, so senders and the receiver both block
    // often.
    int q = open(O_RDWR, 8, 64);
    ASSERT_GE(q, 0);
    pid_t pids[kSenders];
    for (int s = 0; s < kSenders; ++s) {
        pids[s] = fork();
        ASSERT_GE(pids[s], 0);
        if (pids[s] == 0) {
            int w = plat::mq_open(name.c_str(), O_WRONLY);
            for (int i = 0; i < kEach; ++i) {
                // Each message is the 8-byte pair {sender, sequence}, so every receive must return
                // 8.
                int msg[2] = {s, i};
                if (plat::mq_send(w, reinterpret_cast<char*>(msg), sizeof msg, 5) != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    int next[kSenders] = {};
    for (int n = 0; n < kSenders * kEach; ++n) {
        char buf[64];
        timespec until{};
        // A fresh absolute CLOCK_REALTIME deadline 60 s ahead for each message turns a hang into a
        // failure.
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 60;
        ASSERT_EQ(plat::mq_timedreceive(q, buf, sizeof buf, nullptr, &until), 8) << "message " << n;
        int msg[2];
        std::memcpy(msg, buf, sizeof msg);
        ASSERT_TRUE(msg[0] >= 0 && msg[0] < kSenders);
        // next[s] is the sequence number expected next from sender s, which checks both loss and
        // reordering within each sender.
        ASSERT_EQ(msg[1], next[msg[0]]) << "sender " << msg[0];
        ++next[msg[0]];
    }
    for (pid_t pid : pids)
        EXPECT_EQ(reap(pid), 0);
    EXPECT_EQ(waiting(q), 0);
}

TEST_F(Queue, TimedReceiveGivesUpAtTheDeadline)
{
    int q = open(O_RDWR);
    ASSERT_GE(q, 0);
    timespec past{};
    clock_gettime(CLOCK_REALTIME, &past);
    // With a deadline already one second past and an empty queue, the receive fails with ETIMEDOUT
    // instead of blocking.
    past.tv_sec -= 1;
    char buf[kSize];
    EXPECT_EQ(plat::mq_timedreceive(q, buf, sizeof buf, nullptr, &past), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

// Programs that start together may all try to create the queue: they meet in one queue.
TEST_F(Queue, ProcessesCreatingItTogetherMeetInOneQueue)
{
    constexpr int kProcs = 6;
    pid_t pids[kProcs];
    for (int i = 0; i < kProcs; ++i) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            // All six children race to create the queue with O_CREAT and no O_EXCL; each sends at
            // priority i.
            int q = plat::mq_open(name.c_str(), O_WRONLY | O_CREAT, 0666, nullptr);
            _exit(q >= 0 && put(q, "hello", static_cast<unsigned>(i)) == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : pids)
        EXPECT_EQ(reap(pid), 0);
    int q = open(O_RDONLY | O_NONBLOCK);
    ASSERT_GE(q, 0);
    // Six messages in one queue show that every child opened the same queue.
    EXPECT_EQ(waiting(q), kProcs);
}

}  // namespace
