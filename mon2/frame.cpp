// The byte-by-byte framing state machines of the serial command monitor.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib/runtime.h"
#include "mon2/mon2.h"

mon2_line mon2_lines[MON2_NLINES];

void mon2_reset_lines()
{
    std::memset(mon2_lines, 0, sizeof mon2_lines);
}

namespace {

// The C library's printable class in the "C" locale: 0x20 to 0x7E.
bool printable(int c)
{
    return c >= 0 && c < 256 && std::isprint(c);
}

void store(mon2_line& l, int byte)
{
    l.cmdbuf[l.cmdindex++] = static_cast<char>(byte);
}

void finish(mon2_line& l)
{
    // store() never checks bounds; the overflow check at the top of process_byte keeps this index
    // at or below 1023. At most 1022 stored bytes reach a terminator: the byte after the 1023rd
    // finds cmdindex 1023 > 1022 and resets first.
    l.cmdbuf[l.cmdindex] = 0;
    l.cmdstate = MON2_DONE;
}

void error(mon2_line& l, const char* fmt, int value)
{
    // The offending byte is consumed, not re-read as a new start: "no", 0x10, "noop\n" yields
    // "noop", because the 0x10 is dropped.
    zq4m::fprintf(stderr, fmt, value);
    l.cmdstate = MON2_IDLE;
}

}  // namespace

int process_byte(int line, int byte)
{
    if (line < 0 || line >= MON2_NLINES)
        return 0;
    mon2_line& l = mon2_lines[line];
    // Masking makes any int compare as a byte value, so -6 matches the ldbr start 0xFA.
    byte &= 0xFF;

    // A line that never ends is dropped before it can pass the buffer; the byte starts over.
    if (l.cmdindex > MON2_CMDMAX) {
        zq4m::fprintf(stdout, "zq4mmon2: cmdbuf overflow (%d bytes)\n", l.cmdindex);
        // Falling through to the switch in MON2_IDLE lets the current byte open a new frame or
        // line.
        l.cmdstate = MON2_IDLE;
    }

    switch (l.cmdstate) {
    case MON2_IDLE:
        // Resetting on every idle byte means ignored bytes (a leading CR or LF, 0x00, 0x7F, 0xFF)
        // leave nothing behind, so empty lines never complete.
        l.cmdindex = 0;
        l.cmdbuf[0] = 0;
        if (byte == MON2_CSBF_START) {
            l.cmdstate = MON2_CSBF_LINK;
        } else if (byte == MON2_LDBR_START) {
            l.cmdstate = MON2_LDBR_ROUTE;
        } else if (printable(byte)) {
            store(l, byte);
            l.cmdstate = MON2_NORMAL;
        }
        break;

    case MON2_NORMAL:
        // In CR LF, the CR completes the command; the LF then arrives in MON2_IDLE and is ignored.
        if (byte == '\n' || byte == '\r')
            finish(l);
        else if (printable(byte))
            store(l, byte);
        else
            error(l, "zq4m_mon2: bad normal command byte (0x%02x)\n", byte);
        break;

    case MON2_CSBF_LINK:
        if (byte == MON2_CSBF_LINK_ROUTING)
            l.cmdstate = MON2_CSBF_ROUTE;
        else
            error(l, "zq4m_mon2: bad csbf link routing (0x%02x)\n", byte);
        break;
    case MON2_CSBF_ROUTE:
        if (byte == MON2_CSBF_ROUTING_ADDR)
            l.cmdstate = MON2_CSBF_LENGTH;
        else
            error(l, "zq4m_mon2: bad csbf routing addr (0x%02x)\n", byte);
        break;
    case MON2_CSBF_LENGTH:
        // The csbf length is only recorded and reported; the text ends at 0x03 whatever its size.
        l.length = byte;
        zq4m::fprintf(stderr, "zq4m_mon2: csbf length %d\n", byte);
        l.cmdstate = MON2_CSBF_TEXT;
        break;
    case MON2_CSBF_TEXT:
        if (byte == MON2_CSBF_END)
            finish(l);
        else if (byte == '\n' || byte == '\r' || printable(byte))
            store(l, byte);
        else
            error(l, "zq4m_mon2: bad csbf command byte (0x%02x)\n", byte);
        break;

    case MON2_LDBR_ROUTE:
        if (byte == MON2_LDBR_ROUTING_ADDR)
            l.cmdstate = MON2_LDBR_ADDR;
        else
            error(l, "zq4m_mon2: bad ldbr routing address (0x%02x)\n", byte);
        break;
    case MON2_LDBR_ADDR:
        if (byte == MON2_LDBR_ADDRESS) {
            // Storing the address lets the next state check its complement: 0x37 expects 0xC8.
            l.addr = byte;
            zq4m::fprintf(stdout, "zq4m_mon2: ldbr addr 0x%02x\n", byte);
            l.cmdstate = MON2_LDBR_ADDR_COMP;
        } else {
            error(l, "zq4m_mon2: bad ldbr addr (0x%02x)\n", byte);
        }
        break;
    case MON2_LDBR_ADDR_COMP:
        if (byte == (~l.addr & 0xFF))
            l.cmdstate = MON2_LDBR_CPUID;
        else
            error(l, "zq4m_mon2: bad ldbr addr comp (0x%02x)\n", byte);
        break;
    case MON2_LDBR_CPUID:
        if (byte == MON2_LDBR_CPU_A || byte == MON2_LDBR_CPU_B) {
            l.cpuid = byte;
            zq4m::fprintf(stdout, "zq4m_mon2: ldbr cpuid 0x%02x\n", byte);
            l.cmdstate = MON2_LDBR_CPUID_COMP;
        } else {
            error(l, "zq4m_mon2: bad ldbr cpuid (0x%02x)\n", byte);
        }
        break;
    case MON2_LDBR_CPUID_COMP:
        // 0x0A expects 0xF5 and 0x0C expects 0xF3.
        if (byte == (~l.cpuid & 0xFF))
            l.cmdstate = MON2_LDBR_LENGTH;
        else
            error(l, "zq4m_mon2: bad ldbr cpuid comp (0x%02x)\n", byte);
        break;
    case MON2_LDBR_LENGTH:
        l.length = byte;
        zq4m::fprintf(stdout, "zq4m_mon2: ldbr length %d\n", byte);
        l.cmdstate = MON2_LDBR_LENGTH_COMP;
        break;
    case MON2_LDBR_LENGTH_COMP:
        if (byte == (~l.length & 0xFF)) {
            // The sum is cleared here so each frame's checksum covers only its own data bytes.
            l.ldbr_crc = 0;
            l.cmdstate = MON2_LDBR_DATA;
        } else {
            error(l, "zq4m_mon2: bad ldbr length comp (0x%02x)\n", byte);
        }
        break;
    case MON2_LDBR_DATA:
        // A length of 0 never counts down to 0: the overflow check ends such a frame.
        store(l, byte);
        // The sum is kept unmasked and only its low byte is compared: "noop" sums to 0x1BC, so the
        // checksum byte is 0xBC.
        l.ldbr_crc += byte;
        if (--l.length == 0)
            l.cmdstate = MON2_LDBR_CHECKSUM;
        break;
    case MON2_LDBR_CHECKSUM:
        if (byte == (l.ldbr_crc & 0xFF)) {
            finish(l);
        } else {
            zq4m::fprintf(stderr, "zq4m_mon2: bad crc ask 0x%02x got 0x%02x\n", l.ldbr_crc, byte);
            l.cmdstate = MON2_IDLE;
        }
        break;

    default:
        // This also catches MON2_DONE when the caller did not set the state back to idle; the
        // state goes to idle and the byte is dropped.
        error(l, "zq4m_mon2: bad state (%d)\n", l.cmdstate);
        break;
    }
    // Framing errors are only printed; the return value never reports them.
    return 0;
}
