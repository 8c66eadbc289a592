// Tests of the telemetry cycle: which packets go where under the inhibit bits, the status
// packet through the queue, the ports opened once, and the counter.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "lib/codec.h"
#include "lib/mqueue.h"
#include "lib/zq4813.h"
#include "plat/mqueue.h"
#include "plat/paths.h"
#include "plat/testutil.h"
#include "tlm/tlm.h"

namespace {

alignas(64) std::uint8_t storage[ZQ4813_SIZE];

using Bytes = std::vector<std::uint8_t>;

std::string g_queue;
void unlink_queue() { plat::mq_unlink(g_queue.c_str()); }

// The server's end of the queue, made once per process.
int queue()
{
    static int q = -1;
    if (q < 0) {
        zq4m_test_root();
        g_queue = std::string(ZQ4M_MQ_NAME);
        plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
        q = plat::mq_open(g_queue.c_str(), O_RDWR | O_NONBLOCK | O_CREAT, ZQ4M_MQ_MODE, &a);
        std::atexit(unlink_queue);
    }
    return q;
}

// Every message now in the queue, with its queue priority.
std::vector<std::pair<Bytes, unsigned>> drain_queue()
{
    std::vector<std::pair<Bytes, unsigned>> out;
    char buf[ZQ4M_MQ_MSGSIZE];
    unsigned prio = 0;
    ssize_t n;
    while ((n = plat::mq_receive(queue(), buf, sizeof buf, &prio)) >= 0)
        out.emplace_back(Bytes(buf, buf + n), prio);
    return out;
}

// Everything waiting on a line's read end.
Bytes drain(int fd)
{
    Bytes out;
    std::uint8_t buf[8192];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

// Splits a byte stream into packets by their length fields (every packet here is whole).
std::vector<Bytes> packets(const Bytes& s)
{
    std::vector<Bytes> out;
    std::size_t i = 0;
    while (i + 4 < s.size()) {
        EXPECT_EQ(std::string(s.begin() + i, s.begin() + i + 3), "QXV") << "at " << i;
        std::size_t len = s[i + 3] & 0x7F, head = 4;
        if (s[i + 3] & 0x80) {
            len |= (s[i + 4] & 0x7Fu) << 7;
            head = 5;
        }
        std::size_t end = i + head + len;
        if (end > s.size()) {
            ADD_FAILURE() << "truncated packet at " << i;
            break;
        }
        out.emplace_back(s.begin() + i, s.begin() + end);
        i = end;
    }
    return out;
}

int type_of(const Bytes& p) { return p.size() == 52 ? p[5] : p[6]; }
int count_of(const Bytes& p)
{
    std::size_t at = p.size() == 52 ? 10 : 11;
    return p[at] << 8 | p[at + 1];
}
bool crc_ok(const Bytes& p)
{
    int at = p.size() == 52 ? 6 : 7;
    int field = p[at] << 8 | p[at + 1];
    return field == zq4m_crc16(p.data() + at + 2, static_cast<int>(p.size()) - at - 2);
}
std::vector<int> types(const std::vector<Bytes>& ps)
{
    std::vector<int> t;
    for (const Bytes& p : ps)
        t.push_back(type_of(p));
    return t;
}

// Sends the error stream to a file while it lives.
struct StderrCapture {
    std::string path;
    int saved;
    StderrCapture() : path(zq4m_test_root() + "/stderr.txt")
    {
        std::fflush(stderr);
        saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    std::string text()
    {
        std::fflush(stderr);
        FILE* f = std::fopen(path.c_str(), "r");
        std::string s;
        char b[512];
        std::size_t n;
        while (f && (n = std::fread(b, 1, sizeof b, f)) > 0)
            s.append(b, n);
        if (f)
            std::fclose(f);
        return s;
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

struct CycleTest : ::testing::Test {
    zq4813_rec* r = reinterpret_cast<zq4813_rec*>(storage);
    std::string ser2, ser4;
    int rd2 = -1, rd4 = -1;

    void SetUp() override
    {
        const std::string& root = zq4m_test_root();
        mkdir((root + "/dev").c_str(), 0755);
        ser2 = zq4m_path("/dev/ser2");
        ser4 = zq4m_path("/dev/ser4");
        zq4m_tlm_close();
        ASSERT_GE(queue(), 0);
        drain_queue();
        zq4m_init(r);
        r->tracker_id = 0x42;
    }
    void TearDown() override
    {
        zq4m_tlm_close();
        if (rd2 >= 0)
            close(rd2);
        if (rd4 >= 0)
            close(rd4);
        unlink(ser2.c_str());
        unlink(ser4.c_str());
    }
    // A line: a FIFO at the mapped device path with its read end open.
    static int line(const std::string& path)
    {
        unlink(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0666), 0) << path << ": " << std::strerror(errno);
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        return fd;
    }
    void both_lines()
    {
        rd2 = line(ser2);
        rd4 = line(ser4);
    }
};

TEST_F(CycleTest, InhibitBitsSelectThePackets)
{
    struct Case {
        std::uint32_t dibs, sibs;
        std::vector<int> ser2, ser4;   // packet types on each line, in order
    } cases[] = {
        {0xFF, 0xFF, {}, {}},                   // initial values: status packet only
        {0xFF, 0xFD, {16}, {16}},               // acs on: ACS on both lines
        {0xFF, 0xFE, {}, {18}},                 // hrtb on: targets on the second GSE line
        {0xFF, 0xFC, {16}, {16, 18}},
        {0xFD, 0xFF, {16}, {16}},               // input bit 1 clear: ACS whatever sibs holds
        {0xFE, 0xFF, {}, {18}},
        {0x00, 0x00, {16}, {16, 18}},
        {0xFC, 0x03, {16}, {16, 18}},           // only bits 0 and 1 of dibs AND sibs count
        {0x03, 0xFF, {}, {}},
    };
    both_lines();
    int count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "dibs " << c.dibs << " sibs " << c.sibs);
        r->dibs = c.dibs;
        r->sibs = c.sibs;
        EXPECT_EQ(zq4m_do_tlm("tlm_test", r), 0);
        std::vector<Bytes> p2 = packets(drain(rd2));
        std::vector<Bytes> p4 = packets(drain(rd4));
        EXPECT_EQ(types(p2), c.ser2);
        EXPECT_EQ(types(p4), c.ser4);
        auto q = drain_queue();
        ASSERT_EQ(q.size(), 1u) << "the status packet is never inhibited";
        EXPECT_EQ(q[0].second, 14u) << "queued at priority 46 - 32";
        std::vector<Bytes> all = p2;
        all.insert(all.end(), p4.begin(), p4.end());
        all.push_back(q[0].first);
        for (const Bytes& p : all) {
            EXPECT_TRUE(crc_ok(p)) << "type " << type_of(p);
            EXPECT_EQ(count_of(p), count) << "every packet of a cycle carries the same count";
            EXPECT_EQ(p.size(), type_of(p) == 16 ? 52u : type_of(p) == 17 ? 261u : 589u);
        }
        EXPECT_EQ(type_of(q[0].first), 17);
        if (!p2.empty() && !p4.empty()) {
            EXPECT_EQ(p2[0], p4[0]) << "the same ACS packet on both lines";
        }
        ++count;
        EXPECT_EQ(r->tlm_count, count);
    }
}

TEST_F(CycleTest, CounterAdvancesByOneAndRotatesTheSlots)
{
    both_lines();
    r->sibs = 0xFC;
    r->tlm_count = 65534;
    for (int i = 0; i < 10; ++i) {
        zq4m_do_tlm("tlm_test", r);
        EXPECT_EQ(r->tlm_count, 65535 + i);
        auto q = drain_queue();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(count_of(q[0].first), (65534 + i) & 0xFFFF);
        // Slot B of row 0 and 1 holds the version 5.09: rows follow the full counter.
        int k = (65534 + i) % 8;
        if (k == 0 || k == 1) {
            EXPECT_EQ(q[0].first[90], k == 0 ? 5 : 9);
        }
    }
    EXPECT_EQ(packets(drain(rd2)).size(), 10u);
    EXPECT_EQ(packets(drain(rd4)).size(), 20u);
}

TEST_F(CycleTest, MissingAcsLineStillSendsToTheSecondGseLineAndIsNotRetried)
{
    rd4 = line(ser4);
    r->sibs = 0xFC;
    StderrCapture err;
    zq4m_do_tlm("tlm_test", r);
    std::string text = err.text();
    EXPECT_NE(text.find("tlm_test: can't open com2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tlm_test: "), text.rfind("tlm_test: ")) << "followed by the system error: " << text;
    EXPECT_EQ(text.find("com4"), std::string::npos) << text;
    EXPECT_EQ(types(packets(drain(rd4))), (std::vector<int>{16, 18}));

    // The line appears later: this process does not open it again.
    rd2 = line(ser2);
    zq4m_do_tlm("tlm_test", r);
    EXPECT_TRUE(drain(rd2).empty());
    EXPECT_EQ(types(packets(drain(rd4))), (std::vector<int>{16, 18}));
    EXPECT_EQ(err.text(), text) << "the failed open is reported once";
    EXPECT_EQ(r->tlm_count, 2);
    EXPECT_EQ(drain_queue().size(), 2u);
}

TEST_F(CycleTest, NoLinesAtAllStillQueuesAndCounts)
{
    r->sibs = 0xFC;
    StderrCapture err;
    for (int i = 0; i < 3; ++i)
        zq4m_do_tlm("watchdog", r);
    std::string text = err.text();
    EXPECT_NE(text.find("watchdog: can't open com2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("watchdog: can't open com4\n"), std::string::npos) << text;
    EXPECT_EQ(r->tlm_count, 3);
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(count_of(q[static_cast<std::size_t>(i)].first), i);
}

// The ports are written without blocking: a line whose far end has stopped reading loses
// packets instead of holding up the cycle.
TEST_F(CycleTest, FullLineLosesPacketsWithoutBlocking)
{
    both_lines();
    r->sibs = 0xFC;
    for (int i = 0; i < 400; ++i)   // about 260 kB for ser4, far beyond a pipe's buffer
        zq4m_do_tlm("tlm_test", r);
    EXPECT_EQ(r->tlm_count, 400);
    EXPECT_EQ(drain_queue().size(), 400u);
    Bytes s2 = drain(rd2);
    EXPECT_EQ(s2.size(), 400u * 52) << "the ACS line kept up";
}

}  // namespace

namespace {

// A pseudo-terminal line whose far end stops reading: frames are cut by the line, never on it.
TEST_F(CycleTest, FullTerminalLineNeverCarriesACutFrameAndCountsTheDrops)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    {
        // Raw, so the line passes the bytes as they are.
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        close(fd);
    }
    unlink(ser4.c_str());
    ASSERT_EQ(symlink(slave.c_str(), ser4.c_str()), 0);
    rd2 = line(ser2);
    r->sibs = 0xFC;
    StderrCapture err;
    Bytes got;
    // The far end reads nothing for 300 cycles (far beyond the terminal's buffer), then reads
    // again; every frame that reaches it is whole.
    for (int i = 0; i < 400; ++i) {
        zq4m_do_tlm("tlm_test", r);
        if (i >= 300) {
            int fl = fcntl(master, F_GETFL);
            fcntl(master, F_SETFL, fl | O_NONBLOCK);
            Bytes b = drain(master);
            got.insert(got.end(), b.begin(), b.end());
        }
    }
    zq4m_tlm_losses lost = zq4m_tlm_lost();
    EXPECT_GT(lost.com4, 0);
    EXPECT_EQ(lost.com2, 0);
    EXPECT_EQ(lost.queue, 0);
    EXPECT_EQ(packets(drain(rd2)).size(), 400u) << "the ACS line is not held up by the full one";
    std::vector<Bytes> ps = packets(got);
    int acs = 0, hrtb = 0;
    for (const Bytes& p : ps) {
        EXPECT_TRUE(crc_ok(p));
        acs += type_of(p) == 16;
        hrtb += type_of(p) == 18;
    }
    // Every packet the cycle did not drop arrived whole: 2 per cycle in all.
    EXPECT_EQ(static_cast<long>(ps.size()) + lost.com4, 800);
    std::string text = err.text();
    auto at = text.find("tlm_test: GSE line com4 full, ");
    EXPECT_NE(at, std::string::npos) << text;
    // Said at most once a second, not once per packet.
    std::size_t said = 0;
    for (auto p = text.find("com4 full"); p != std::string::npos; p = text.find("com4 full", p + 1))
        ++said;
    EXPECT_LE(said, 3u) << text;
    unlink(ser4.c_str());
    close(master);
}

// With the queue full the status packet is dropped and counted, and the cycle goes on.
TEST_F(CycleTest, FullQueueDropsTheStatusPacketWithoutWaiting)
{
    both_lines();
    r->sibs = 0xFC;
    char filler[16] = {};
    while (plat::mq_send(queue(), filler, sizeof filler, 0) == 0) {
    }
    StderrCapture err;
    for (int i = 0; i < 20; ++i)
        zq4m_do_tlm("watchdog", r);
    EXPECT_EQ(r->tlm_count, 20);
    EXPECT_EQ(zq4m_tlm_lost().queue, 20);
    EXPECT_EQ(packets(drain(rd2)).size(), 20u);
    std::string text = err.text();
    EXPECT_NE(text.find("watchdog: can't queue gsebuf, 1 packets dropped (1 in all)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("(2 in all)"), std::string::npos) << "said once a second: " << text;
    drain_queue();
    zq4m_do_tlm("watchdog", r);
    EXPECT_EQ(drain_queue().size(), 1u) << "queued again once there is room";
}

}  // namespace
