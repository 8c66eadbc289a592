// Request-reply messages and the dispatch loop: deferred replies, a server that ends, stale
// receive identifiers, malformed messages, and one event at a time.
#include "plat/neutrino.h"
#include "plat/paths.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <algorithm>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* PATH = "/dev/zq4m";
// The server attaches exactly this one type, so a message whose first two bytes differ, or that is
// too short to hold them, never reaches the callback.
constexpr std::uint16_t TYPE = 0x6666;
constexpr int STOP_VALUE = -1;
constexpr int KEEP_REQUEST = 77;  // a message with this request has its connection kept

struct work_msg {
    std::uint16_t type;
    std::uint16_t unused;
    std::int32_t wid;
    std::int32_t request;
    std::int32_t argument;
};

// A snapshot taken inside the callback: 32 bytes of the loop's receive buffer, more than a
// work_msg, so the short-message test can see that the bytes past the sent length are zero.
struct seen_msg {
    int rcvid;
    std::size_t len;
    unsigned char bytes[32];
};

// A server with its dispatch loop on a thread of its own. In "hold" mode it keeps every
// message unanswered; otherwise it answers at once with the message itself and status
// argument. A pulse of value STOP_VALUE ends the loop; a pulse of value v <= -1000 answers the
// held message number -1000 - v from inside the loop.
struct server {
    dispatch_t* dpp = nullptr;
    dispatch_context_t* ctp = nullptr;
    int coid = -1;
    int code = -1;
    bool hold = false;
    std::thread loop;
    std::mutex mu;
    std::vector<seen_msg> msgs;
    std::vector<int> pulses;
    // Count of callbacks running now; together with overlaps it detects two events handled at
    // once.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrong_thread{0};
    std::atomic<int> reply_failures{0};
    // Written by the loop thread before it sets ready, so it is valid by the time start returns.
    std::thread::id loop_id;
    // Guarded by mu; set by the callback on the loop thread and read there before each
    // dispatch_block.
    bool stop = false;

    // Registered for both the message route and the pulse code, so a zero rcvid is what tells the
    // two apart.
    static int callback(message_context_t* ctp, int code, unsigned, void* handle)
    {
        auto* s = static_cast<server*>(handle);
        // fetch_add returns the earlier count; anything but 0 means another callback had not yet
        // returned.
        if (s->inside.fetch_add(1) != 0)
            s->overlaps.fetch_add(1);
        if (std::this_thread::get_id() != s->loop_id)
            s->wrong_thread.fetch_add(1);
        for (int i = 0; i < 3; ++i)
            std::this_thread::yield();   // widen the window an overlap would need
        if (ctp->rcvid == 0) {
            EXPECT_EQ(code, s->code);
            int v = ctp->msg->pulse.value.sival_int;
            std::lock_guard lk(s->mu);
            s->pulses.push_back(v);
            if (v == STOP_VALUE)
                s->stop = true;
            // The held message is chosen by index: v = -1001 gives -1000 - (-1001) = 1, the second
            // message recorded. at() throws if that message has not arrived.
            if (v <= -1000) {
                const seen_msg& m = s->msgs.at(static_cast<std::size_t>(-1000 - v));
                work_msg r{};
                r.type = TYPE;
                r.argument = 32;
                // This reply goes out from the loop thread itself, in the middle of a handler,
                // unlike the replies the tests send from their own threads.
                EXPECT_EQ(MsgReply(m.rcvid, 32, &r, sizeof r), 0);
            }
        } else {
            EXPECT_EQ(code, TYPE);
            seen_msg m{};
            m.rcvid = ctp->rcvid;
            m.len = ctp->info.msglen;
            std::memcpy(m.bytes, ctp->msg, sizeof m.bytes);
            work_msg k;
            std::memcpy(&k, ctp->msg, sizeof k);
            if (k.request == KEEP_REQUEST) {
                // ConnectionKeep is called with the sender's server connection id while its
                // message is being handled, and must report success as 1.
                EXPECT_EQ(ConnectionKeep(ctp->info.scoid), 1);
            }
            {
                std::lock_guard lk(s->mu);
                s->msgs.push_back(m);
            }
            // Outside hold mode the reply echoes the message and uses its argument as the status,
            // so a client sees MsgSend return what it sent in argument.
            if (!s->hold) {
                work_msg w;
                std::memcpy(&w, ctp->msg, sizeof w);
                if (MsgReply(ctp->rcvid, w.argument, &w, sizeof w) != 0)
                    s->reply_failures.fetch_add(1);   // its client has left
            }
        }
        s->inside.fetch_sub(1);
        return 0;
    }

    // The steps run in order: dispatch, path, message route, context, side channel, pulse code,
    // then the loop thread. A failed ASSERT returns early, and finish copes with whatever was
    // created up to that point.
    void start(bool hold_msgs)
    {
        hold = hold_msgs;
        dpp = dispatch_create();
        ASSERT_NE(dpp, nullptr);
        resmgr_attr_t rattr{0, 1, 2048};
        resmgr_connect_funcs_t cf;
        resmgr_io_funcs_t iof;
        iofunc_attr_t attr;
        iofunc_func_init(RESMGR_CONNECT_NFUNCS, &cf, RESMGR_IO_NFUNCS, &iof);
        iofunc_attr_init(&attr, S_IFNAM | 0666, nullptr, nullptr);
        ASSERT_GT(resmgr_attach(dpp, &rattr, PATH, FTYPE_ANY, 0, &cf, &iof, &attr), 0) << std::strerror(errno);
        message_attr_t mattr{0, 1, 4096};
        ASSERT_GT(message_attach(dpp, &mattr, TYPE, TYPE, callback, this), 0);
        ctp = dispatch_context_alloc(dpp);
        ASSERT_NE(ctp, nullptr);
        coid = message_connect(dpp, MSG_FLAG_SIDE_CHANNEL);
        ASSERT_GE(coid, 0);
        code = pulse_attach(dpp, MSG_FLAG_ALLOC_PULSE, 0, callback, this);
        ASSERT_EQ(code, 0) << "the first allocated pulse code is 0";
        std::atomic<bool> ready{false};
        // ready is captured by reference, which holds only because start waits for it below before
        // returning.
        loop = std::thread([this, &ready] {
            loop_id = std::this_thread::get_id();
            ready = true;
            for (;;) {
                {
                    std::lock_guard lk(mu);
                    if (stop)
                        break;
                }
                dispatch_context_t* c = dispatch_block(ctp);
                // A failed ASSERT here only returns from the lambda, so the loop thread ends and
                // the test goes on with its failure recorded.
                ASSERT_NE(c, nullptr);
                dispatch_handler(c);
            }
        });
        // Waits for loop_id so the callback's thread check never compares against an unset id.
        while (!ready)
            std::this_thread::yield();
    }

    void finish()
    {
        if (loop.joinable()) {
            // The stop pulse travels through the side channel; the callback sets stop, and the
            // loop sees it on its next check and exits.
            EXPECT_EQ(MsgSendPulse(coid, 49, code, STOP_VALUE), 0);
            loop.join();
        }
        if (ctp)
            dispatch_context_free(ctp);
        if (dpp)
            dispatch_destroy(dpp);
        // Clearing the pointers makes a second call, such as the destructor after a reset, free
        // nothing twice.
        ctp = nullptr;
        dpp = nullptr;
    }

    std::size_t nmsgs()
    {
        std::lock_guard lk(mu);
        return msgs.size();
    }
    // Returns a copy under the lock, because the loop thread may grow the vector and move its
    // elements at any time.
    seen_msg msg(std::size_t i)
    {
        std::lock_guard lk(mu);
        return msgs.at(i);
    }
    std::size_t npulses()
    {
        std::lock_guard lk(mu);
        return pulses.size();
    }

    ~server() { finish(); }
};

// A client blocked in MsgSend on a thread.
struct pending_send {
    std::thread th;
    std::atomic<bool> done{false};
    int result = 0;
    int err = 0;
    work_msg reply{};

    void start(int coid, int wid, int argument)
    {
        // The arguments are captured by value because the thread outlives this call.
        th = std::thread([this, coid, wid, argument] {
            work_msg m{TYPE, 0, wid, 1, argument};
            // Filling the reply with 0xAA first shows which bytes the reply really wrote.
            std::memset(&reply, 0xAA, sizeof reply);
            result = MsgSend(coid, &m, sizeof m, &reply, sizeof reply);
            // errno is per thread, so it must be read here on the sending thread, straight after
            // MsgSend.
            err = errno;
            // done is set last; result, err and reply are read only after join, which orders those
            // writes.
            done = true;
        });
    }
    void join()
    {
        if (th.joinable())
            th.join();
    }
    ~pending_send() { join(); }
};

class Msg : public ::testing::Test {
protected:
    void SetUp() override { zq4m_test_root(); }
};

TEST_F(Msg, DeferredReplyReleasesTheBlockedClient)
{
    server s;
    s.start(true);
    int coid = name_open(PATH, 0);
    ASSERT_GE(coid, 0) << std::strerror(errno);
    int coid2 = name_open(PATH, 0);
    ASSERT_GE(coid2, 0);

    // One answered from another thread, one from inside the loop on a later pulse.
    pending_send a, b;
    // The first message is awaited before the second client starts, so msgs[0] is certainly a's
    // and msgs[1] is b's.
    a.start(coid, 4, 0);
    ASSERT_TRUE(zq4m_wait_until([&] { return s.nmsgs() == 1; }));
    b.start(coid2, 5, 0);
    ASSERT_TRUE(zq4m_wait_until([&] { return s.nmsgs() == 2; }));
    seen_msg ma = s.msg(0);
    EXPECT_GT(ma.rcvid, 0);
    EXPECT_EQ(ma.len, sizeof(work_msg));
    EXPECT_FALSE(a.done);
    EXPECT_FALSE(b.done);

    work_msg r{TYPE, 0, 4, 0, 32};
    // The reply status becomes the return value of a's MsgSend, and the reply data fill a's
    // buffer.
    ASSERT_EQ(MsgReply(ma.rcvid, 32, &r, sizeof r), 0);
    a.join();
    EXPECT_EQ(a.result, 32);
    EXPECT_EQ(a.reply.wid, 4);
    EXPECT_EQ(a.reply.argument, 32);
    EXPECT_FALSE(b.done) << "a reply reaches only its own sender";

    // The identifier is used up by its reply.
    EXPECT_EQ(MsgReply(ma.rcvid, 32, &r, sizeof r), -1);
    EXPECT_EQ(errno, ESRCH);

    // -1001 makes the loop answer msgs[1], b's message, from inside its own callback.
    int which = -1000 - 1;
    ASSERT_EQ(MsgSendPulse(s.coid, 49, s.code, which), 0);
    b.join();
    EXPECT_EQ(b.result, 32);

    // The first connection serves a next message after its reply.
    pending_send c;
    c.start(coid, 4, 0);
    ASSERT_TRUE(zq4m_wait_until([&] { return s.nmsgs() == 3; }));
    // A reply with no data still delivers its status.
    ASSERT_EQ(MsgReply(s.msg(2).rcvid, 7, nullptr, 0), 0);
    c.join();
    EXPECT_EQ(c.result, 7);
    name_close(coid);
    name_close(coid2);
}

TEST_F(Msg, ReplyStatusAndDataFillTheBufferUpToItsSize)
{
    server s;
    s.start(true);
    int coid = name_open(PATH, O_RDWR);
    ASSERT_GE(coid, 0);
    struct reply_case {
        int status;
        std::size_t reply_len;
        std::size_t buf_len;
    } cases[] = {
        {0, 192, 16},    // a 192-byte table into a 16-byte buffer: its first 16 bytes
        {0, 192, 192},
        {32, 8, 16},     // a short reply leaves the rest of the buffer alone
        {33, 0, 16},
        {-5, 4, 0},      // no buffer at all
        {123456, 16, 16},
    };
    unsigned char table[192];
    // The values run 1..192, so none of them equals the 0xEE fill, and every byte copied is told
    // apart from an untouched one.
    for (int i = 0; i < 192; ++i)
        table[i] = static_cast<unsigned char>(i + 1);
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " reply " << c.reply_len << " buffer " << c.buf_len);
        unsigned char buf[200];
        std::memset(buf, 0xEE, sizeof buf);
        int result = 0;
        std::thread t([&] {
            work_msg m{TYPE, 0, 1, 11, 0};
            // A zero buffer length goes as nullptr, the no-buffer case.
            result = MsgSend(coid, &m, sizeof m, c.buf_len ? buf : nullptr, c.buf_len);
        });
        // n counts the messages so far, so each case waits for its own message and answers that
        // one.
        ASSERT_TRUE(zq4m_wait_until([&] { return s.nmsgs() == n + 1; }));
        ASSERT_EQ(MsgReply(s.msg(n).rcvid, c.status, table, c.reply_len), 0);
        t.join();
        ++n;
        EXPECT_EQ(result, c.status);
        // For {0, 192, 16} got is 16: bytes 0..15 hold table[0..15] and bytes 16..199 keep 0xEE.
        // For {32, 8, 16} only 8 bytes change.
        std::size_t got = std::min(c.reply_len, c.buf_len);
        for (std::size_t k = 0; k < sizeof buf; ++k)
            ASSERT_EQ(buf[k], k < got ? table[k] : 0xEE) << "byte " << k;
    }
    name_close(coid);
}

TEST_F(Msg, SendToAServerThatEndedFails)
{
    // No server at all.
    EXPECT_EQ(name_open(PATH, 0), -1);
    EXPECT_TRUE(errno == ENOENT || errno == ECONNREFUSED) << std::strerror(errno);

    // The server ends while the client waits for its reply, then the connection stays dead.
    {
        auto s = std::make_unique<server>();
        s->start(true);
        int coid = name_open(PATH, 0);
        ASSERT_GE(coid, 0);
        pending_send a;
        a.start(coid, 2, 0);
        ASSERT_TRUE(zq4m_wait_until([&] { return s->nmsgs() == 1; }));
        // Destroying the server while a waits ends the loop and the dispatch, which must release a
        // with ESRCH rather than leave it blocked.
        s.reset();
        a.join();
        EXPECT_EQ(a.result, -1);
        EXPECT_EQ(a.err, ESRCH);
        work_msg m{TYPE, 0, 2, 1, 0};
        EXPECT_EQ(MsgSend(coid, &m, sizeof m, nullptr, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        name_close(coid);
    }

    // A server process that dies holding the message; its socket stays behind, stale.
    int ready[2];
    // The child writes 'r' once it is set up and 'm' for each message it takes, and it never
    // replies.
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        dispatch_t* d = dispatch_create();
        resmgr_attr_t ra{0, 1, 2048};
        iofunc_attr_t at;
        iofunc_attr_init(&at, S_IFNAM | 0666, nullptr, nullptr);
        // Each failing step exits with its own code; because the parent closes its write end, an
        // early exit makes the parent's read return 0 instead of hanging.
        if (!d || resmgr_attach(d, &ra, PATH, FTYPE_ANY, 0, nullptr, nullptr, &at) <= 0)
            _exit(2);
        // A captureless lambda converts to the plain function pointer the callback type needs; the
        // handle is the address of the pipe's write end.
        int (*hold)(message_context_t*, int, unsigned, void*) = [](message_context_t*, int, unsigned, void* h) {
            char c = 'm';
            return static_cast<int>(write(*static_cast<int*>(h), &c, 1));
        };
        message_attr_t ma{0, 1, 4096};
        if (message_attach(d, &ma, TYPE, TYPE, hold, &ready[1]) <= 0)
            _exit(3);
        dispatch_context_t* c = dispatch_context_alloc(d);
        char r = 'r';
        if (write(ready[1], &r, 1) != 1)
            _exit(4);
        for (;;) {
            if (!dispatch_block(c))
                _exit(5);
            dispatch_handler(c);
        }
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');
    int coid = name_open(PATH, 0);
    ASSERT_GE(coid, 0) << std::strerror(errno);
    {
        // A second server on a live path is refused.
        dispatch_t* d = dispatch_create();
        ASSERT_NE(d, nullptr);
        // The live child's socket makes a second attach on the same path fail with EADDRINUSE.
        EXPECT_EQ(resmgr_attach(d, nullptr, PATH, FTYPE_ANY, 0, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(errno, EADDRINUSE);
        dispatch_destroy(d);
    }
    pending_send a;
    a.start(coid, 6, 0);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'm');
    // The kill comes only after 'm', so the child dies holding a's message unanswered.
    kill(pid, SIGKILL);
    int st = 0;
    // waitpid reaps the child, so the socket it leaves behind belongs to no live process.
    waitpid(pid, &st, 0);
    a.join();
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.err, ESRCH);
    name_close(coid);
    close(ready[0]);

    // The dead server's socket does not stop a new server.
    server s2;
    s2.start(false);
    coid = name_open(PATH, 0);
    ASSERT_GE(coid, 0);
    work_msg m{TYPE, 0, 6, 1, 9};
    // A non-hold server echoes argument 9 as the status.
    EXPECT_EQ(MsgSend(coid, &m, sizeof m, nullptr, 0), 9);
    name_close(coid);
}

TEST_F(Msg, StaleReceiveIdNeverReachesANewClient)
{
    server s;
    s.start(true);

    // Client A sends, then goes away without waiting for its reply.
    int a = name_open(PATH, 0);
    ASSERT_GE(a, 0);
    work_msg m{TYPE, 0, 4, 1, 0};
    // A raw send on the descriptor delivers the message without waiting for any reply.
    ASSERT_EQ(send(a, &m, sizeof m, 0), static_cast<ssize_t>(sizeof m));
    ASSERT_TRUE(zq4m_wait_until([&] { return s.nmsgs() == 1; }));
    int stale = s.msg(0).rcvid;
    name_close(a);

    // Whether or not the loop has seen A leave, the reply finds no one, and A's slot is free.
    EXPECT_EQ(MsgReply(stale, 32, &m, sizeof m), -1);
    EXPECT_EQ(errno, ESRCH);

    // Client B takes A's place.
    int b = name_open(PATH, 0);
    ASSERT_GE(b, 0);
    pending_send pb;
    pb.start(b, 4, 0);
    ASSERT_TRUE(zq4m_wait_until([&] { return s.nmsgs() == 2; }));
    int fresh = s.msg(1).rcvid;
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, stale);
    // The low 6 bits of a receive id are the connection slot (CONN_BITS) and the bits above are
    // the generation, so the same slot gives a different id.
    EXPECT_EQ(fresh & 63, stale & 63) << "B uses A's connection slot, under a new generation";

    EXPECT_EQ(MsgReply(stale, 32, &m, sizeof m), -1);
    // Neither reply nor error may reach B through A's old id.
    EXPECT_EQ(MsgError(stale, EINTR), -1);
    EXPECT_FALSE(pb.done);
    EXPECT_EQ(MsgReply(fresh, 77, nullptr, 0), 0);
    pb.join();
    EXPECT_EQ(pb.result, 77);
    // Zero and negative numbers are never receive ids.
    EXPECT_EQ(MsgReply(0, 0, nullptr, 0), -1);
    EXPECT_EQ(MsgReply(-1, 0, nullptr, 0), -1);
    name_close(b);
}

TEST_F(Msg, MalformedMessagesAndLeavingClientsDoNoHarm)
{
    server s;
    s.start(false);
    int coid = name_open(PATH, 0);
    ASSERT_GE(coid, 0);

    // A full message leaves non-zero bytes in the loop's buffer.
    work_msg full{TYPE, 0x5555, 3, 1, 21};
    // A full message is sent first so the loop's buffer holds non-zero bytes, which the four-byte
    // message below must not show.
    EXPECT_EQ(MsgSend(coid, &full, sizeof full, nullptr, 0), 21);

    struct bad_case {
        const char* what;
        std::vector<unsigned char> bytes;
        int err;
    };
    // 5000 bytes is more than the 4096-byte message buffer; the first two bytes are TYPE, so the
    // size check, not the type, is what fails.
    std::vector<unsigned char> big(5000, 0);
    big[0] = 0x66;
    big[1] = 0x66;
    bad_case cases[] = {
        {"unknown type", {0x34, 0x12, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, ENOSYS},
        {"one byte", {0x66}, ENOSYS},
        {"empty", {}, ENOSYS},
        {"longer than the buffer", big, EMSGSIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char reply[16];
        EXPECT_EQ(MsgSend(coid, c.bytes.data(), c.bytes.size(), reply, sizeof reply), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(s.nmsgs(), 1u) << "no malformed message reaches the callback";

    // A short message of the right type reaches it with its length, the rest of the buffer zero.
    std::thread t([&] {
        unsigned char four[4] = {0x66, 0x66, 0, 0};
        MsgSend(coid, four, sizeof four, nullptr, 0);
    });
    ASSERT_TRUE(zq4m_wait_until([&] { return s.nmsgs() == 2; }));
    t.join();
    seen_msg sm = s.msg(1);
    EXPECT_EQ(sm.len, 4u);
    for (std::size_t k = 4; k < sizeof sm.bytes; ++k)
        EXPECT_EQ(sm.bytes[k], 0) << "byte " << k;

    // Clients that connect and leave, with or without sending, leave the server serving.
    for (int i = 0; i < 100; ++i) {
        int c = name_open(PATH, 0);
        ASSERT_GE(c, 0);
        if (i % 2)
            send(c, &full, sizeof full, 0);
        name_close(c);
    }
    EXPECT_EQ(MsgSend(coid, &full, sizeof full, nullptr, 0), 21);
    name_close(coid);
}

// Whether the server has closed the client side of a connection.
bool closed_by_server(int coid)
{
    // A zero timeout makes this a check of the present state, not a wait.
    pollfd pf{coid, POLLRDHUP, 0};
    return poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLRDHUP));
}

TEST_F(Msg, FullTableMakesRoomFromTheOldestIdleConnectionNotKept)
{
    server s;
    s.start(false);
    // -1 names no connection, so nothing is kept.
    EXPECT_EQ(ConnectionKeep(-1), 0);
    // 16 kept connections (they sent a message the server keeps them for), then 48 idle ones
    // that never send, filling the 64 slots.
    std::vector<int> kept, idle;
    // 16 kept plus 48 idle fill all 64 slots (MAX_CONN).
    for (int i = 0; i < 16; ++i) {
        int c = name_open(PATH, 0);
        ASSERT_GE(c, 0);
        work_msg m{TYPE, 0, i, KEEP_REQUEST, 5};
        ASSERT_EQ(MsgSend(c, &m, sizeof m, nullptr, 0), 5);
        kept.push_back(c);
    }
    for (int i = 0; i < 48; ++i) {
        int c = name_open(PATH, 0);
        ASSERT_GE(c, 0);
        idle.push_back(c);
    }
    // A newcomer gets in once the idle connections have been idle a while (until then it is
    // closed at once and tries again on a new connection); it takes the oldest one's place.
    int newcomer = -1;
    // Each try closes the previous newcomer and opens a fresh one; it succeeds only once a full
    // table lets an idle connection be displaced, shown by the status 8 reply.
    ASSERT_TRUE(zq4m_wait_until([&] {
        if (newcomer >= 0)
            name_close(newcomer);
        newcomer = name_open(PATH, 0);
        work_msg m{TYPE, 0, 99, 1, 8};
        return newcomer >= 0 && MsgSend(newcomer, &m, sizeof m, nullptr, 0) == 8;
    }));
    // idle[0] was opened first, so it is the oldest connection that is not kept.
    EXPECT_TRUE(zq4m_wait_until([&] { return closed_by_server(idle[0]); })) << "the oldest idle connection makes room";
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(closed_by_server(idle[i])) << "idle connection " << i << " is displaced only when needed";
    work_msg m{TYPE, 0, 1, 1, 3};
    // The displaced connection is dead: its next send fails with ESRCH.
    EXPECT_EQ(MsgSend(idle[0], &m, sizeof m, nullptr, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    for (int c : kept)
        EXPECT_EQ(MsgSend(c, &m, sizeof m, nullptr, 0), 3) << "a kept connection is never displaced";
    for (int c : idle)
        name_close(c);
    name_close(newcomer);

    // A table full of kept connections keeps every newcomer out.
    std::vector<int> more;
    // Closing the idle connections and the newcomer freed 48 slots; filling them with kept
    // connections makes all 64 kept.
    for (int i = 0; i < 48; ++i) {
        int c = name_open(PATH, 0);
        ASSERT_GE(c, 0);
        work_msg k{TYPE, 0, i, KEEP_REQUEST, 6};
        ASSERT_EQ(MsgSend(c, &k, sizeof k, nullptr, 0), 6);
        more.push_back(c);
    }
    int out = name_open(PATH, 0);
    ASSERT_GE(out, 0);
    // With no connection left to displace, the newcomer's send fails.
    EXPECT_EQ(MsgSend(out, &m, sizeof m, nullptr, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    name_close(out);
    for (int c : kept)
        EXPECT_EQ(MsgSend(c, &m, sizeof m, nullptr, 0), 3);
    for (int c : more) {
        EXPECT_EQ(MsgSend(c, &m, sizeof m, nullptr, 0), 3);
        name_close(c);
    }
    for (int c : kept)
        name_close(c);
}

TEST_F(Msg, PulsesAndMessagesArriveOneAtATime)
{
    server s;
    s.start(false);
    constexpr int CLIENTS = 3;
    constexpr int SENDS = 200;
    constexpr int PULSERS = 2;
    constexpr int PULSES = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < CLIENTS; ++k) {
        ts.emplace_back([&, k] {
            int coid = name_open(PATH, 0);
            if (coid < 0) {
                wrong++;
                return;
            }
            for (int i = 0; i < SENDS; ++i) {
                // The argument packs sender and sequence as k * 100000 + i; the echoed status and
                // data prove each reply went to its own sender.
                work_msg m{TYPE, 0, k, 1, k * 100000 + i};
                work_msg r{};
                int st = MsgSend(coid, &m, sizeof m, &r, sizeof r);
                if (st != m.argument || r.argument != m.argument || r.wid != k)
                    wrong++;
            }
            name_close(coid);
        });
    }
    for (int k = 0; k < PULSERS; ++k) {
        ts.emplace_back([&, k] {
            for (int i = 0; i < PULSES; ++i) {
                // A pulse that is not accepted is retried, so every pulse is recorded and the
                // count below is exact.
                while (MsgSendPulse(s.coid, 49, s.code, k * 100000 + i) != 0)
                    std::this_thread::yield();
            }
        });
    }
    for (auto& t : ts)
        t.join();
    // Pulses may still be queued for the loop after the senders finish, so the count is waited
    // for.
    ASSERT_TRUE(zq4m_wait_until([&] { return s.npulses() == PULSERS * PULSES; }));
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(s.nmsgs(), static_cast<std::size_t>(CLIENTS * SENDS));
    EXPECT_EQ(s.overlaps.load(), 0);
    EXPECT_EQ(s.wrong_thread.load(), 0);
    EXPECT_EQ(s.reply_failures.load(), 0);
    // Pulses from one sender keep their order.
    std::lock_guard lk(s.mu);
    int last[PULSERS] = {-1, -1};
    for (int v : s.pulses) {
        // For v = 100042, k is 1 and the index is 42; i stays below 300, so the split is exact.
        int k = v / 100000;
        EXPECT_GT(v % 100000, last[k]);
        last[k] = v % 100000;
    }
}

TEST_F(Msg, PulseCodesAndSideChannel)
{
    dispatch_t* d = dispatch_create();
    ASSERT_NE(d, nullptr);
    auto f = [](message_context_t*, int, unsigned, void*) { return 0; };
    // Allocated codes come out in order, 0 and then 1; asking for the fixed code 1 after that
    // fails because it is taken, while 5 is free and is returned.
    EXPECT_EQ(pulse_attach(d, MSG_FLAG_ALLOC_PULSE, 0, f, nullptr), 0);
    EXPECT_EQ(pulse_attach(d, MSG_FLAG_ALLOC_PULSE, 0, f, nullptr), 1);
    EXPECT_EQ(pulse_attach(d, 0, 1, f, nullptr), -1);
    EXPECT_EQ(pulse_attach(d, 0, 5, f, nullptr), 5);
    // 128 is refused as a pulse code; 200 is refused as a pulse below.
    EXPECT_EQ(pulse_attach(d, 0, 128, f, nullptr), -1);
    int coid = message_connect(d, MSG_FLAG_SIDE_CHANNEL);
    // A side-channel connection id carries the NTO_SIDE_CHANNEL bit.
    EXPECT_TRUE(coid & NTO_SIDE_CHANNEL);
    EXPECT_EQ(MsgSendPulse(coid, 49, 200, 0), -1) << "a code is one byte";
    work_msg m{TYPE, 0, 0, 0, 0};
    EXPECT_EQ(MsgSend(coid, &m, sizeof m, nullptr, 0), -1) << "the side channel carries pulses only";
    dispatch_destroy(d);
    // Once its dispatch is destroyed, the side-channel id is no longer valid and fails with EBADF.
    EXPECT_EQ(MsgSendPulse(coid, 49, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
