/*
 * Checks how ZQ4M_ROOT changes the names of this machine. When it is unset, names pass unchanged.
 * When it is set, absolute paths move under the root, relative ones stay, and IPC names gain a
 * suffix that differs between roots. A mapping that does not fit the caller's buffer yields
 * nullptr, and a name too long under the root makes every placing call fail with ENAMETOOLONG.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "plat/files.h"
#include "plat/neutrino.h"
#include "plat/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>

namespace {
// Sets ZQ4M_ROOT to v, or removes it for nullptr, and on destruction restores what was there; had
// tells an unset variable from an empty one. Guards nest: g2 below restores /tmp/runA before g
// restores the original.
struct RootGuard {
    std::string old;
    bool had;
    explicit RootGuard(const char* v)
    {
        const char* o = std::getenv(ZQ4M_ROOT_ENV);
        had = o != nullptr;
        if (o)
            old = o;
        if (v)
            setenv(ZQ4M_ROOT_ENV, v, 1);
        else
            unsetenv(ZQ4M_ROOT_ENV);
    }
    ~RootGuard()
    {
        if (had)
            setenv(ZQ4M_ROOT_ENV, old.c_str(), 1);
        else
            unsetenv(ZQ4M_ROOT_ENV);
    }
};
}  // namespace

TEST(Paths, UnsetRootKeepsNamesAsWritten)
{
    RootGuard g(nullptr);
    EXPECT_EQ(zq4m_path("/dev/ser1"), "/dev/ser1");
    EXPECT_EQ(zq4m_path("/home/zq4m/zq4813.tcl"), "/home/zq4m/zq4813.tcl");
    EXPECT_EQ(zq4m_name("/zq4813"), "/zq4813");
}

TEST(Paths, RootMovesFilesAndSuffixesObjects)
{
    RootGuard g("/tmp/runA");
    EXPECT_EQ(zq4m_path("/dev/zq4m"), "/tmp/runA/dev/zq4m");
    EXPECT_EQ(zq4m_path("/home/zq4m/x.grab"), "/tmp/runA/home/zq4m/x.grab");
    EXPECT_EQ(zq4m_path("relative"), "relative");
    std::string a = zq4m_name("/zq4813");
    // rfind at position 0 is a prefix test: the name starts with "/zq4813." and the suffix follows
    // the dot.
    EXPECT_EQ(a.rfind("/zq4813.", 0), 0u);
    EXPECT_EQ(std::strchr(a.c_str() + 1, '/'), nullptr) << "an IPC name has one leading slash only";
    RootGuard g2("/tmp/runB");
    EXPECT_NE(zq4m_name("/zq4813"), a) << "two run roots must never share an object";
}

TEST(Paths, TooSmallBufferFailsInsteadOfTruncating)
{
    RootGuard g("/tmp/some/long/root");
    char buf[16];
    // 19 bytes of root plus 9 of path need 29 bytes with the terminator, more than the 16 here.
    EXPECT_EQ(zq4m_map_path("/dev/ser1", buf, sizeof buf), nullptr);
    EXPECT_EQ(zq4m_map_name("/zq4813", buf, sizeof buf), nullptr);
}

// A system name that does not fit under the run root is refused by every call that places one,
// never opened, spawned or linked under another name.
TEST(Paths, NameThatDoesNotFitUnderTheRootIsRefusedByEveryPlacingCall)
{
    const std::string root = "/tmp/" + std::string(5000, 'r');
    RootGuard g(root.c_str());
    zq4m_serial line{};
    const struct {
        const char* call;
        std::function<bool()> fails;
    } calls[] = {
        {"plat::open", [] { return plat::open("/home/zq4m/x", O_RDONLY) == -1; }},
        {"plat::fopen", [] { return plat::fopen("/home/zq4m/x", "r") == nullptr; }},
        {"plat::unlink", [] { return plat::unlink("/home/zq4m/x") == -1; }},
        {"spawnl", [] { return spawnl(P_NOWAIT, "/home/zq4m/zq4m_trk.exe", "zq4m_trk", nullptr) == -1; }},
        {"name_open", [] { return name_open("/dev/zq4m", 0) == -1; }},
        {"zq4m_stty", [] { return zq4m_stty("/dev/ser1", "+raw") == -1; }},
        {"zq4m_serial_create", [&line] { return zq4m_serial_create(1, &line) == -1; }},
    };
    for (const auto& c : calls) {
        // Cleared first so an errno left by an earlier call cannot pass the check.
        errno = 0;
        EXPECT_TRUE(c.fails()) << c.call;
        EXPECT_EQ(errno, ENAMETOOLONG) << c.call;
    }
}
