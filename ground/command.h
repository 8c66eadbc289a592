// The ground station's commanding: an operator's command line goes out on the GSE line
// ("/dev/ser3") or the ACS line ("/dev/ser2") in one of the monitor's three framings, and the
// monitor's answers come back as text on "/dev/ser1".
//
//   plain  the text, then a line feed
//   csbf   0x10 0x00 0x0C, a length byte, the text, 0x03
//   ldbr   0xFA 0xF3, address 0x37 and its complement, CPU id and its complement, length and
//          its complement, the text, the sum of its bytes modulo 256
//
// Typed lines (and lines of a script) may begin with directives:
//   @gse @acs                 the line it goes on
//   @plain @csbf @ldbr        its framing
// Directives before a command apply to that command only; a line of directives alone makes
// them the station's current choice.
#pragma once

#include <cstddef>
#include <cstdint>

enum gnd_framing { GND_PLAIN = 0, GND_CSBF = 1, GND_LDBR = 2 };

inline constexpr int GND_CMD_LINE_GSE = 3;   // "/dev/ser3"
inline constexpr int GND_CMD_LINE_ACS = 2;   // "/dev/ser2"
inline constexpr int GND_CMD_OUT_LINE = 1;   // the monitor's own output arrives on "/dev/ser1"
inline constexpr int GND_CMD_TEXT_MAX = 1022;  // longest line the monitor stores
inline constexpr int GND_LDBR_MAX = 255;       // longest ldbr data
inline constexpr int GND_LDBR_CPUID = 0x0A;
inline constexpr int GND_FRAME_MAX = GND_CMD_TEXT_MAX + 8;

const char* gnd_framing_name(int framing);      // "plain", "csbf", "ldbr"
int gnd_framing_parse(const char* name);        // -1 when it is none of them
int gnd_line_parse(const char* name);           // "gse"/"3" -> 3, "acs"/"2" -> 2, else -1

// Frames text for the monitor. Returns the frame's length in out (cap bytes), or -1 with
// the reason in why when the text cannot go in that framing: empty, longer than the framing
// carries (1022 characters, 255 for ldbr), or (plain, csbf) holding bytes that are not
// printable.
int gnd_command_frame(int framing, const char* text, std::uint8_t* out, int cap, char* why, int whycap);

// One typed line, its directives taken off.
struct gnd_cmd_parsed {
    int line;           // 3 or 2
    int framing;
    const char* text;   // the command (points into the typed line); empty: directives only
    int bad;            // an unknown directive: why says which
    char why[160];
};
// Reads the directives of a typed line against the current line and framing.
gnd_cmd_parsed gnd_cmd_parse(const char* typed, int line, int framing);

// The station's commanding state: current choice, history of what was sent, and the last
// lines of the monitor's output.
inline constexpr int GND_CMD_HISTORY = 8;
inline constexpr int GND_CMD_OUTPUT = 12;
inline constexpr int GND_CMD_SHOW = 100;        // characters kept of each history and output line

struct gnd_cmd_state {
    int line;                                   // current line, 3 or 2
    int framing;                                // current framing
    long long sent, refused;
    char history[GND_CMD_HISTORY][GND_CMD_SHOW + 24];
    int nhistory;
    char output[GND_CMD_OUTPUT][GND_CMD_SHOW + 1];
    int noutput;
    char partial[GND_CMD_SHOW + 1];             // output line not yet ended
    int npartial;
};

void gnd_cmd_init(gnd_cmd_state* c, int line, int framing);
// Records a command that went out (or was refused, with why).
void gnd_cmd_note(gnd_cmd_state* c, int line, int framing, const char* text, const char* why);
// Takes one text of the monitor's output (n characters); its lines join the output ring, the
// last one ending with the text.
void gnd_cmd_output(gnd_cmd_state* c, const char* text, int n);
// The commanding panel in two parts: the current line and framing with the history (shown at
// the top of the live page), and the monitor's last output lines (below the telemetry).
inline constexpr int GND_PANEL_CHOICE = 0;
inline constexpr int GND_PANEL_OUTPUT = 1;
int gnd_cmd_panel(const gnd_cmd_state* c, int part, char* out, int cap);

// The station's command inbox: the FIFO "gse.cmd" in the run root, through which a script
// hands lines to the running station (zq4m_gse --send). Opened for reading and writing, so
// writers may come and go. Returns the descriptor or -1.
int gnd_cmd_inbox_open(char* path, std::size_t n);
void gnd_cmd_inbox_close(int fd, const char* path);
// Writes each line to the inbox of the station of the current run root. Returns 0, or -1
// with a message when no station is listening or a line is too long.
int gnd_cmd_inbox_send(const char* const* lines, int nlines);
