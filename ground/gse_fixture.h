// Support for the tests that run the ground station as a program: waiting for a condition with
// a generous deadline, reading what a line delivers, and starting and ending the program.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat/testutil.h"

extern char** environ;

namespace gse_fixture {

using clk = std::chrono::steady_clock;

// Polls cond every 20 ms until it holds or the deadline passes.
inline bool wait_for(const std::function<bool()>& cond, double seconds = 30)
{
    return zq4m_wait_until(cond, seconds, 0.02);
}

// Reads what is available on fd until want bytes came or the deadline passed.
inline std::string read_some(int fd, std::size_t want, double seconds = 30)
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

// Where a started program's standard streams go.
struct spawn_io {
    int in = -1;          // descriptor for standard input; -1: "/dev/null"
    int close = -1;       // a descriptor the program must not keep (the test's end of a pipe)
    std::string out;      // file for standard output, appended to; "": the test's own
    std::string err;      // the same for standard error
};

// Starts args[0] with args; -1 when it could not start.
inline pid_t spawn(std::vector<std::string> args, const spawn_io& io)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (io.in >= 0)
        posix_spawn_file_actions_adddup2(&fa, io.in, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (io.close >= 0)
        posix_spawn_file_actions_addclose(&fa, io.close);
    if (!io.out.empty())
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, io.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!io.err.empty())
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, io.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits until the program ends; false when it is still running at the deadline.
inline bool finished(pid_t pid, int* status, double seconds = 30)
{
    return wait_for([&] { return waitpid(pid, status, WNOHANG) == pid; }, seconds);
}

}  // namespace gse_fixture
