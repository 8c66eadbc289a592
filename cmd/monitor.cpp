// The start-up both monitors share: worker 1's arguments, priority and record link, then the
// memory windows the memory commands read and write.
#include <cstdio>

#include "cmd/cmd.h"
#include "hw/hw.h"
#include "lib/runtime.h"
#include "lib/workers.h"

void zq4m_monitor_start(const char* name, int argc, char** argv)
{
    zq4m_worker_start(name, argc, argv, zq4m_worker(ZQ4M_WID_MON).priority, ZQ4M_KW_DEBUG);
    if (!(zq4m_cmd_rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW)))
        zq4m::fprintf(stderr, "%s: can't attach RAMA\n", name);
    if (!(zq4m_cmd_ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW)))
        zq4m::fprintf(stderr, "%s: can't attach RAMB\n", name);
    if (!(zq4m_cmd_gram = zq4m_ram_attach(ZQ4M_GRAM_PHYS, ZQ4M_GRAM_WINDOW)))
        zq4m::fprintf(stderr, "%s: can't attach GRAM\n", name);
}
