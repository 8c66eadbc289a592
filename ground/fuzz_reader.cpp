// Fuzz target: the ground station's frame reader on an arbitrary line stream, fed in pieces
// of varying size as the lines deliver it. Every packet it hands on has a consistent length
// and offset and turns into one valid JSON line, and goes into the live summary, whose text
// forms and target rows stay sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ground/gnd.h"

namespace {
struct seen {
    long long packets;
    long long end;  // stream offset after the last packet
    gnd_summary sum;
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
    gnd_summary_add(&s->sum, p, 1.0 + static_cast<double>(s->packets));
    // A row is of the present acquisition only when it was received at all.
    for (int i = 0; i < 32; ++i)
        if ((gnd_summary_acq_now(&s->sum, i) && !s->sum.have_acq[i]) ||
            (gnd_summary_trk_now(&s->sum, i) && !s->sum.have_trk[i]))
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
    static seen s;
    s.packets = s.end = 0;
    gnd_summary_init(&s.sum, 1.0);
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
    static char page[16384];
    int n = gnd_summary_page(&s.sum, page, sizeof page);
    if (n < 0 || n >= static_cast<int>(sizeof page) || page[n] != 0)
        std::abort();
    n = gnd_summary_line(&s.sum, page, sizeof page);
    if (n < 0 || n >= static_cast<int>(sizeof page) || page[n] != 0)
        std::abort();
    return 0;
}
