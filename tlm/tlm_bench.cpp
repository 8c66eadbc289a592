// Cost of the telemetry: each packet builder, and a whole cycle with all three packets
// written to their lines and the status packet queued (far ends and the queue drained by
// threads of this process).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "lib/mqueue.h"
#include "lib/zq4813.h"
#include "plat/mqueue.h"
#include "plat/neutrino.h"
#include "plat/paths.h"
#include "plat/testutil.h"
#include "tlm/tlm.h"

namespace {

alignas(64) std::uint8_t storage[ZQ4813_SIZE];

zq4813_rec* record()
{
    auto* r = reinterpret_cast<zq4813_rec*>(storage);
    zq4m_init(r);
    r->sibs = 0xFC;
    return r;
}

void BM_AcsEncode(benchmark::State& state)
{
    zq4813_rec* r = record();
    std::uint8_t buf[ZQ4M_TLM_BUFSIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(zq4m_acs_encode(buf, sizeof buf, r));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AcsEncode);

void BM_Gml2Encode(benchmark::State& state)
{
    zq4813_rec* r = record();
    std::uint8_t buf[ZQ4M_TLM_BUFSIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(zq4m_gml2_encode(buf, sizeof buf, r));
        r->tlm_count++;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Gml2Encode);

void BM_HrtbEncode(benchmark::State& state)
{
    zq4813_rec* r = record();
    std::uint8_t buf[ZQ4M_TLM_BUFSIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(zq4m_hrtb_encode(buf, sizeof buf, r));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HrtbEncode);

// Reads a descriptor until stop is set.
void drain(int fd, const std::atomic<bool>* stop)
{
    char b[8192];
    while (!*stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            (void)!read(fd, b, sizeof b);
    }
}

void BM_TelemetryCycle(benchmark::State& state)
{
    zq4m_test_root();
    zq4813_rec* r = record();
    zq4m_serial ser2{}, ser4{};
    if (zq4m_serial_create(2, &ser2) != 0 || zq4m_serial_create(4, &ser4) != 0) {
        state.SkipWithError("can't make the serial lines");
        return;
    }
    // The queue client keeps its descriptor for the process's life: one queue for all runs.
    static int q = -1;
    static std::string qname;
    if (q < 0) {
        plat::mq_attr a{0, ZQ4M_MQ_MAXMSG, ZQ4M_MQ_MSGSIZE, 0};
        qname = std::string(ZQ4M_MQ_NAME);
        q = plat::mq_open(qname.c_str(), O_RDWR | O_CREAT, ZQ4M_MQ_MODE, &a);
        std::atexit([] { plat::mq_unlink(qname.c_str()); });
    }
    std::atomic<bool> stop{false};
    std::thread t2(drain, ser2.master, &stop);
    std::thread t4(drain, ser4.master, &stop);
    std::thread tq([&] {
        char b[ZQ4M_MQ_MSGSIZE];
        // An empty message, sent at the end, ends the reader.
        while (plat::mq_receive(q, b, sizeof b, nullptr) > 0) {
        }
    });
    for (auto _ : state)
        zq4m_do_tlm("tlm_bench", r);
    state.SetItemsProcessed(state.iterations());
    zq4m_mqueue("", 0, 46);
    tq.join();
    stop = true;
    t2.join();
    t4.join();
    zq4m_tlm_close();
    zq4m_serial_close(&ser2);
    zq4m_serial_close(&ser4);
}
BENCHMARK(BM_TelemetryCycle)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
