// libFuzzer target: arbitrary byte streams on both lines of the serial command monitor.
//
// Input: the first byte picks the schedule (0: every byte on the GSE line, 1: every byte on
// the ACS line, otherwise pairs of a selector byte, whose low bit names the line, and a data
// byte). Every command handed over is checked against the bytes that arrived on its own line:
// it must be exactly the text of one whole valid frame of the framing that completed it.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mon2/mon2.h"

namespace {

constexpr int HIST = 2048;

struct history {
    std::uint8_t b[HIST];
    long n;
    std::uint8_t at(long back) const { return b[(n - 1 - back) % HIST]; }  // back 0: the last byte
};
history g_hist[MON2_NLINES];

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool printable(int c)
{
    return c >= 0x20 && c < 0x7F;
}

// The last bytes of the line's own stream must be one whole frame holding the text.
void check_command(int line, int before)
{
    const mon2_line& l = mon2_lines[line];
    const history& h = g_hist[line];
    int n = l.cmdindex;
    check(n >= 0 && n <= MON2_CMDMAX + 1);
    check(l.cmdbuf[n] == 0);
    auto text = [&](int k) { return h.at(n - k + 1); };  // byte k (1..n) of the text, as sent
    if (before == MON2_NORMAL) {
        check(n >= 1 && h.n >= n + 1);
        check(h.at(0) == '\n' || h.at(0) == '\r');
        for (int k = 1; k <= n; ++k)
            check(printable(text(k)) && text(k) == static_cast<std::uint8_t>(l.cmdbuf[k - 1]));
    } else if (before == MON2_CSBF_TEXT) {
        check(h.n >= n + 5 && h.at(0) == 0x03);
        check(h.at(n + 4) == 0x10 && h.at(n + 3) == 0x00 && h.at(n + 2) == 0x0C);
        for (int k = 1; k <= n; ++k) {
            int c = text(k);
            check((printable(c) || c == '\n' || c == '\r') && c == static_cast<std::uint8_t>(l.cmdbuf[k - 1]));
        }
    } else if (before == MON2_LDBR_CHECKSUM) {
        check(n >= 1 && n <= 255 && h.n >= n + 9);
        long f = n + 8;  // back index of the frame's first byte
        check(h.at(f) == 0xFA && h.at(f - 1) == 0xF3 && h.at(f - 2) == 0x37 && h.at(f - 3) == 0xC8);
        int cpu = h.at(f - 4);
        check((cpu == 0x0A || cpu == 0x0C) && h.at(f - 5) == (~cpu & 0xFF));
        check(h.at(f - 6) == n && h.at(f - 7) == (~n & 0xFF));
        unsigned sum = 0;
        for (int k = 1; k <= n; ++k) {
            // The data sits between the length complement and the checksum.
            std::uint8_t c = h.at(n - k + 1);
            check(c == static_cast<std::uint8_t>(l.cmdbuf[k - 1]));
            sum += c;
        }
        check(h.at(0) == (sum & 0xFF));
    } else {
        check(false);  // no other state completes a command
    }
}

void feed(int line, std::uint8_t byte)
{
    history& h = g_hist[line];
    h.b[h.n % HIST] = byte;
    ++h.n;
    int before = mon2_lines[line].cmdstate;
    process_byte(line, byte);
    const mon2_line& l = mon2_lines[line];
    check(l.cmdindex >= 0 && l.cmdindex <= MON2_CMDMAX + 1);
    if (l.cmdstate == MON2_DONE) {
        check_command(line, before);
        mon2_lines[line].cmdstate = MON2_IDLE;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The monitor reports every framing error on standard output and error; keep libFuzzer's
    // own output and the sanitizers' reports, and silence the monitor's.
    static std::vector<char*> args;
    static char mask[] = "-close_fd_mask=3";
    args.assign(*argv, *argv + *argc);
    args.push_back(mask);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    mon2_reset_lines();
    std::memset(g_hist, 0, sizeof g_hist);
    if (size == 0)
        return 0;
    int mode = data[0];
    if (mode < 2) {
        for (std::size_t i = 1; i < size; ++i)
            feed(mode, data[i]);
    } else {
        for (std::size_t i = 1; i + 1 < size; i += 2)
            feed(data[i] & 1, data[i + 1]);
    }
    return 0;
}
