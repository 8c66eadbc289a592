// The hand-over of command lines to the parser: what runs, what is echoed on the output
// queue, what is counted, and what is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/cmd_test_fixture.h"
#include "lib/mqueue.h"
#include "mon2/mon2.h"
#include "plat/mqueue.h"
#include "plat/paths.h"

namespace {

// The serial output server's end of the queue: made once per process (the client keeps its
// descriptor for the program's life), drained by each test.
int queue()
{
    static int q = -1;
    static std::string name;
    if (q < 0) {
        name = std::string(ZQ4M_MQ_NAME);
        plat::mq_unlink(name.c_str());
        plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
        q = plat::mq_open(name.c_str(), O_RDWR | O_NONBLOCK | O_CREAT, ZQ4M_MQ_MODE, &a);
        std::atexit([] { plat::mq_unlink(name.c_str()); });
    }
    return q;
}

std::vector<std::string> echoes()
{
    std::vector<std::string> out;
    char buf[ZQ4M_MQ_MSGSIZE];
    unsigned prio = 0;
    ssize_t n;
    while ((n = plat::mq_receive(queue(), buf, sizeof buf, &prio)) >= 0) {
        EXPECT_EQ(prio, zq4m_mq_priority(ZQ4M_MQ_PRIO_ECHO));
        out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
}

class HandOver : public CmdTest {
protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        ASSERT_GE(queue(), 0);
        echoes();
    }
    // Hands text over as the monitor does; returns standard output.
    std::string hand(const std::string& text)
    {
        std::string out;
        err = capture_fd(2, [&] { out = capture_fd(1, [&] { EXPECT_EQ(doCommand(text.c_str()), 0); }); });
        return out;
    }
    int counted() const { return rec->command_count; }
};

}  // namespace

TEST_F(HandOver, ALineIsReportedEchoedCountedAndRun)
{
    struct Case {
        std::string text;
        std::string out;   // standard output
        std::string echo;  // what went on the queue ("" nothing)
        int counted;
    } cases[] = {
        {"noop", "doCommand: zq4mcmdbuf: noop\nnoop\n", "noop", 1},
        // A csbf text keeps its line ends: the echo carries them, the parser sees the first line.
        {"noop\r\nstatus", "doCommand: zq4mcmdbuf: noop\r\nstatus\nnoop\n", "noop\r\nstatus", 1},
        {"noop\nstatus\rx", "doCommand: zq4mcmdbuf: noop\nstatus\rx\nnoop\n", "noop\nstatus\rx", 1},
        {"noop; noop", "doCommand: zq4mcmdbuf: noop; noop\nnoop\nnoop\n", "noop; noop", 1},
        // Under two characters: ignored before anything happens.
        {"x", "", "", 0},
        {"\n", "", "", 0},
        {"", "", "", 0},
    };
    for (const auto& c : cases) {
        int before = counted(), wbefore = rec->workers[ZQ4M_WID_MON].wcount;
        EXPECT_EQ(hand(c.text), c.out) << c.text;
        std::vector<std::string> e = echoes();
        if (c.echo.empty()) {
            EXPECT_TRUE(e.empty()) << c.text;
        } else {
            EXPECT_EQ(e, std::vector<std::string>{c.echo}) << c.text;
        }
        EXPECT_EQ(counted() - before, c.counted) << c.text;
        EXPECT_EQ(rec->workers[ZQ4M_WID_MON].wcount - wbefore, c.counted) << c.text;
    }
}

TEST_F(HandOver, AnErrorLeavesNothingForTheNextLine)
{
    // The line breaks off at the error after its first command ran; the scanner is reset, so
    // the next line parses from its own start.
    EXPECT_EQ(hand("noop; bogus status"), "doCommand: zq4mcmdbuf: noop; bogus status\nnoop\n");
    EXPECT_NE(err.find("parse error at '"), std::string::npos) << err;
    EXPECT_EQ(hand("noop"), "doCommand: zq4mcmdbuf: noop\nnoop\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(hand("noop;"), "doCommand: zq4mcmdbuf: noop;\nnoop\n");
    EXPECT_NE(err.find("parse error"), std::string::npos) << err;
    EXPECT_EQ(counted(), 3);
}

TEST_F(HandOver, ALineLongerThanTheParsersBufferIsRefusedWhole)
{
    std::string longer = "noop " + std::string(1100, ' ') + "; status";
    EXPECT_EQ(hand(longer), "");
    EXPECT_NE(err.find("doCommand: command of 1113 characters is too long (at most 1023), not run"),
              std::string::npos)
        << err;
    EXPECT_TRUE(echoes().empty());
    EXPECT_EQ(counted(), 0);
    // 1023 characters fit (the report of the line is cut by the program's own output).
    std::string fits = "noop" + std::string(1019, ' ');
    std::string out = hand(fits);
    EXPECT_EQ(out.substr(out.size() - 5), "noop\n");
    EXPECT_EQ(counted(), 1);
    EXPECT_EQ(echoes(), std::vector<std::string>{fits});
}

TEST_F(HandOver, FramesFromBothLinesRunOnceEach)
{
    // As the monitor's loop: bytes of the two lines interleaved, a completed command handed
    // over at once.
    std::vector<int> gse = {0xFA, 0xF3, 0x37, 0xC8, 0x0A, 0xF5, 0x04, 0xFB, 'n', 'o', 'o', 'p', 0xBC};
    std::vector<int> acs = {0x10, 0x00, 0x0C, 0x04, 'n', 'o', 'o', 'p', 0x03, 'n', 'o', 'o', 'p', '\r'};
    mon2_reset_lines();
    std::string out;
    err = capture_fd(2, [&] {
        out = capture_fd(1, [&] {
            for (std::size_t i = 0; i < std::max(gse.size(), acs.size()); ++i) {
                for (int line = 0; line < MON2_NLINES; ++line) {
                    const auto& v = line == MON2_GSE ? gse : acs;
                    if (i >= v.size())
                        continue;
                    process_byte(line, v[i]);
                    if (mon2_lines[line].cmdstate == MON2_DONE) {
                        doCommand(mon2_lines[line].cmdbuf);
                        mon2_lines[line].cmdstate = MON2_IDLE;
                    }
                }
            }
        });
    });
    EXPECT_EQ(counted(), 3);
    std::size_t n = 0, at = 0;
    while ((at = out.find("doCommand: zq4mcmdbuf: noop\nnoop\n", at)) != std::string::npos) {
        ++n;
        ++at;
    }
    EXPECT_EQ(n, 3u) << out;
    EXPECT_EQ(echoes().size(), 3u);
}
