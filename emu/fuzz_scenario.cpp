// Fuzz target: the scenario reader on arbitrary text. A scenario is either taken whole, with
// every value inside its documented range, or refused with a message naming its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "emu/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static emu_scenario s;
    char err[256];
    err[0] = '\0';
    int rc = emu_scenario_parse(&s, reinterpret_cast<const char*>(data), size, "fuzz", err,
                                sizeof err);
    if (rc == 0) {
        if (s.nevents < 0 || s.nevents > EMU_MAX_EVENTS || s.nhot < 0 || s.nhot > EMU_MAX_HOT)
            std::abort();
        for (int i = 1; i < s.nevents; i++)
            if (s.event[i].t < s.event[i - 1].t) std::abort();  // events stay sorted by time
    } else if (rc != -1 || std::strncmp(err, "fuzz", 4) != 0) {
        std::abort();  // a refusal always names the input
    }
    return 0;
}
