// A fresh board model for each test, with I/O privilege: the board's own tests and those of
// the flight code that drives it through the platform's port and memory calls.
#pragma once

#include "emu/board.h"
#include "plat/neutrino.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

class BoardTest : public ::testing::Test {
protected:
    zq4m_board* b = nullptr;
    void SetUp() override
    {
        zq4m_test_root();
        board_detach();
        b = board_create();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(ThreadCtl(_NTO_TCTL_IO, nullptr), 0);
    }
    void TearDown() override
    {
        board_destroy();
        board_detach();
    }
};
