// zq4m_trk: the tracking worker. Each release by the frame manager runs one tracking cycle on
// the bank frozen for it.
#include "lib/runtime.h"
#include "lib/work.h"
#include "trk/trk.h"

namespace {

const char* const progname = "zq4m_trk";
std::uint8_t* rama = nullptr;
std::uint8_t* ramb = nullptr;

void job(const zq4m_work_msg&)
{
    zq4m_trk_cycle(zq4813, rama, ramb);
}

}  // namespace

int main(int argc, char** argv)
{
    zq4m_worker_start(progname, argc, argv, ZQ4M_TRK_PRIORITY);
    rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    if (!rama)
        zq4m::fprintf(stderr, "%s: can't attach RAMA\n", progname);
    ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    if (!ramb)
        zq4m::fprintf(stderr, "%s: can't attach RAMB\n", progname);
    zq4m_worker_loop(progname, ZQ4M_WID_TRK, job);
}
