// zq4m_pit: the compression worker. Each release codes the frame frozen for it and sends it
// to the ground, one bit plane per second.
#include "hw/hw.h"
#include "lib/runtime.h"
#include "lib/work.h"
#include "pit/pit.h"

namespace {

std::uint8_t* rama = nullptr;
std::uint8_t* ramb = nullptr;

void setup(const char* name)
{
    rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    if (!rama)
        zq4m::fprintf(stderr, "%s: can't attach RAMA\n", name);
    ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    if (!ramb)
        zq4m::fprintf(stderr, "%s: can't attach RAMB\n", name);
}

void job(const zq4m_work_msg&)
{
    zq4m_pit_cycle(zq4813, rama, ramb);
}

}  // namespace

int main(int argc, char** argv)
{
    zq4m_worker_main(argc, argv, {ZQ4M_WID_PIT, setup, job});
}
