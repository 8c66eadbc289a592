// The serial lines and the ground station program end to end, through pseudo-terminals.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ground/gnd.h"
#include "ground/gse_fixture.h"
#include "ground/test_packets.h"
#include "plat/paths.h"
#include "plat/testutil.h"

namespace {

using gse_fixture::finished;
using gse_fixture::read_some;
using gse_fixture::spawn;
using gse_fixture::wait_for;
using tp::Bytes;

// Writes all of b, looping over short writes. A failed ASSERT here returns from this helper only:
// the failure is recorded and the calling test goes on.
void write_all(int fd, const Bytes& b)
{
    std::size_t at = 0;
    while (at < b.size()) {
        ssize_t k = write(fd, b.data() + at, b.size() - at);
        // Interrupted before anything was written: retry the same remaining range.
        if (k < 0 && errno == EINTR)
            continue;
        // Any other error, or a write of zero bytes, stops the loop here.
        ASSERT_GT(k, 0) << std::strerror(errno);
        at += static_cast<std::size_t>(k);
    }
}

// A file that is missing or unreadable gives an empty vector, so callers polling the log just see
// no lines yet.
std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

bool has(const std::string& s, const std::string& part)
{
    return s.find(part) != std::string::npos;
}

}  // namespace

TEST(Serial, ALineCarriesBothWaysThroughTheMappedPath)
{
    zq4m_test_root();
    gnd_serial s;
    ASSERT_EQ(gnd_serial_create(2, &s), 0);
    std::string path = zq4m_path("/dev/ser2");
    EXPECT_EQ(std::string(s.path), path);
    // The tracker's side, opened as the flight code does.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Includes '\n', '\r', 0x00 and 0xFF, so any line-discipline translation or stripping on
    // either side shows up as a mismatch.
    Bytes out = {'Q', 'X', 'V', 2, 0, '\n', 0x00, 0xFF, '\r'};  // raw: no translation on the way
    write_all(fd, out);
    EXPECT_EQ(read_some(s.fd, out.size()), std::string(out.begin(), out.end()));
    const char cmd[] = "status\n";
    // Exactly 7 bytes, without the array's terminating NUL.
    ASSERT_EQ(write(s.fd, cmd, 7), 7);
    EXPECT_EQ(read_some(fd, 7), "status\n");
    close(fd);
    // With the tracker's side closed the line still works for the next opener.
    fd = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    write_all(fd, {'a'});
    EXPECT_EQ(read_some(s.fd, 1), "a");
    close(fd);
    gnd_serial_close(&s);
    struct stat st;
    // lstat rather than stat, so a dangling link still counts as present.
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the link is removed at close";
}

TEST(Serial, AFileAtThePathIsNotReplaced)
{
    std::string root = zq4m_test_root();
    // The result is ignored; the directory may already exist.
    mkdir((root + "/dev").c_str(), 0777);
    std::string path = zq4m_path("/dev/ser1");
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    gnd_serial s;
    // An existing non-link at the path makes create fail with -1 instead of replacing it.
    EXPECT_EQ(gnd_serial_create(1, &s), -1);
    // But it can be attached: the tracker writes the FIFO and the station reads it.
    ASSERT_EQ(gnd_serial_attach(1, &s), 0);
    // A non-blocking write-open of a FIFO fails when no reader has it open, so this succeeds only
    // because attach already opened the read end.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    write_all(fd, {'h', 'i'});
    EXPECT_EQ(read_some(s.fd, 2), "hi");
    close(fd);
    gnd_serial_close(&s);
    unlink(path.c_str());
}

TEST(GroundStation, DecodesEveryLineLogsJsonSendsCommandsAndStopsOnSigterm)
{
    std::string root = zq4m_test_root();
    std::string log = root + "/gse.jsonl";
    std::string out = root + "/gse.out";
    // Standard error is left as the test's own. The two --cmd lines are queued before any tracker
    // side is open.
    pid_t pid = spawn({ZQ4M_GSE_BIN, "--plain", "--no-stdin", "--log", log, "--interval", "0.2", "--idle", "100",
                       "--duration", "120", "--cmd", "status", "--cmd", "@acs noop"},
                      {-1, -1, out, ""});
    ASSERT_GT(pid, 0);

    std::string ser[5];
    for (int l = 1; l <= 4; ++l)
        ser[l] = zq4m_path(("/dev/ser" + std::to_string(l)).c_str());
    ASSERT_TRUE(wait_for([&] {
        struct stat st;
        for (int l = 1; l <= 4; ++l)
            if (lstat(ser[l].c_str(), &st) != 0)
                return false;
        return true;
    })) << "the four lines appear";

    int fd[5];
    for (int l = 1; l <= 4; ++l) {
        fd[l] = open(ser[l].c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd[l], 0) << ser[l];
    }
    // The commands wait on the lines for the monitor.
    EXPECT_EQ(read_some(fd[3], 7), "status\n");
    EXPECT_EQ(read_some(fd[2], 5), "noop\n");

    // Record 13 is the one the gml2 check below expects back as tlm_count 13.
    auto r = tp::record(13);
    Bytes acs = tp::acs(*r), gml2 = tp::gml2(*r), hrtb = tp::hrtb(*r);
    Bytes bad = hrtb;
    // Flipping one bit inside the copied hrtb packet makes its CRC disagree, which is checked
    // below as crc_ok false.
    bad[400] ^= 0x10;
    write_all(fd[2], acs);
    write_all(fd[4], tp::cat_bytes({acs, hrtb}));
    write_all(fd[3], tp::cat_bytes({gml2, {'s', 't', 'a', 't', 'u', 's'}, tp::text("hello\n"), bad,
                                    {0x01, 0x02}, tp::head_bytes(gml2, 40)}));
    write_all(fd[1], tp::cat_bytes({tp::image_line(0, 1), tp::image_line(1, 1), tp::image_end()}));

    // True once every wanted fragment appears in some log line. A single log line may satisfy
    // several fragments.
    auto count = [&](const std::vector<std::string>& want) {
        std::vector<std::string> ls = lines_of(log);
        std::size_t n = 0;
        for (const auto& w : want)
            for (const auto& l : ls)
                if (has(l, w)) {
                    ++n;
                    break;
                }
        return n == want.size();
    };
    std::vector<std::string> want = {
        "\"line\":2,\"type\":\"acs\",\"offset\":0,\"length\":52",
        "\"line\":4,\"type\":\"acs\",\"offset\":0",
        "\"line\":4,\"type\":\"hrtb\",\"offset\":52,\"length\":589",
        "\"line\":3,\"type\":\"gml2\",\"offset\":0,\"length\":261",
        "\"line\":3,\"type\":\"unframed\"",
        "\"line\":3,\"type\":\"text\"",
        "\"line\":3,\"type\":\"hrtb\"",
        "\"line\":3,\"type\":\"malformed\"",
        "\"line\":3,\"type\":\"gml2\",\"offset\":869,\"length\":40",
        "\"line\":1,\"type\":\"image_line\"",
        "\"line\":1,\"type\":\"image_end\"",
    };
    // Polls the log because the station writes it while running.
    EXPECT_TRUE(wait_for([&] { return count(want); })) << "log lines";

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(finished(pid, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int l = 1; l <= 4; ++l)
        close(fd[l]);

    // Read after exit, so the log is complete. Every line must parse as JSON.
    std::vector<std::string> ls = lines_of(log);
    int ok = 0, bad_lines = 0;
    for (const auto& l : ls) {
        EXPECT_TRUE(tp::json_ok(l)) << l;
        if (has(l, "\"ok\":true"))
            ++ok;
        else
            ++bad_lines;
        if (has(l, "\"type\":\"hrtb\"") && has(l, "\"line\":3")) {
            EXPECT_TRUE(has(l, "\"crc_ok\":false")) << l;
            EXPECT_TRUE(has(l, "\"error\":\"crc mismatch: sent 0x")) << l;
        }
        if (has(l, "\"line\":3,\"type\":\"gml2\",\"offset\":0,")) {
            EXPECT_TRUE(has(l, "\"crc_ok\":true")) << l;
            EXPECT_TRUE(has(l, "\"tlm_count\":13")) << l;
            EXPECT_TRUE(has(l, "\"trk_target2\":{\"index\":21")) << l;
        }
        if (has(l, "\"offset\":869")) {
            EXPECT_TRUE(has(l, "truncated: the stream stopped after 40 of 261 bytes")) << l;
        }
    }
    // Twelve lines in all: the two image lines share one wanted fragment, and the unframed
    // "status" counts as ok.
    EXPECT_EQ(ok, 9);
    EXPECT_EQ(bad_lines, 3);  // the corrupt target packet, two stray bytes, the cut-short packet

    // The summary lines and the per-packet reports went to standard output and error.
    std::string text = zq4m_read_file(out);
    EXPECT_TRUE(has(text, "gse t=")) << text;
    EXPECT_TRUE(has(text, "tlm=13 seq=3 lis=2 lock=1")) << text;
    EXPECT_TRUE(has(text, "ser3> hello")) << text;
    struct stat st;
    // Each link must be gone once the station has exited.
    for (int l = 1; l <= 4; ++l)
        EXPECT_NE(lstat(ser[l].c_str(), &st), 0) << "link removed: " << ser[l];
}

// Exit statuses per case: 0 when the duration runs out, 1 when a line to attach to does not exist,
// 2 for an unknown option.
TEST(GroundStation, RunsForAGivenDurationAndReportsWhatCannotStart)
{
    std::string root = zq4m_test_root();
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--quiet", "--no-stdin", "--duration", "0.3", "--lines", "2"}, 0},
        {{"--attach", "--quiet", "--no-stdin", "--duration", "5", "--lines", "4"}, 1},  // no such line
        {{"--bogus"}, 2},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {ZQ4M_GSE_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Standard error is discarded; standard output stays the test's own.
        pid_t pid = spawn(args, {-1, -1, "", "/dev/null"});
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_TRUE(finished(pid, &status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[0];
    }
}

TEST(GroundStation, TypedLinesAreCommandsOnTheirLines)
{
    zq4m_test_root();
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = spawn({ZQ4M_GSE_BIN, "--plain", "--lines", "2,3", "--duration", "120"},
                      {in[0], in[1], "/dev/null", "/dev/null"});
    ASSERT_GT(pid, 0);
    // The test keeps only the write end.
    close(in[0]);
    std::string ser2 = zq4m_path("/dev/ser2"), ser3 = zq4m_path("/dev/ser3");
    struct stat st;
    ASSERT_TRUE(wait_for([&] { return lstat(ser2.c_str(), &st) == 0 && lstat(ser3.c_str(), &st) == 0; }));
    int acs = open(ser2.c_str(), O_RDWR | O_NOCTTY), gse = open(ser3.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(acs, 0);
    ASSERT_GE(gse, 0);
    // A line that cannot go in the plain framing is refused; the others go out in order.
    const char typed[] = "status\n@acs acs on\nbad\x01line\n@gse tlm\r\n";
    ASSERT_EQ(write(in[1], typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    // 11 bytes: "status\n" (7) and "tlm\n" (4), in the order they were typed.
    EXPECT_EQ(read_some(gse, 11), "status\ntlm\n");
    EXPECT_EQ(read_some(acs, 7), "acs on\n");
    close(in[1]);  // the end of typed input does not end the station
    EXPECT_EQ(read_some(gse, 1, 0.3), "");
    // 0 from waitpid with WNOHANG means the station is still running after its input ended.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    // SIGINT, like SIGTERM in the test above, must end the station with status 0.
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_TRUE(finished(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(acs);
    close(gse);
}
