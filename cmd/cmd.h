// The tracker's command language, shared by both monitors (the serial command monitor and the
// console): the scanner, the parser and the actions of every command.
//
// How a monitor uses it:
//   1. at start, zq4m_monitor_start: the arguments, the record link as worker 1, and the three
//      memory windows mapped into zq4m_cmd_rama, zq4m_cmd_ramb and zq4m_cmd_gram with
//      zq4m_ram_attach (a window left null makes the memory commands of that bank print
//      "<bank>: no memory window\n" and do nothing);
//   2. for each command line: copy it into zq4mcmdbuf (NUL-terminated), set zq4mindex to 0 and
//      zq4mcount to its length, call zq4m_cmd_parse(), then zq4m_cmd_reset() so nothing of the
//      line reaches the next one.
// Commands that ask the frame manager for work (send2mgr) talk to "/dev/zq4m" as worker 1.
#pragma once

#include <cstdio>

#include <cstdint>

// ---- hand-over of one command line ---------------------------------------------------------------
extern char zq4mcmdbuf[1024];  // the line, NUL-terminated
extern int zq4mindex;          // read position of the scanner
extern int zq4mcount;          // length of the line

// Parses the line in zq4mcmdbuf and runs each command the moment it is recognised. 0 when the
// whole line was accepted, 1 after a parse error ("parse error at '<token>'" on standard error;
// the commands before the error have run).
int zq4m_cmd_parse();
// Discards whatever the scanner holds of the last line.
void zq4m_cmd_reset();

// ---- memory windows (set by the monitor at start) ----------------------------------------------
extern std::uint8_t* zq4m_cmd_rama;  // RAM A window, 32768 bytes
extern std::uint8_t* zq4m_cmd_ramb;  // RAM B window, 32768 bytes
extern std::uint8_t* zq4m_cmd_gram;  // graphics RAM window, 16384 bytes

// ---- a monitor's start-up ----------------------------------------------------------------------
// The start-up both monitors share (they are both worker 1, at its priority): the arguments
// verbose, debug and help (help prints "\t-verbose\n" and ends the program with status 0), the
// record link (none ends the program with status 1), then the three memory windows; a window
// that cannot be mapped is said as "<name>: can't attach RAMA|RAMB|GRAM\n" and left null.
void zq4m_monitor_start(const char* name, int argc, char** argv);

// ---- the settings file -------------------------------------------------------------------------
// "/home/zq4m/zq4813.tcl", written by "save" and replayed by the monitors at start.
inline constexpr const char* ZQ4M_SETTINGS_FILE = "/home/zq4m/zq4813.tcl";
// Reads the next line of a settings file into line (size bytes, NUL-terminated, its line end
// kept); false at the end of the file. A line that does not fit is skipped whole (neither its
// start nor its rest runs), said on stderr as "<who>: zq4813.tcl line N longer than M bytes,
// skipped"; *number counts the lines read. A NUL byte ends the line's text.
bool zq4m_settings_line(std::FILE* f, char* line, std::size_t size, int* number, const char* who);

// ---- scanner ------------------------------------------------------------------------------------
// Keyword table: 130 entries {token code, text} in table order, ended by {0, nullptr}.
struct zq4m_keyword {
    int token;
    const char* text;
};
extern const zq4m_keyword keywords[];
// Token code of a word: an exact keyword, else the one keyword it abbreviates; 400 (UNKNOWN)
// when none; 0 (end of input) after listing the candidates when it abbreviates several.
int lookup(const char* word);
// 1 when word is a prefix of text (as many characters as the word has), else 0.
int match(const char* text, const char* word);
// Copies text (at most 79 characters) into the next of 128 slots of 80 bytes and returns it.
char* s_save(const char* text);
// The scanner (generated): next token code of the current line, its value in yylval.
int yylex();
// Text of the last token read ("" at the end of the line), for the error message.
const char* zq4m_cmd_token_text();

// ---- parser support ------------------------------------------------------------------------------
// Prints "<message> at '<token text>'\n" on standard error ("parse error" for a syntax error).
void yyerror(const char* message);
// One report-for-work message as worker 1 with a request code and argument; waits for the
// reply. -1 after "send2mgr: send failed\n"; the stop reply ends the process with status 0;
// otherwise the reply.
int send2mgr(int code, int argument);
// Capture enable of bank A / B (bit 0 of rama_status / ramb_status), then a wait for the next
// image start.
void ram_a_enable();
void ram_a_disable();
void ram_b_enable();
void ram_b_disable();

// Repetition count and pulse pause (ms) of the gain commands; 4 and 0 at start.
extern int gainreps;
extern int gsleep;

// How "quit" ends the flight software: signal sig to the caller's process group. ::kill by
// default; a harness that must survive "quit" (the fuzz target) puts its own here.
extern int (*zq4m_cmd_kill)(int pid, int sig);

// Writes the settings file to path (the system's name; placed under the run root). 0, or -1
// after "can't open save file %s\n" and the system's error text.
int zq4m_cmd_save(const char* path);
