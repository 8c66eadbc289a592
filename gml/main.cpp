// zq4m_gml: the image statistics worker, released by the frame manager at every frame-got
// while the "gml" bit is set.
#include "gml/gml.h"
#include "hw/hw.h"
#include "lib/runtime.h"
#include "lib/work.h"

namespace {
const char* const progname = "zq4m_gml";
std::uint8_t* ramb = nullptr;

void job(const zq4m_work_msg&)
{
    zq4m_gml_cycle(progname, zq4813, ramb);
}
}  // namespace

int main(int argc, char** argv)
{
    zq4m_worker_start(progname, argc, argv, ZQ4M_GML_PRIORITY);
    if (!zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW))
        zq4m::fprintf(stderr, "%s: can't attach RAMA\n", progname);
    ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    if (!ramb)
        zq4m::fprintf(stderr, "%s: can't attach RAMB\n", progname);
    zq4m_worker_loop(progname, ZQ4M_WID_GML, job);
}
