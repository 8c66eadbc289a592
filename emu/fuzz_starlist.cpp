// Fuzz target: the star-list reader on arbitrary text. A list is either taken whole, every
// star inside its ranges and in increasing order, or refused with a message naming it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "emu/sky.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static emu_catalog cat;
    char err[256];
    err[0] = '\0';
    int n = emu_catalog_parse(&cat, reinterpret_cast<const char*>(data), size, "fuzz", err, sizeof err);
    if (n > 0) {
        if (n != cat.n || n > EMU_MAX_STARS)
            std::abort();
        for (int i = 0; i < n; i++) {
            const emu_star& s = cat.star[i];
            if (s.hip <= 0 || (i > 0 && s.hip <= cat.star[i - 1].hip) || !std::isfinite(s.ra) || !std::isfinite(s.dec) ||
                !std::isfinite(s.mag))
                std::abort();
        }
    } else if (n != -1 || cat.n != 0 || std::strncmp(err, "fuzz", 4) != 0) {
        std::abort();  // a refusal always names the input and leaves no stars
    }
    return 0;
}
