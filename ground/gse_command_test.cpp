// The ground station's commanding end to end: typed and sent command lines go out on their
// lines in their framings, and the monitor's output on "/dev/ser1" comes back.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/paths.h"
#include "plat/testutil.h"

extern char** environ;

namespace {

using clk = std::chrono::steady_clock;

template <typename F>
bool wait_until(F cond, double seconds = 30)
{
    auto end = clk::now() + std::chrono::duration<double>(seconds);
    while (clk::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// Reads fd until want bytes came or the deadline passed.
std::string read_bytes(int fd, std::size_t want, double seconds = 30)
{
    std::string got;
    auto end = clk::now() + std::chrono::duration<double>(seconds);
    while (got.size() < want && clk::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char b[2048];
            ssize_t k = read(fd, b, sizeof b);
            if (k > 0)
                got.append(b, static_cast<std::size_t>(k));
        }
    }
    return got;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

pid_t spawn(std::vector<std::string> args, int in_fd, const std::string& out, int close_fd = -1)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (close_fd >= 0)
        posix_spawn_file_actions_addclose(&fa, close_fd);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int finish(pid_t pid)
{
    int status = -1;
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    return status;
}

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
                      in[0], out, in[1]);
    close(in[0]);
    std::string ser1 = zq4m_path("/dev/ser1"), ser2 = zq4m_path("/dev/ser2"), ser3 = zq4m_path("/dev/ser3");
    std::string inbox = zq4m_path("/gse.cmd");
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return lstat(ser3.c_str(), &st) == 0 && stat(inbox.c_str(), &st) == 0; }));
    int gse = open(ser3.c_str(), O_RDWR | O_NOCTTY), acs = open(ser2.c_str(), O_RDWR | O_NOCTTY);
    int con = open(ser1.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(gse, 0);
    ASSERT_GE(acs, 0);
    ASSERT_GE(con, 0);

    // --framing csbf applies to the --cmd line.
    std::string csbf_noop = std::string("\x10\x00\x0c\x04noop\x03", 9);
    EXPECT_EQ(hex(read_bytes(gse, csbf_noop.size())), hex(csbf_noop));

    // Typed: a one-off directive, then a standing choice, then a line too long whose tail
    // must not go out as a command of its own.
    std::string typed = "@ldbr @acs noop\n@acs @plain\nstatus\n@bogus x\n" + std::string(1200, 'y') + " tail\nhelp\n";
    ASSERT_EQ(write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string ldbr_noop = std::string("\xfa\xf3\x37\xc8\x0a\xf5\x04\xfbnoop\xbc", 13);
    EXPECT_EQ(hex(read_bytes(acs, ldbr_noop.size() + 12)), hex(ldbr_noop + "status\nhelp\n"));

    // Sent by a script through the station's inbox: one line per argument, and per input line.
    pid_t s1 = spawn({ZQ4M_GSE_BIN, "--send", "@gse @ldbr acs off", "hrtb on"}, -1, root + "/send.out");
    EXPECT_EQ(finish(s1), 0) << file_text(root + "/send.out");
    std::string lines = root + "/script.txt";
    {
        std::ofstream f(lines);
        f << "@gse target ra set 5h 35m 17.3s\n\n@gse @csbf quit\n";
    }
    int sf = open(lines.c_str(), O_RDONLY);
    pid_t s2 = spawn({ZQ4M_GSE_BIN, "--send"}, sf, root + "/send.out");
    close(sf);
    EXPECT_EQ(finish(s2), 0) << file_text(root + "/send.out");
    std::string want3 = std::string("\xfa\xf3\x37\xc8\x0a\xf5\x07\xf8" "acs off", 15);
    unsigned sum = 0;
    for (char c : std::string("acs off"))
        sum += static_cast<unsigned char>(c);
    want3 += static_cast<char>(sum & 0xFF);
    want3 += "target ra set 5h 35m 17.3s\n";
    want3 += std::string("\x10\x00\x0c\x04quit\x03", 9);
    EXPECT_EQ(hex(read_bytes(gse, want3.size())), hex(want3));
    EXPECT_EQ(read_bytes(acs, 8), "hrtb on\n") << "the current line: ACS";

    // The monitor's output on ser1 comes back on the station's output.
    const char reply[] = "noop\nzq4m_mon2: ldbr length 4\n";
    ASSERT_EQ(write(con, reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
    EXPECT_TRUE(wait_until([&] { return file_text(out).find("ser1| noop") != std::string::npos; }))
        << file_text(out);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = finish(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = file_text(out);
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
    pid_t s3 = spawn({ZQ4M_GSE_BIN, "--send", "noop"}, -1, root + "/send3.out");
    int st3 = finish(s3);
    EXPECT_TRUE(WIFEXITED(st3) && WEXITSTATUS(st3) == 1);
    EXPECT_NE(file_text(root + "/send3.out").find("no ground station listening"), std::string::npos);
}
