// Feeds arbitrary bytes to the frame reader and the image decoder of the ground station, as a
// line would: whatever arrives, the decoder keeps its best image and never crashes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ground/gnd.h"
#include "ground/image.h"

namespace {

void sink(const gnd_packet* p, void* ctx)
{
    if (p->kind == GND_PIT)
        gpi_packet(static_cast<gpi_stream*>(ctx), p, 1.8e9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static auto s = std::make_unique<gpi_stream>();
    static auto r = std::make_unique<gnd_reader>();
    gpi_init(s.get(), "");   // no pictures on disk
    gnd_reader_init(r.get(), 3);
    gnd_feed(r.get(), data, static_cast<int>(size), sink, s.get());
    gnd_flush(r.get(), sink, s.get());
    gpi_finish(s.get());
    // The codes alone, straight from the input, at a small odd size.
    static std::uint8_t plane[64];
    char why[160];
    gpi_plane(data, static_cast<int>(size), 13, 9, plane, why);
    return 0;
}
