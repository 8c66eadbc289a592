// Fuzz target: the frame manager's message handling and frame cycle driven by an arbitrary
// series of events: work messages from any worker id with any request and argument, the four
// pulses, and changes of the record fields the cycle reads (state, stage, inputs, counts).
// The manager must never crash, and its sequence state and worker table stay in their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/runtime.h"
#include "mgr/mgr.h"
#include "plat/paths.h"

namespace {
alignas(64) std::uint8_t storage[ZQ4813_SIZE];

std::int32_t i32(const std::uint8_t* p)
{
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The watchdog's telemetry cycle opens the lines and the queue under a run root of its own.
    static char root[] = "/tmp/zq4m-fuzz-mgr.XXXXXX";
    if (mkdtemp(root))
        setenv(ZQ4M_ROOT_ENV, root, 1);
    // The programs' own output would flood the fuzzer's: the messages go nowhere.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto* rec = reinterpret_cast<zq4813_rec*>(storage);
    zq4m_init(rec);
    std::memset(rec->workers, 0, sizeof rec->workers);
    zq4m_mgr_reset();
    std::size_t i = 0;
    while (i < size) {
        std::uint8_t op = data[i++];
        switch (op % 8) {
        case 0: zq4m_mgr_timer(rec); break;
        case 1: zq4m_mgr_ims(rec); break;
        case 2: zq4m_mgr_vs(rec); break;
        case 3: zq4m_mgr_got(rec); break;
        case 4:
        case 5: {
            // A work message: rcvid, worker id, request, argument.
            if (size - i < 13)
                return 0;
            zq4m_work_msg m{};
            m.type = ZQ4M_WORK_TYPE;
            int rcvid = data[i];
            m.wid = static_cast<std::int32_t>(static_cast<std::int8_t>(data[i + 1]));
            m.request = i32(data + i + 2) % 64;
            m.argument = i32(data + i + 6);
            i += 10;
            zq4m_mgr_rfw(rec, rcvid, &m);
            break;
        }
        case 6: {
            // A worker finishes: its slot reads waiting again (as after its next report).
            if (size - i < 1)
                return 0;
            int w = data[i++] % ZQ4M_NWORKERS;
            rec->workers[w].rcvid = 1 + w;
            break;
        }
        default: {
            // A record field the cycle reads takes a new value.
            if (size - i < 2)
                return 0;
            std::uint8_t which = data[i], v = data[i + 1];
            i += 2;
            switch (which % 10) {
            case 0: rec->seq_state = v % 7 - 1; break;
            case 1: rec->lis_stage = v % 5 - 1; break;
            case 2: rec->nacq = v % 40 - 4; break;
            case 3: rec->flight_latch = v % 6 - 1; break;
            case 4: rec->tlm_phase = v % 5 - 1; break;
            case 5: rec->sibs = v; break;
            case 6: rec->pit_pending = v & 1; break;
            case 7: rec->lis.lis_busy = v & 1; break;
            case 8: rec->vs_watchdog = v & 3; break;
            default: zq4m_status_set(rec, static_cast<std::uint32_t>(v) << (8 * (which % 3))); break;
            }
            break;
        }
        }
        if (rec->seq_state < -1 || rec->seq_state > 5)
            std::abort();
        for (const auto& w : rec->workers)
            if (w.rcvid < -1)
                std::abort();
    }
    return 0;
}
