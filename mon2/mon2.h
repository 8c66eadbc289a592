// The serial command monitor zq4m_mon2: command lines arrive on the GSE line "/dev/ser3" and
// the ACS line "/dev/ser2" in one of three framings, are assembled byte by byte by one state
// machine per line, and are handed to the command parser.
//
//   normal  printable text ended by a line feed or a carriage return
//   csbf    0x10, link routing 0x00, routing address 0x0C, a length (reported, not used),
//           printable text (line feeds and carriage returns included), end 0x03
//   ldbr    0xFA, routing address 0xF3, address 0x37 and its complement, CPU id 0x0A or 0x0C
//           and its complement, length n (1-255) and its complement, n data bytes, checksum
//           (sum of the data bytes modulo 256)
//
// Every line keeps its own ldbr address, CPU id, length and checksum: frames arriving on both
// lines at once never mix their checks, so a command runs only from the bytes of one valid
// frame on one line.
#pragma once

inline constexpr int MON2_GSE = 0;          // line index of "/dev/ser3"
inline constexpr int MON2_ACS = 1;          // line index of "/dev/ser2"
inline constexpr int MON2_NLINES = 2;
inline constexpr int MON2_CMDBUF = 1024;
inline constexpr int MON2_CMDMAX = 1022;    // stored bytes beyond this are an overflow

// Framing states. MON2_DONE: a command is complete in cmdbuf; the caller hands it over and
// sets the state back to MON2_IDLE before the next byte.
enum {
    MON2_IDLE = 0,
    MON2_NORMAL = 1,
    MON2_DONE = 2,
    MON2_CSBF_LINK = 11,
    MON2_CSBF_ROUTE = 12,
    MON2_CSBF_LENGTH = 13,
    MON2_CSBF_TEXT = 14,
    MON2_LDBR_ROUTE = 21,
    MON2_LDBR_ADDR = 22,
    MON2_LDBR_ADDR_COMP = 23,
    MON2_LDBR_CPUID = 24,
    MON2_LDBR_CPUID_COMP = 25,
    MON2_LDBR_LENGTH = 26,
    MON2_LDBR_LENGTH_COMP = 27,
    MON2_LDBR_DATA = 28,
    MON2_LDBR_CHECKSUM = 29,
};

// Framing bytes.
inline constexpr int MON2_CSBF_START = 0x10;
inline constexpr int MON2_CSBF_LINK_ROUTING = 0x00;
inline constexpr int MON2_CSBF_ROUTING_ADDR = 0x0C;
inline constexpr int MON2_CSBF_END = 0x03;
inline constexpr int MON2_LDBR_START = 0xFA;
inline constexpr int MON2_LDBR_ROUTING_ADDR = 0xF3;
inline constexpr int MON2_LDBR_ADDRESS = 0x37;
inline constexpr int MON2_LDBR_CPU_A = 0x0A;
inline constexpr int MON2_LDBR_CPU_B = 0x0C;

struct mon2_line {
    char cmdbuf[MON2_CMDBUF];  // command text being assembled
    int cmdindex;              // bytes stored
    int cmdstate;              // framing state
    int addr;                  // ldbr address expected in the complement
    int cpuid;                 // ldbr CPU id
    int length;                // ldbr data bytes still to come (csbf: the length byte)
    int ldbr_crc;              // running sum of the ldbr data bytes
};

extern mon2_line mon2_lines[MON2_NLINES];

// Clears both lines' buffers, indexes, states and counters.
void mon2_reset_lines();

// Feeds one received byte of a line (MON2_GSE or MON2_ACS) into its state machine. Returns 0.
int process_byte(int line, int byte);

// Hands one command line to the parser: ignored under 2 characters; else copied to the
// parser's buffer, reported, echoed on the output queue, cut at its first line feed and
// carriage return, counted and run. Returns 0.
int doCommand(const char* text);
