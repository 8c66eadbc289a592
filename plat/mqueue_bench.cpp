// Cost of one message through the queue: a send and the receive that takes it, in one
// process, for an ACS-sized packet and for a whole 4096-byte message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>

#include "plat/mqueue.h"
#include "plat/paths.h"
#include "plat/testutil.h"

static void BM_SendReceive(benchmark::State& state)
{
    zq4m_test_root();
    std::string name = std::string("/zq4813");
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

// A message to a receiver asleep on the empty queue and the answer back through a second
// queue: the wake-up cost that the serial output server pays per message when idle.
static void BM_PingPong(benchmark::State& state)
{
    zq4m_test_root();
    std::string ping = std::string("/zq4813") + "ping";
    std::string pong = std::string("/zq4813") + "pong";
    plat::mq_unlink(ping.c_str());
    plat::mq_unlink(pong.c_str());
    int a = plat::mq_open(ping.c_str(), O_RDWR | O_CREAT, 0666, nullptr);
    int b = plat::mq_open(pong.c_str(), O_RDWR | O_CREAT, 0666, nullptr);
    if (a < 0 || b < 0) {
        state.SkipWithError("can't open the queues");
        return;
    }
    std::thread echo([a, b] {
        static char buf[4096];
        for (;;) {
            ssize_t n = plat::mq_receive(a, buf, sizeof buf, nullptr);
            if (n <= 0)
                break;  // an empty message ends the echo
            plat::mq_send(b, buf, static_cast<std::size_t>(n), 14);
        }
    });
    static char buf[4096];
    for (auto _ : state) {
        plat::mq_send(a, "status", 6, 14);
        benchmark::DoNotOptimize(plat::mq_receive(b, buf, sizeof buf, nullptr));
    }
    plat::mq_send(a, "", 0, 14);
    echo.join();
    plat::mq_close(a);
    plat::mq_close(b);
    plat::mq_unlink(ping.c_str());
    plat::mq_unlink(pong.c_str());
}
BENCHMARK(BM_PingPong)->UseRealTime();

BENCHMARK_MAIN();
