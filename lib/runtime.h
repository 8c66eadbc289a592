// Process services shared by every program: linking the shared record, priority, I/O
// privilege, clocks, the program's own formatted output, grab-file names and the start-up
// keywords.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "lib/zq4813.h"

zq4813_rec* zq4m_shm_link(const char* name, int verbose, int unlink_first, int set_size);
int zq4m_shm_unlink(const char* name, int verbose);
int zq4m_priority(const char* name, int prio);
int zq4m_get_privity(const char* name);
std::clock_t zq4m_clock();
long zq4m_clocks_per_sec();
std::time_t zq4m_time();
unsigned zq4m_delay(unsigned msec);
unsigned zq4m_sleep(unsigned sec);

// Fills buf (at least 1024 bytes) with "/home/zq4m/zq4m.YYYYMMDD.hhmmss.<tag>.grab" for now.
void zq4m_fname(char* buf, const char* tag);
// The same name for the time when, in buf of n bytes.
void zq4m_fname_raw(char* buf, std::size_t n, const char* tag, std::time_t when);

namespace zq4m {
// The program's own formatted output: one write per text on the stream's descriptor, wrapped
// in one serial text frame while the record's "packets" bit is set. Returns 0.
// The text is formatted into a 1024-byte buffer and the frame built in another: a longer text
// is cut to 1023 characters (plain) or to 1018 (framed, so that the whole frame fits its
// buffer); a cut text still goes out as one whole, valid frame.
int fprintf(std::FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vfprintf(std::FILE* stream, const char* fmt, std::va_list ap);
// Prints "<name>: <system error text>\n" through the own output (the system's perror).
void perror(const char* name);
}  // namespace zq4m

// ---- start-up --------------------------------------------------------------------------------
struct zq4m_args {
    int verbose;   // times "verbose" was given
    int debug;     // times "debug" was given (where accepted)
    int help;      // "help" was given
    int bad;       // arguments that matched nothing
};

// Keywords a program accepts beyond verbose and help.
inline constexpr unsigned ZQ4M_KW_DEBUG = 1;

// Step 1 of every main: matches the arguments against help, verbose (any prefix) and, with
// ZQ4M_KW_DEBUG, debug (any prefix); reports "%s: bad arg (%s)\n" for the rest.
zq4m_args zq4m_parse_args(const char* name, int argc, char** argv, unsigned keywords);

// Step 2 (verbose): "<name>: my pid is N", then its process group and session the same way.
void zq4m_say_ids(const char* name);

// Steps 2-5: pid lines (verbose), privity, priority, record link. Returns 0 when all went
// well, else a mask of ZQ4M_START_* bits for what failed; zq4813 is set on success of the link.
inline constexpr int ZQ4M_START_PRIVITY = 1;
inline constexpr int ZQ4M_START_PRIORITY = 2;
inline constexpr int ZQ4M_START_LINK = 4;
int zq4m_startup(const char* name, int verbose, int priority);

// The whole start-up of a worker: arguments (help prints "\t-verbose\n" and exits 0), then
// zq4m_startup; an unlinked record ends the program with status 1. keywords as for
// zq4m_parse_args (the monitors accept debug).
int zq4m_worker_start(const char* name, int argc, char** argv, int priority, unsigned keywords = 0);
