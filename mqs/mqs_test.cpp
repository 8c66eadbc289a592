#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/codec.h"
#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "lib/zq4813.h"
#include "plat/mqueue.h"
#include "plat/paths.h"
#include "plat/testutil.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Starts the server with its error stream in the file err (standard output discarded).
pid_t start_server(const std::string& err)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    char arg0[] = "zq4m_mqs";
    char* argv[] = {arg0, nullptr};
    if (posix_spawn(&pid, ZQ4M_MQS_BIN, &fa, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Exit status of the server, or -1 when it did not end by itself within 30 seconds.
int wait_exit(pid_t pid)
{
    auto until = clock_type::now() + std::chrono::seconds(30);
    while (clock_type::now() < until) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Asks the server to end (again every 100 ms, in case a signal met it between messages)
// and returns its exit status.
int stop_server(pid_t pid)
{
    auto until = clock_type::now() + std::chrono::seconds(30);
    while (clock_type::now() < until) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 20; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid)
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Splits a byte stream into serial frames: "QXV", variable-length count, count bytes.
// Returns the frames' bodies after the address byte; a broken stream gives "<broken>".
std::vector<std::string> frames(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, 3, "QXV") != 0)
            return {"<broken>"};
        i += 3;
        std::size_t count = 0;
        for (int shift = 0;; shift += 7) {
            if (i >= s.size())
                return {"<broken>"};
            auto b = static_cast<unsigned char>(s[i++]);
            count |= static_cast<std::size_t>(b & 0x7f) << shift;
            if (!(b & 0x80))
                break;
        }
        if (count < 1 || i + count > s.size())
            return {"<broken>"};
        out.push_back(s.substr(i + 1, count - 1));
        i += count;
    }
    return out;
}

// One GSE frame (address 8) around body.
std::string frame(const std::string& body)
{
    std::uint8_t buf[ZQ4M_MQ_MSGSIZE];
    int n = zq4m_frame(buf, sizeof buf, ZQ4M_ADDR_GSE, reinterpret_cast<const std::uint8_t*>(body.data()),
                       static_cast<int>(body.size()));
    return n < 0 ? std::string() : std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

// Queues one message as a sender does, on a descriptor of its own (the tests remove the
// queue between them, so the client's lifelong descriptor would be left on an old one).
int queue_msg(const std::string& m, int priority)
{
    int q = plat::mq_open(ZQ4M_MQ_NAME, O_WRONLY);
    int rc = q < 0 ? -1 : plat::mq_send(q, m.data(), m.size(), zq4m_mq_priority(priority));
    if (q >= 0)
        plat::mq_close(q);
    return rc;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = zq4m_test_root();
        queue = std::string(ZQ4M_MQ_NAME);
        err = root + "/mqs.err";
        mkdir((root + "/dev").c_str(), 0755);
    }
    void TearDown() override
    {
        plat::mq_unlink(queue.c_str());
        zq4m_shm_unlink("mqs_test", 0);
        unlink(zq4m_path("/dev/ser1").c_str());
        unlink(zq4m_path("/dev/ser3").c_str());
    }
    // The ground side's ends of the two lines: FIFOs at the mapped paths, read without
    // blocking so that the server's opens find a reader.
    void make_lines()
    {
        for (int i = 0; i < 2; ++i) {
            std::string path = zq4m_path(i == 0 ? "/dev/ser1" : "/dev/ser3");
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            line[i] = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(line[i], 0);
        }
    }
    // Reads both lines until ser3 holds want3 bytes and ser1 want1 (by default as many); at
    // every step the copy on ser1 must never be ahead of ser3, which is written first.
    void read_lines(std::size_t want3, std::size_t want1 = SIZE_MAX)
    {
        if (want1 == SIZE_MAX)
            want1 = want3;
        auto until = clock_type::now() + std::chrono::seconds(30);
        char buf[65536];
        while ((got[0].size() < want1 || got[1].size() < want3) && clock_type::now() < until) {
            pollfd p[2] = {{line[0], POLLIN, 0}, {line[1], POLLIN, 0}};
            poll(p, 2, 100);
            for (int i = 0; i < 2; ++i) {  // ser1 first, then ser3
                ssize_t n;
                while ((n = read(line[i], buf, sizeof buf)) > 0)
                    got[i].append(buf, static_cast<std::size_t>(n));
            }
            ASSERT_GE(got[1].size(), got[0].size()) << "ser1 got a message before ser3";
        }
    }
    std::string root, queue, err;
    int line[2] = {-1, -1};  // ser1, ser3
    std::string got[2];
};

TEST_F(Server, WritesEveryMessageToBothLinesInPriorityOrder)
{
    ASSERT_NE(zq4m_shm_link("mqs_test", 0, 0, 1), nullptr);
    zq4813_rec* rec = zq4m_shm_link("mqs_test", 0, 0, 0);
    ASSERT_NE(rec, nullptr);
    rec->mq_depth = -7;
    make_lines();

    // A long run of image lines, an empty message among them, then one status packet, all
    // queued before the server runs.
    plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
    int q = plat::mq_open(queue.c_str(), O_WRONLY | O_CREAT, ZQ4M_MQ_MODE, &a);
    ASSERT_GE(q, 0);
    constexpr int kLines = 300;
    std::vector<std::string> sent;
    for (int i = 0; i < kLines; ++i) {
        std::string body = "image line " + std::to_string(i) + ":" + std::string(760, static_cast<char>('a' + i % 26));
        sent.push_back(frame(body));
        ASSERT_EQ(plat::mq_send(q, sent.back().data(), sent.back().size(), zq4m_mq_priority(ZQ4M_MQ_PRIO_LINE)), 0);
        if (i == 100) {
            ASSERT_EQ(plat::mq_send(q, "", 0, zq4m_mq_priority(ZQ4M_MQ_PRIO_LINE)), 0);
        }
    }
    std::string status = frame("status packet" + std::string(248, 's'));
    ASSERT_EQ(plat::mq_send(q, status.data(), status.size(), zq4m_mq_priority(ZQ4M_MQ_PRIO_STATUS)), 0);
    std::size_t total = status.size();
    for (auto& s : sent)
        total += s.size();

    pid_t pid = start_server(err);
    ASSERT_GT(pid, 0);
    read_lines(total);
    ASSERT_EQ(got[1].size(), total);
    EXPECT_EQ(got[0], got[1]) << "ser1 must carry the same bytes as ser3";
    std::vector<std::string> f = frames(got[1]);
    ASSERT_EQ(f.size(), static_cast<std::size_t>(kLines + 1));
    EXPECT_EQ(f[0].substr(0, 13), "status packet") << "the status packet overtakes the image lines";
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(f[static_cast<std::size_t>(i + 1)].substr(0, 12 + std::to_string(i).size()),
                  "image line " + std::to_string(i) + ":");

    // Drained, the server waits with the depth it saw before its receive: 0.
    auto until = clock_type::now() + std::chrono::seconds(30);
    while (std::atomic_ref<std::int32_t>(rec->mq_depth).load() != 0 && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rec->mq_depth, 0);

    // A message sent while the server waits goes straight out.
    std::string late = frame("late status");
    ASSERT_EQ(queue_msg(late, ZQ4M_MQ_PRIO_STATUS), 0);
    read_lines(total + late.size());
    EXPECT_EQ(got[1].substr(total), late);
    EXPECT_EQ(got[0].substr(total), late);

    EXPECT_EQ(stop_server(pid), 0);
    // The queue outlives the server: a message queued now waits for the next one.
    ASSERT_EQ(queue_msg(late, ZQ4M_MQ_PRIO_STATUS), 0);
    plat::mq_attr now{};
    ASSERT_EQ(plat::mq_getattr(q, &now), 0);
    EXPECT_EQ(now.mq_curmsgs, 1);
    plat::mq_close(q);
    close(line[0]);
    close(line[1]);
}

TEST_F(Server, EndsWithStatusOneWhenItCannotSetUp)
{
    // Without the record.
    pid_t pid = start_server(err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 1);
    EXPECT_NE(zq4m_read_file(err).find("zq4m_mqs: can't open shared memory\n"), std::string::npos)
        << zq4m_read_file(err);

    ASSERT_NE(zq4m_shm_link("mqs_test", 0, 0, 1), nullptr);
    struct {
        const char* fifo;       // the one line that exists, or null
        const char* message;    // what the server says
    } cases[] = {
        {nullptr, "can't open com1: No such file or directory\n"},
        {"/dev/ser1", "can't open com3: No such file or directory\n"},
    };
    for (auto& c : cases) {
        int reader = -1;
        if (c.fifo) {
            std::string path = zq4m_path(c.fifo);
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        }
        pid = start_server(err);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_exit(pid), 1) << c.message;
        EXPECT_EQ(zq4m_read_file(err), c.message);
        if (reader >= 0)
            close(reader);
    }
    // The queue it made on the way stays, with the size the senders rely on.
    int q = plat::mq_open(queue.c_str(), O_RDONLY);
    ASSERT_GE(q, 0);
    plat::mq_attr a{};
    ASSERT_EQ(plat::mq_getattr(q, &a), 0);
    EXPECT_EQ(a.mq_maxmsg, ZQ4M_MQ_MAXMSG);
    EXPECT_EQ(a.mq_msgsize, ZQ4M_MQ_MSGSIZE);
    plat::mq_close(q);
}

// Whether the process is blocked in a write.
bool writing(pid_t pid)
{
    std::string s = zq4m_read_file("/proc/" + std::to_string(pid) + "/syscall");
    return s.rfind(std::to_string(SYS_write) + " ", 0) == 0;
}

// With the line ser3 not taking data, the server waits in its write there and the copy for
// ser1 waits too: ser1 gets a message only after ser3 has it.
TEST_F(Server, TheCopyOnSer1WaitsForSer3)
{
    ASSERT_NE(zq4m_shm_link("mqs_test", 0, 0, 1), nullptr);
    make_lines();
    plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
    int q = plat::mq_open(queue.c_str(), O_WRONLY | O_CREAT, ZQ4M_MQ_MODE, &a);
    ASSERT_GE(q, 0);
    plat::mq_close(q);
    pid_t pid = start_server(err);
    ASSERT_GT(pid, 0);

    // Fill the ser3 line's buffer to the brim.
    int fill = open(zq4m_path("/dev/ser3").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fill, 0);
    std::string filler(4096, 'f');
    std::size_t filled = 0;
    for (;;) {
        ssize_t n = write(fill, filler.data(), filler.size());
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    close(fill);

    std::string m = frame("status while ser3 is stuck");
    ASSERT_EQ(queue_msg(m, ZQ4M_MQ_PRIO_STATUS), 0);
    auto until = clock_type::now() + std::chrono::seconds(30);
    while (!writing(pid) && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(writing(pid)) << "the server should wait in its write to ser3";
    char c;
    EXPECT_EQ(read(line[0], &c, 1), -1) << "ser1 got the message before ser3";

    read_lines(filled + m.size(), m.size());
    EXPECT_EQ(got[1].substr(filled), m);
    EXPECT_EQ(got[0], m);
    EXPECT_EQ(stop_server(pid), 0);
    close(line[0]);
    close(line[1]);
}

}  // namespace
