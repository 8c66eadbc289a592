// Processes, serial lines and priorities: spawnl and waitpid, a pseudo-terminal line reached
// through the mapped "/dev/serN", the stty words, and setprio in both of its forms.
#include "plat/neutrino.h"
#include "plat/paths.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Writes an executable shell script at the mapped form of the system path.
void script(const char* sys_path, const std::string& body)
{
    std::string p = zq4m_path(sys_path);
    std::string dir = p.substr(0, p.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
}

// Reads exactly n bytes from fd, waiting up to 30 s.
std::string read_n(int fd, std::size_t n)
{
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        char buf[256];
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (k <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
}

class Proc : public ::testing::Test {
protected:
    void SetUp() override { zq4m_test_root(); }
};

TEST_F(Proc, SpawnStartsTheProgramByItsSystemPath)
{
    std::string out = zq4m_path("/home/zq4m/args.txt");
    script("/home/zq4m/t.exe", "echo \"$1|$2|$#\" > '" + out + "'\nexit 7");
    pid_t pid = spawnl(P_NOWAIT, "/home/zq4m/t.exe", "/home/zq4m/t.exe", "a b", "c", nullptr);
    ASSERT_GT(pid, 0) << std::strerror(errno);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 7);
    EXPECT_EQ(zq4m_read_file(out), "a b|c|2\n");

    // P_WAIT returns the wait status.
    int ws = spawnl(P_WAIT, "/home/zq4m/t.exe", "t", nullptr);
    EXPECT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 7);

    // The child gets an empty signal mask and sees a killing signal as the launcher reports it.
    script("/home/zq4m/sleep.exe", "exec sleep 30");
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid = spawnl(P_NOWAIT, "/home/zq4m/sleep.exe", "/home/zq4m/sleep.exe", nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);

    EXPECT_EQ(spawnl(P_NOWAIT, "/home/zq4m/missing.exe", "/home/zq4m/missing.exe", nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(spawnl(7, "/home/zq4m/t.exe", "t", nullptr), -1);
}

TEST_F(Proc, SerialLineThroughTheMappedPath)
{
    zq4m_serial line;
    ASSERT_EQ(zq4m_serial_create(1, &line), 0) << std::strerror(errno);
    EXPECT_EQ(std::string(line.link), zq4m_path("/dev/ser1"));

    int fd = open(zq4m_path("/dev/ser1").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Raw both ways: carriage returns, line feeds, control characters and high bytes pass as they are.
    const std::string out("QXV\x04\x00\r\n\x03\x1a\xff", 10);
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(read_n(line.master, out.size()), out);
    const std::string in("csbf\r\x03\x7f\n", 8);
    ASSERT_EQ(write(line.master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    EXPECT_EQ(read_n(fd, in.size()), in);

    // The launcher's words.
    termios t;
    ASSERT_EQ(zq4m_stty("/dev/ser1", "+edit"), 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    ASSERT_EQ(zq4m_stty("/dev/ser1", "+raw -opost baud=115200"), 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_iflag & ICRNL);
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    for (const char* bad : {"+bogus", "+raw baud=12345", "baud=fast"}) {
        EXPECT_EQ(zq4m_stty("/dev/ser1", bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_FALSE(t.c_lflag & ICANON) << "a refused command changes nothing";
    close(fd);

    // A line nobody created cannot be opened; the caller reports it and goes on.
    EXPECT_EQ(open(zq4m_path("/dev/ser2").c_str(), O_WRONLY | O_NOCTTY), -1);
    EXPECT_EQ(zq4m_stty("/dev/ser2", "+raw"), -1);

    // Made again (a new far end), the link follows; closed, the link goes.
    zq4m_serial again;
    ASSERT_EQ(zq4m_serial_create(1, &again), 0);
    zq4m_serial_close(&line);   // the link is the new line's now: it stays
    fd = open(zq4m_path("/dev/ser1").c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(read_n(again.master, 1), "x");
    close(fd);
    zq4m_serial_close(&again);
    struct stat st;
    EXPECT_NE(lstat(zq4m_path("/dev/ser1").c_str(), &st), 0);
}

// Runs body in a forked child (the priorities must not stay on the test process) and
// expects it to exit with 0.
template <typename F>
void in_child(F body)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(body());
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Proc, SetprioKeepsPrioritiesAsNiceValues)
{
    in_child([] {
        unsetenv(ZQ4M_RT_ENV);
        int base = getpriority(PRIO_PROCESS, 0);
        int prev = getprio(0);
        if (setprio(0, 49) != prev)
            return 1;
        if (sched_getscheduler(0) != SCHED_OTHER)
            return 2;
        if (getpriority(PRIO_PROCESS, 0) != base)
            return 3;
        if (setprio(getpid(), 45) != 49 || getprio(0) != 45)
            return 4;
        if (getpriority(PRIO_PROCESS, 0) != std::min(base + 4, 19))
            return 5;
        if (std::strstr(zq4m_sched_note(), "nice") == nullptr || zq4m_sched_rt() != 0 ||
            zq4m_sched_irq_priority() != 0)
            return 6;
        for (int bad : {0, 64, -1})
            if (setprio(0, bad) != -1 || errno != EINVAL)
                return 7;
        if (setprio(getppid(), 20) != -1 || getprio(0) != 45)
            return 8;
        return 0;
    });
}

TEST_F(Proc, SetprioUsesRealTimeSchedulingOnlyWhenAskedAndAllowed)
{
    std::string out = zq4m_path("/home/zq4m/policy.txt");
    script("/home/zq4m/policy.exe", "cut -d' ' -f41 /proc/$$/stat > '" + out + "'");
    in_child([&] {
        setenv(ZQ4M_RT_ENV, "1", 1);
        if (setprio(0, 45) != 10)
            return 1;
        if (getprio(0) != 45)
            return 2;
        if (!zq4m_sched_rt()) {
            // Refused here: the note says so and the nice form is in use.
            return std::strstr(zq4m_sched_note(), "refused") ? 0 : 3;
        }
        sched_param sp{};
        if (sched_getscheduler(0) != SCHED_FIFO || sched_getparam(0, &sp) != 0 || sp.sched_priority != 45)
            return 4;
        rlimit rl;
        if (getrlimit(RLIMIT_RTTIME, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_max == RLIM_INFINITY)
            return 5;   // a spinning real-time program is stopped
        if (zq4m_sched_irq_priority() != 46)
            return 6;
        // Programs it starts begin under ordinary scheduling.
        int ws = spawnl(P_WAIT, "/home/zq4m/policy.exe", "policy", nullptr);
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0 || zq4m_read_file(out) != "0\n")
            return 7;
        // No longer asked for: back to ordinary scheduling.
        unsetenv(ZQ4M_RT_ENV);
        setprio(0, 45);
        if (sched_getscheduler(0) != SCHED_OTHER || zq4m_sched_rt())
            return 8;
        return 0;
    });
}

TEST_F(Proc, ASpinningRealTimeProgramIsEnded)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(ZQ4M_RT_ENV, "1", 1);
        setenv(ZQ4M_RT_LIMIT_ENV, "200", 1);
        setprio(0, 10);
        if (!zq4m_sched_rt())
            _exit(0);   // real-time scheduling refused here: nothing can spin at it
        std::atomic<unsigned long> spins{0};
        for (;;)
            spins.fetch_add(1, std::memory_order_relaxed);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (WIFEXITED(st)) {
        EXPECT_EQ(WEXITSTATUS(st), 0);
        GTEST_SKIP() << "no real-time scheduling on this machine";
    }
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_TRUE(WTERMSIG(st) == SIGXCPU || WTERMSIG(st) == SIGKILL) << WTERMSIG(st);
}

}  // namespace
