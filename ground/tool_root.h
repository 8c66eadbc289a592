// A private run root for a ground-side measuring tool that drives the board model in its own
// process: made under $TMPDIR (or /tmp) at start, named by ZQ4M_ROOT for the flight code the
// tool links, and removed with the board's shared memory at the end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "emu/board.h"
#include "plat/paths.h"

struct gnd_tool_root {
    std::string dir;
    explicit gnd_tool_root(const char* tool)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tool + ".XXXXXX";
        if (!mkdtemp(t.data())) {
            std::perror((std::string(tool) + ": can't make a run root " + t).c_str());
            std::exit(1);
        }
        dir = t;
        setenv(ZQ4M_ROOT_ENV, dir.c_str(), 1);
    }
    ~gnd_tool_root()
    {
        board_destroy();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    gnd_tool_root(const gnd_tool_root&) = delete;
    gnd_tool_root& operator=(const gnd_tool_root&) = delete;
};
