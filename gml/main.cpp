// zq4m_gml: the image statistics worker, released by the frame manager at every frame-got
// while the "gml" bit is set.
#include "gml/gml.h"
#include "hw/hw.h"
#include "lib/runtime.h"
#include "lib/work.h"

namespace {

std::uint8_t* rama = nullptr;   // attached at start, not used afterwards
std::uint8_t* ramb = nullptr;

void setup(const char* name)
{
    zq4m_ram_attach_banks(name, &rama, &ramb);
}

void job(const zq4m_work_msg&)
{
    zq4m_gml_cycle(zq4m_worker(ZQ4M_WID_GML).program, zq4813, ramb);
}

}  // namespace

int main(int argc, char** argv)
{
    zq4m_worker_main(argc, argv, {ZQ4M_WID_GML, setup, job});
}
