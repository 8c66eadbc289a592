/*
 * Gives each test process a private run root under the temporary directory, exported through
 * ZQ4M_ROOT_ENV and removed at exit, plus a polling wait and a whole-file reader. The root is made
 * on the first call and cached, and only the process that made it removes it.
 */
#include "plat/testutil.h"

#include "plat/paths.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {
std::string g_root;
pid_t g_owner = 0;

void remove_root()
{
    // Only the process that made the root removes it (children forked by tests exit too),
    // with every shared-memory object named under it (the record, the board, the queue).
    if (!g_root.empty() && getpid() == g_owner) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
        std::string probe = zq4m_name("/x");
        // The name from its first dot on is treated as the part every shared-memory name under
        // this root carries, so any /dev/shm entry holding it is removed.
        std::string suffix = probe.substr(probe.find('.'));
        for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            std::string n = e.path().filename().string();
            if (n.find(suffix) != std::string::npos)
                std::filesystem::remove(e.path(), ec);
        }
    }
}
}  // namespace

const std::string& zq4m_test_root()
{
    if (g_root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zq4m-test.XXXXXX";
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("zq4m_test_root: can't make " + templ);
        g_root = templ;
        g_owner = getpid();
        setenv(ZQ4M_ROOT_ENV, g_root.c_str(), 1);
        // Registered once with the root, so the cleanup runs a single time per process.
        std::atexit(remove_root);
    }
    return g_root;
}

bool zq4m_wait_until(const std::function<bool()>& pred, double seconds, double poll)
{
    using clk = std::chrono::steady_clock;
    auto end = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
    auto step = std::chrono::duration<double>(poll);
    while (clk::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(step);
    }
    // A last try at the deadline counts a condition met during the final sleep; with seconds 0 the
    // loop is skipped and pred runs once.
    return pred();
}

std::string zq4m_read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
