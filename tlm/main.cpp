// zq4m_tlm: the telemetry worker. Each release by the frame manager runs one telemetry cycle.
#include "lib/runtime.h"
#include "lib/work.h"
#include "tlm/tlm.h"

namespace {

const char* progname = "zq4m_tlm";

void job(const zq4m_work_msg&)
{
    zq4m_do_tlm(progname, zq4813);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 0 && argv[0] != nullptr)
        progname = argv[0];
    zq4m_worker_start(progname, argc, argv, zq4m_worker(ZQ4M_WID_TLM).priority);
    zq4m_worker_loop(progname, ZQ4M_WID_TLM, job);
}
