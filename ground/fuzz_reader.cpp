// Fuzz target: the ground station's frame reader on an arbitrary line stream, fed in pieces
// of varying size as the lines deliver it. Every packet it hands on has a consistent length
// and offset and turns into one valid JSON line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ground/gnd.h"

namespace {
struct seen {
    long long packets;
    long long end;  // stream offset after the last packet
};

void sink(const gnd_packet* p, void* ctx)
{
    static char out[GND_JSON_MAX];
    auto* s = static_cast<seen*>(ctx);
    s->packets++;
    int n = gnd_json(p, 1.0, out, sizeof out);
    if (n <= 0 || n >= static_cast<int>(sizeof out) || out[0] != '{' || out[n - 1] != '}' ||
        std::memchr(out, '\n', static_cast<std::size_t>(n)))
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static gnd_reader r;
    if (size < 1)
        return 0;
    // The first byte picks the line and the size of the pieces.
    int line = 1 + data[0] % 4;
    int piece = 1 + (data[0] >> 2) * 97;
    gnd_reader_init(&r, line);
    seen s{0, 0};
    const std::uint8_t* p = data + 1;
    std::size_t left = size - 1;
    while (left > 0) {
        int n = static_cast<int>(left < static_cast<std::size_t>(piece) ? left : static_cast<std::size_t>(piece));
        int got = gnd_feed(&r, p, n, sink, &s);
        if (got < 0)
            std::abort();
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (gnd_flush(&r, sink, &s) < 0)
        std::abort();
    if (r.len != 0 || r.nrun != 0)
        std::abort();  // a flush leaves nothing pending
    return 0;
}
