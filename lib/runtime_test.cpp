/*
 * Tests the shared runtime services: the program's own formatted output (plain, framed and cut),
 * grab-file names, start-up keyword matching, the worker help exit, the shared record's create,
 * link and unlink cycle, and priority changes. The output tests point the global zq4813 at a heap
 * copy of the record, so the "packets" bit can be switched without any shared memory; they read
 * each write back through a pipe.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/runtime.h"
#include "plat/testutil.h"

namespace {
// Captures what the own output writes on a descriptor, write by write.
struct Pipe {
    int fd[2];
    FILE* out;
    Pipe()
    {
        EXPECT_EQ(pipe(fd), 0);
        // A non-blocking read end lets take() stop once the pipe is empty instead of blocking.
        fcntl(fd[0], F_SETFL, O_NONBLOCK);
        out = fdopen(fd[1], "w");
    }
    ~Pipe()
    {
        fclose(out);
        close(fd[0]);
    }
    // No fflush is needed before this: the own output writes straight to the descriptor.
    std::string take()
    {
        std::string s;
        char b[4096];
        ssize_t n;
        while ((n = read(fd[0], b, sizeof b)) > 0)
            s.append(b, static_cast<std::size_t>(n));
        return s;
    }
};

struct RecordOnHeap {
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(ZQ4813_SIZE + 8);
    zq4813_rec* r = reinterpret_cast<zq4813_rec*>(mem.data());
    // The global is cleared again on exit, so later tests see the record as unlinked.
    RecordOnHeap() { zq4813 = r; }
    ~RecordOnHeap() { zq4813 = nullptr; }
};
}  // namespace

TEST(OwnOutput, PlainFramedAndUnlinked)
{
    Pipe p;
    RecordOnHeap rec;
    rec.r->status = 0;
    zq4m::fprintf(p.out, "%s", "abc");
    EXPECT_EQ(p.take(), "abc");

    zq4m_status_set(rec.r, ZQ4M_ST_PACKETS);
    zq4m::fprintf(p.out, "a%cc", 'b');
    // Frame for "abc": "QXV", a one-byte count of 4 (body 3 + 1), a zero byte that the count
    // includes, then the body.
    EXPECT_EQ(p.take(), std::string("QXV\x04\x00" "abc", 8));
    zq4m::fprintf(p.out, "%s", "");
    // An empty text still gives a frame, with a count of 1 and no body.
    EXPECT_EQ(p.take(), std::string("QXV\x01\x00", 5));

    // Cleared by hand while rec is still alive; its destructor clears it again.
    zq4813 = nullptr;  // not linked yet: always plain
    zq4m::fprintf(p.out, "abc");
    EXPECT_EQ(p.take(), "abc");
}

TEST(OwnOutput, OverlongTextStaysOneWholeFrame)
{
    Pipe p;
    RecordOnHeap rec;
    rec.r->status = 0;
    std::string big(3000, 'x');
    zq4m::fprintf(p.out, "%s", big.c_str());
    // Plain output is cut to 1023 characters, the 1024-byte format buffer less its terminator.
    EXPECT_EQ(p.take(), std::string(1023, 'x'));

    zq4m_status_set(rec.r, ZQ4M_ST_PACKETS);
    zq4m::fprintf(p.out, "%s", big.c_str());
    std::string f = p.take();
    ASSERT_EQ(f.size(), 1024u);
    EXPECT_EQ(f.substr(0, 3), "QXV");
    // The count is a two-byte variable-length number: body length + 1.
    int count = (static_cast<unsigned char>(f[3]) & 0x7F) | (static_cast<unsigned char>(f[4]) << 7);
    // 3 + 2 count bytes + 1 zero byte + 1018 body = 1024 bytes; 1019 = 7 * 128 + 123, so f[3]
    // carries 123 in its low seven bits and f[4] carries 7.
    EXPECT_EQ(count, 1019);
    EXPECT_EQ(f[5], 0);
    EXPECT_EQ(f.substr(6), std::string(1018, 'x'));
}

TEST(Runtime, GrabFileName)
{
    // UTC makes the local-time name match timegm; tm_mon 2 is March, so "03".
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm tm{};
    tm.tm_year = 2012 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    char buf[1024];
    zq4m_fname_raw(buf, sizeof buf, "rama", timegm(&tm));
    EXPECT_STREQ(buf, "/home/zq4m/zq4m.20120305.070809.rama.grab");

    // The system's name: the platform's file calls place it under the run root.
    zq4m_test_root();
    zq4m_fname(buf, "acq");
    std::string s = buf;
    // The time is now, so only the fixed prefix and the tag suffix are checked.
    EXPECT_EQ(s.rfind("/home/zq4m/zq4m.", 0), 0u) << s;
    EXPECT_EQ(s.substr(s.size() - 9), ".acq.grab");
}

TEST(Runtime, StartupKeywords)
{
    struct Case {
        std::vector<const char*> args;
        unsigned kw;
        int verbose, debug, help, bad;
    } cases[] = {
        {{"-verbose", "verbose", "-verb"}, 0, 3, 0, 0, 0},
        {{"v", "", "-"}, 0, 3, 0, 0, 0},
        {{"-helpme"}, 0, 0, 0, 0, 1},
        {{"-help"}, 0, 0, 0, 1, 0},
        {{"-he"}, 0, 0, 0, 0, 1},
        {{"-verbosex"}, 0, 0, 0, 0, 1},
        {{"-d", "debug"}, ZQ4M_KW_DEBUG, 0, 2, 0, 0},
        {{"-debug"}, 0, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("prog")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        zq4m_args a = zq4m_parse_args("prog", static_cast<int>(argv.size()), argv.data(), c.kw);
        EXPECT_EQ(a.verbose, c.verbose) << c.args[0];
        EXPECT_EQ(a.debug, c.debug) << c.args[0];
        EXPECT_EQ(a.help, c.help) << c.args[0];
        EXPECT_EQ(a.bad, c.bad) << c.args[0];
    }
}

TEST(Runtime, WorkerHelpPrintsUsageAndEnds)
{
    char prog[] = "zq4m_acq", help[] = "-help";
    char* argv[] = {prog, help, nullptr};
    // Runs in a child process; gtest matches the usage text against its stderr.
    EXPECT_EXIT(zq4m_worker_start("zq4m_acq", 2, argv, 45), testing::ExitedWithCode(0), "\t-verbose\n");
}

TEST(Runtime, SharedRecordCreateLinkAndUnlink)
{
    zq4m_test_root();
    // Passing 1 for both unlink_first and set_size creates a fresh object sized for the record.
    zq4813_rec* a = zq4m_shm_link("test", 0, 1, 1);
    ASSERT_NE(a, nullptr);
    zq4m_init(a);
    a->tracker_id = 77;
    // A second mapping of the same object sees the same record.
    zq4813_rec* b = zq4m_shm_link("test", 0, 0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->tracker_id, 77);
    // Status as zq4m_init leaves it, read through the second mapping.
    EXPECT_EQ(b->status, 0x81600u);
    munmap(a, ZQ4813_SIZE);
    munmap(b, ZQ4813_SIZE);
    EXPECT_EQ(zq4m_shm_unlink("test", 0), 0);
    EXPECT_EQ(zq4m_shm_unlink("test", 0), -1) << "nothing left to unlink";
    // Linking without creating a sized object is refused, not a fault at first touch.
    zq4813_rec* c = zq4m_shm_link("test", 0, 0, 0);
    EXPECT_EQ(c, nullptr);
    zq4m_shm_unlink("test", 0);
}

TEST(Runtime, PriorityReturnsThePreviousOne)
{
    int first = zq4m_priority("test", 45);
    ASSERT_NE(first, -1);
    EXPECT_EQ(zq4m_priority("test", 46), 45);
    // Priority 0 is refused, and 45 stays in place.
    EXPECT_EQ(zq4m_priority("test", 0), -1);
}
