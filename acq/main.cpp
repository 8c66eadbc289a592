// zq4m_acq: the acquisition worker. Each release by the frame manager runs one acquisition
// cycle on the bank frozen for it.
#include "acq/acq.h"
#include "lib/runtime.h"
#include "lib/work.h"

namespace {

std::uint8_t* rama = nullptr;
std::uint8_t* ramb = nullptr;

void setup(const char* name)
{
    zq4m_ram_attach_banks(name, &rama, &ramb);
    zq4813->acq_result = ZQ4M_ACQ_IDLE;
}

void job(const zq4m_work_msg&)
{
    zq4m_acq_cycle(zq4813, rama, ramb);
}

}  // namespace

int main(int argc, char** argv)
{
    zq4m_worker_main(argc, argv, {ZQ4M_WID_ACQ, setup, job});
}
