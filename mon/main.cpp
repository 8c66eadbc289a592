// zq4m_mon: the tracker's Tcl console. Worker 1 of the frame manager, priority 41; the
// launcher starts it as entry 1. It reads commands from standard input until its end.
#include <cstdio>

#include "cmd/cmd.h"
#include "lib/runtime.h"
#include "mon/console.h"

int main(int argc, char** argv)
{
    zq4m_monitor_start("zq4m_mon", argc, argv);

    Tcl_FindExecutable(argv[0]);
    zq4m::fprintf(stdout, "Tcl_Main...\n");
    Tcl_Main(argc, argv, Tcl_AppInit);
    return 0;
}
