// The harness of the command-language fuzz targets (fuzz_cmd, fuzz_settings): every command
// acts on a record in a test root, the board model and a stand-in manager, with the output
// queue drained as the serial output server would. Lines that would stop or stall the harness
// are found by scanning them first: camera power and "init" (a second's wait each), "gain
// sleep" (repetitions and pauses without limit for every later gain command), "gain set"
// (hundreds of paced pulses), and lines of more than three commands (so that no line of slow
// commands outlasts the fuzzer's time limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "cmd/cmd.h"
#include "cmd/parse.hpp"
#include "cmd/test_manager.h"
#include "hw/hw.h"
#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "emu/board.h"
#include "plat/mqueue.h"
#include "plat/neutrino.h"
#include "plat/paths.h"
#include "plat/testutil.h"

extern "C" void __sanitizer_set_report_fd(void* fd);

namespace fuzz_harness {

inline cmd_test_manager* manager;
inline int devnull = -1;
inline int real_stderr = -1;
inline std::string home;

inline void setup()
{
    zq4m_test_root();
    home = zq4m_path("/home/zq4m");
    if (std::system(("mkdir -p " + home).c_str()) != 0)
        std::abort();
    board_detach();
    if (!board_create() || ThreadCtl(_NTO_TCTL_IO, nullptr) != 0)
        std::abort();
    zq4m_cmd_rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    zq4m_cmd_ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    zq4m_cmd_gram = zq4m_ram_attach(ZQ4M_GRAM_PHYS, ZQ4M_GRAM_WINDOW);
    zq4813 = new zq4813_rec;
    zq4m_init(zq4813);
    manager = new cmd_test_manager;
    if (manager->start() != 0)
        std::abort();
    // The output queue, drained as the serial output server would.
    plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
    int q = plat::mq_open(ZQ4M_MQ_NAME, O_RDWR | O_CREAT, ZQ4M_MQ_MODE, &a);
    if (q < 0)
        std::abort();
    std::thread([q] {
        static char b[ZQ4M_MQ_MSGSIZE];
        unsigned prio;
        for (;;)
            plat::mq_receive(q, b, sizeof b, &prio);
    }).detach();
    zq4m_cmd_kill = [](int, int) { return 0; };
    devnull = open("/dev/null", O_WRONLY);
    real_stderr = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(real_stderr)));
    dup2(devnull, 1);
}

inline void load(const char* text, std::size_t n)
{
    zq4m_cmd_reset();
    std::memcpy(zq4mcmdbuf, text, n);
    zq4mcmdbuf[n] = '\0';
    zq4mindex = 0;
    zq4mcount = static_cast<int>(n);
}

// Removes the grab files "rama save" leaves, so a long run does not fill the disk.
inline void remove_grabs()
{
    DIR* d = opendir(home.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::size_t n = std::strlen(e->d_name);
        if (n > 5 && std::strcmp(e->d_name + n - 5, ".grab") == 0)
            unlink((home + "/" + e->d_name).c_str());
    }
    closedir(d);
}

// Whether the line text (n bytes) would stall the harness; *saves tells whether it saves.
inline bool stalls(const char* text, std::size_t n, bool* saves)
{
    load(text, n);
    int prev = 0, separators = 0;
    for (int i = 0; i < 1100; ++i) {
        int t = yylex();
        if (t == 0)
            break;
        separators += t == ';';
        bool stall = t == CAMERA || t == COHU || t == SLEEP || t == INIT || (prev == GAIN && t == SET);
        prev = t;
        if (stall || separators > 2) {
            zq4m_cmd_reset();
            return true;
        }
        *saves |= t == SAVE;
    }
    zq4m_cmd_reset();
    return false;
}

// The record's clamped fields hold their ranges, the DACs theirs, and the manager has seen only
// the monitor's requests; aborts otherwise.
inline void check()
{
    const zq4813_rec* r = zq4813;
    if (r->track_start < 1 || r->track_start > 32 || r->track_count < 1 || r->track_count > 32 ||
        r->track_target < 0 || r->track_target > 32)
        std::abort();
    if (r->blobsize < 7 || r->blobsize % 7 != 0 || r->tlm_phase < 0 || r->tlm_phase > 2)
        std::abort();
    for (int i = 0; i < 3; ++i)
        if (board_dac(board_io(), i) < -8192 || board_dac(board_io(), i) > 8191)
            std::abort();
    for (const cmd_test_request& q : manager->take())
        if (q.wid != 1 || q.request < 10 || q.request > 18 || q.request == 12)
            std::abort();
}

}  // namespace fuzz_harness
