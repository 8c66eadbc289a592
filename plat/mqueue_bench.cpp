// Cost of one message through the queue: a send and the receive that takes it, in one
// process, for an ACS-sized packet and for a whole 4096-byte message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <string>

#include "plat/mqueue.h"
#include "plat/paths.h"
#include "plat/testutil.h"

static void BM_SendReceive(benchmark::State& state)
{
    zq4m_test_root();
    std::string name = zq4m_name("/zq4813");
    plat::mq_unlink(name.c_str());
    int q = plat::mq_open(name.c_str(), O_RDWR | O_CREAT, 0666, nullptr);
    if (q < 0) {
        state.SkipWithError("can't open the queue");
        return;
    }
    static char msg[4096];
    static char buf[4096];
    std::memset(msg, 0x55, sizeof msg);
    std::size_t len = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        plat::mq_send(q, msg, len, 14);
        benchmark::DoNotOptimize(plat::mq_receive(q, buf, sizeof buf, nullptr));
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations()) * static_cast<long>(len));
    plat::mq_close(q);
    plat::mq_unlink(name.c_str());
}
BENCHMARK(BM_SendReceive)->Arg(52)->Arg(261)->Arg(4096);

BENCHMARK_MAIN();
