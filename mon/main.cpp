// zq4m_mon: the tracker's Tcl console. Worker 1 of the frame manager, priority 41; the
// launcher starts it as entry 1. It reads commands from standard input until its end.
#include <cstdio>

#include "cmd/cmd.h"
#include "hw/hw.h"
#include "lib/runtime.h"
#include "lib/workers.h"
#include "mon/console.h"

namespace {
const char* const NAME = "zq4m_mon";
constexpr int PRIORITY = zq4m_worker(ZQ4M_WID_MON).priority;  // worker 1, both monitors
}  // namespace

int main(int argc, char** argv)
{
    zq4m_args a = zq4m_parse_args(NAME, argc, argv, ZQ4M_KW_DEBUG);
    if (a.help) {
        zq4m::fprintf(stderr, "\t-verbose\n");
        return 0;
    }
    if (zq4m_startup(NAME, a.verbose, PRIORITY) & ZQ4M_START_LINK)
        return 1;
    if (!(zq4m_cmd_rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW)))
        zq4m::fprintf(stderr, "%s: can't attach RAMA\n", NAME);
    if (!(zq4m_cmd_ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW)))
        zq4m::fprintf(stderr, "%s: can't attach RAMB\n", NAME);
    if (!(zq4m_cmd_gram = zq4m_ram_attach(ZQ4M_GRAM_PHYS, ZQ4M_GRAM_WINDOW)))
        zq4m::fprintf(stderr, "%s: can't attach GRAM\n", NAME);

    Tcl_FindExecutable(argv[0]);
    zq4m::fprintf(stdout, "Tcl_Main...\n");
    Tcl_Main(argc, argv, Tcl_AppInit);
    return 0;
}
