// Throughput of the frame reader: the ground station must keep up with four lines.
#include <benchmark/benchmark.h>

#include <random>

#include "ground/gnd.h"
#include "ground/test_packets.h"

namespace {

using tp::Bytes;

// Counts each reported packet into the long that ctx points to; it does nothing else, so the
// benchmark measures the reader alone.
void count(const gnd_packet*, void* ctx)
{
    ++*static_cast<long*>(ctx);
}

void json(const gnd_packet* p, void* ctx)
{
    // Static, so the JSON buffer of GND_JSON_MAX bytes is not set up on every call; the running
    // total adds whatever gnd_json returns, which keeps the formatting work from being optimised
    // away.
    static char out[GND_JSON_MAX];
    *static_cast<long*>(ctx) += gnd_json(p, 1.0, out, sizeof out);
}

// A second of a busy GSE line: ten telemetry cycles and an image being sent.
Bytes busy_line()
{
    Bytes s;
    for (int t = 0; t < 10; ++t) {
        auto r = tp::record(t);
        s = tp::cat_bytes({s, tp::gml2(*r), tp::acs(*r), tp::hrtb(*r)});
        for (int l = 0; l < 50; ++l)
            s = tp::cat_bytes({s, tp::image_line(t * 50 + l, 3)});
    }
    return s;
}

void feed(benchmark::State& state, const Bytes& s, gnd_sink sink)
{
    // Static like the test's reader, and reinitialised on every iteration, so no bytes or wrap
    // count carry over between runs.
    static gnd_reader r;
    long n = 0;
    for (auto _ : state) {
        gnd_reader_init(&r, 3);
        // Fixed 4096-byte chunks with a shorter last one: a 10000-byte stream goes in as 4096,
        // 4096 and 1808 bytes.
        for (std::size_t i = 0; i < s.size(); i += 4096)
            gnd_feed(&r, s.data() + i, static_cast<int>(std::min<std::size_t>(4096, s.size() - i)), sink, &n);
        gnd_flush(&r, sink, &n);
    }
    benchmark::DoNotOptimize(n);
    // Input bytes per iteration times iterations, so the reported rate is stream bytes per second,
    // whatever the packet count.
    state.SetBytesProcessed(static_cast<long>(state.iterations()) * static_cast<long>(s.size()));
}

void BM_ReaderCleanStream(benchmark::State& state)
{
    static const Bytes s = busy_line();
    feed(state, s, count);
}

void BM_ReaderCleanStreamWithJson(benchmark::State& state)
{
    static const Bytes s = busy_line();
    feed(state, s, json);
}

void BM_ReaderNoise(benchmark::State& state)
{
    static Bytes s;
    if (s.empty()) {
        std::mt19937 rng(7);
        // A small byte set that includes the sync letters, so random draws keep forming syncs and
        // header-like bytes; seed 7 gives the same megabyte on every run.
        const std::uint8_t a[] = {'Q', 'X', 'V', 0x00, 0x08, 0x0A, 0x30, 0x80, 0x02, 0x11, 0xFF};
        s.resize(1 << 20);
        for (auto& b : s)
            b = a[rng() % sizeof a];
    }
    feed(state, s, count);
}

BENCHMARK(BM_ReaderCleanStream);
BENCHMARK(BM_ReaderCleanStreamWithJson);
BENCHMARK(BM_ReaderNoise);

}  // namespace

BENCHMARK_MAIN();
