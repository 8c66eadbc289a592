// Fuzz target: the ground station's frame header check and packet decoders on one arbitrary
// frame (after the sync "QXV"). A frame is refused with a reason or decoded; a decoded one
// gives valid JSON, and a gml2 packet its sub-commutated slots.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ground/gnd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static char out[GND_JSON_MAX];
    static gnd_packet pkt;
    if (size > 65536)
        return 0;
    std::vector<std::uint8_t> f{'Q', 'X', 'V'};
    f.insert(f.end(), data, data + size);
    int n = static_cast<int>(f.size());
    int hdr = 0;
    char why[160];
    why[0] = '\0';
    int len = gnd_frame_check(f.data(), n, &hdr, why);
    if (len < 0) {
        if (!why[0])
            std::abort();  // a refusal gives its reason
        return 0;
    }
    if (len == 0 || len > n)
        return 0;  // more bytes needed
    if (hdr < 4 || hdr >= len)
        std::abort();
    std::memset(&pkt, 0, sizeof pkt);
    pkt.line = 1;
    int rc = gnd_decode(f.data(), len, hdr, static_cast<long long>(data[0]) - 128, &pkt);
    if (rc != 0 && rc != -1)
        std::abort();
    if (rc == -1 && !pkt.error[0])
        std::abort();
    int j = gnd_json(&pkt, 0.5, out, sizeof out);
    if (j <= 0 || out[0] != '{' || out[j - 1] != '}')
        std::abort();
    if (rc == 0 && pkt.kind == GND_GML2) {
        gnd_slot slots[8];
        int ns = gnd_gml2_slots(&pkt.gml2, slots);
        if (ns < 0 || ns > 8)
            std::abort();
        for (int i = 0; i < ns; i++)
            if (!slots[i].name)
                std::abort();
    }
    if (rc == 0 && pkt.kind == GND_ACS) {
        double ra, dec, roll;
        if (gnd_q2radec(pkt.acs.q_acs, &ra, &dec, &roll) == 0 && (!std::isfinite(ra) || !std::isfinite(dec)))
            std::abort();
    }
    return 0;
}
