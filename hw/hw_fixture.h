// A fresh board with I/O privilege for each test, and capture of what a call prints.
#pragma once

#include "hw/hw.h"
#include "plat/board.h"
#include "plat/neutrino.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

class HwBoard : public ::testing::Test {
protected:
    zq4m_board* b = nullptr;
    void SetUp() override
    {
        zq4m_test_root();
        board_detach();
        b = board_create();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(ThreadCtl(_NTO_TCTL_IO, nullptr), 0);
        sch3116_runtie_base = 0;
        zq4m_do_gml_reset();
    }
    void TearDown() override
    {
        board_destroy();
        board_detach();
    }
    std::uint32_t writes(int port) const { return b->r.writes[port - 0x100]; }
};

// Runs f with descriptor fd (1 or 2) sent to a file, and returns what was written there.
template <typename F>
std::string capture_fd(int fd, F f)
{
    std::fflush(nullptr);
    std::string path = zq4m_test_root() + "/capture.XXXXXX";
    int tmp = mkstemp(path.data());
    unlink(path.c_str());
    int saved = dup(fd);
    dup2(tmp, fd);
    f();
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(tmp);
    return out;
}
