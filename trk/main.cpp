// zq4m_trk: the tracking worker. Each release by the frame manager runs one tracking cycle on
// the bank frozen for it.
#include "lib/runtime.h"
#include "lib/work.h"
#include "trk/trk.h"

namespace {

std::uint8_t* rama = nullptr;
std::uint8_t* ramb = nullptr;

void setup(const char* name)
{
    zq4m_ram_attach_banks(name, &rama, &ramb);
}

void job(const zq4m_work_msg&)
{
    zq4m_trk_cycle(zq4813, rama, ramb);
}

}  // namespace

int main(int argc, char** argv)
{
    zq4m_worker_main(argc, argv, {ZQ4M_WID_TRK, setup, job});
}
