// The ground station's commanding end to end: typed and sent command lines go out on their
// lines in their framings, and the monitor's output on "/dev/ser1" comes back.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ground/gse_fixture.h"
#include "plat/paths.h"
#include "plat/testutil.h"

namespace {

using gse_fixture::finished;
using gse_fixture::read_some;
using gse_fixture::spawn;
using gse_fixture::wait_for;

std::string hex(const std::string& s)
{
    std::string o;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x ", c);
        o += b;
    }
    return o;
}

}  // namespace

TEST(GroundCommands, TypedAndSentLinesGoOutInTheirFramingsAndTheMonitorsOutputComesBack)
{
    std::string root = zq4m_test_root();
    std::string out = root + "/gse.out";
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = spawn({ZQ4M_GSE_BIN, "--plain", "--interval", "0.2", "--idle", "50", "--duration", "120",
                       "--framing", "csbf", "--cmd", "noop"},
                      {in[0], in[1], out, out});
    ASSERT_GT(pid, 0);
    close(in[0]);
    std::string ser1 = zq4m_path("/dev/ser1"), ser2 = zq4m_path("/dev/ser2"), ser3 = zq4m_path("/dev/ser3");
    std::string inbox = zq4m_path("/gse.cmd");
    struct stat st;
    ASSERT_TRUE(wait_for([&] { return lstat(ser3.c_str(), &st) == 0 && stat(inbox.c_str(), &st) == 0; }));
    int gse = open(ser3.c_str(), O_RDWR | O_NOCTTY), acs = open(ser2.c_str(), O_RDWR | O_NOCTTY);
    int con = open(ser1.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(gse, 0);
    ASSERT_GE(acs, 0);
    ASSERT_GE(con, 0);

    // --framing csbf applies to the --cmd line.
    std::string csbf_noop = std::string("\x10\x00\x0c\x04noop\x03", 9);
    EXPECT_EQ(hex(read_some(gse, csbf_noop.size())), hex(csbf_noop));

    // Typed: a one-off directive, then a standing choice, then a line too long whose tail
    // must not go out as a command of its own.
    std::string typed = "@ldbr @acs noop\n@acs @plain\nstatus\n@bogus x\n" + std::string(1200, 'y') + " tail\nhelp\n";
    ASSERT_EQ(write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string ldbr_noop = std::string("\xfa\xf3\x37\xc8\x0a\xf5\x04\xfbnoop\xbc", 13);
    EXPECT_EQ(hex(read_some(acs, ldbr_noop.size() + 12)), hex(ldbr_noop + "status\nhelp\n"));

    // Sent by a script through the station's inbox: one line per argument, and per input line.
    std::string sent = root + "/send.out";
    pid_t s1 = spawn({ZQ4M_GSE_BIN, "--send", "@gse @ldbr acs off", "hrtb on"}, {-1, -1, sent, sent});
    ASSERT_GT(s1, 0);
    int st1 = -1;
    ASSERT_TRUE(finished(s1, &st1));
    EXPECT_EQ(st1, 0) << zq4m_read_file(sent);
    std::string lines = root + "/script.txt";
    {
        std::ofstream f(lines);
        f << "@gse target ra set 5h 35m 17.3s\n\n@gse @csbf quit\n";
    }
    int sf = open(lines.c_str(), O_RDONLY);
    pid_t s2 = spawn({ZQ4M_GSE_BIN, "--send"}, {sf, -1, sent, sent});
    close(sf);
    ASSERT_GT(s2, 0);
    int st2 = -1;
    ASSERT_TRUE(finished(s2, &st2));
    EXPECT_EQ(st2, 0) << zq4m_read_file(sent);
    std::string want3 = std::string("\xfa\xf3\x37\xc8\x0a\xf5\x07\xf8" "acs off", 15);
    unsigned sum = 0;
    for (char c : std::string("acs off"))
        sum += static_cast<unsigned char>(c);
    want3 += static_cast<char>(sum & 0xFF);
    want3 += "target ra set 5h 35m 17.3s\n";
    want3 += std::string("\x10\x00\x0c\x04quit\x03", 9);
    EXPECT_EQ(hex(read_some(gse, want3.size())), hex(want3));
    EXPECT_EQ(read_some(acs, 8), "hrtb on\n") << "the current line: ACS";

    // The monitor's output on ser1 comes back on the station's output.
    const char reply[] = "noop\nzq4m_mon2: ldbr length 4\n";
    ASSERT_EQ(write(con, reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
    EXPECT_TRUE(wait_for([&] { return zq4m_read_file(out).find("ser1| noop") != std::string::npos; }))
        << zq4m_read_file(out);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(finished(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = zq4m_read_file(out);
    EXPECT_NE(text.find("not sent: unknown directive @bogus"), std::string::npos) << text;
    EXPECT_NE(text.find("typed line too long, dropped"), std::string::npos) << text;
    EXPECT_EQ(text.find("tail"), std::string::npos) << "the rest of a dropped line is not a command";
    EXPECT_NE(text.find("commands now go on ser2 in the plain framing"), std::string::npos) << text;
    EXPECT_NE(stat(inbox.c_str(), &st), 0) << "the inbox is removed at the end";
    close(in[1]);
    close(gse);
    close(acs);
    close(con);

    // With no station on the root, --send says so and fails.
    std::string sent3 = root + "/send3.out";
    pid_t s3 = spawn({ZQ4M_GSE_BIN, "--send", "noop"}, {-1, -1, sent3, sent3});
    ASSERT_GT(s3, 0);
    int st3 = -1;
    ASSERT_TRUE(finished(s3, &st3));
    EXPECT_TRUE(WIFEXITED(st3) && WEXITSTATUS(st3) == 1);
    EXPECT_NE(zq4m_read_file(root + "/send3.out").find("no ground station listening"), std::string::npos);
}
