// zq4m_acq: the acquisition worker. Each release by the frame manager runs one acquisition
// cycle on the bank frozen for it.
#include "acq/acq.h"
#include "lib/runtime.h"
#include "lib/work.h"

namespace {

const char* const progname = "zq4m_acq";
std::uint8_t* rama = nullptr;
std::uint8_t* ramb = nullptr;

void job(const zq4m_work_msg&)
{
    zq4m_acq_cycle(zq4813, rama, ramb);
}

}  // namespace

int main(int argc, char** argv)
{
    zq4m_worker_start(progname, argc, argv, ZQ4M_ACQ_PRIORITY);
    rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    if (!rama)
        zq4m::fprintf(stderr, "%s: can't attach RAMA\n", progname);
    ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    if (!ramb)
        zq4m::fprintf(stderr, "%s: can't attach RAMB\n", progname);
    zq4813->acq_result = ZQ4M_ACQ_IDLE;
    zq4m_worker_loop(progname, ZQ4M_WID_ACQ, job);
}
