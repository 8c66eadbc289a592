// Command-line options from one table: the same records drive a program's parser and its help,
// so an option can be neither accepted without being listed nor listed without being accepted.
//
// A record names the option, the kind of value it takes, where the value goes and its help
// line; zq4m_opts_parse matches the arguments against the table and zq4m_opts_help prints it.
// Nothing is allocated: the table, the values and the texts are the caller's (values that are
// texts point into argv).
//
// Two styles:
//   - ground style: "--name VALUE" or "--name=VALUE"; the first fault (unknown option, missing
//     or malformed value) is said on standard error and ends the parse with ZQ4M_OPTS_BAD;
//   - flight style (the flight programs' keywords): "-name" or "name", an option marked so may
//     be abbreviated to any prefix of its name, and a fault is said ("bad arg (...)") and the
//     argument skipped; the parse goes on and counts the faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

enum zq4m_opt_kind : unsigned char {
    ZQ4M_OPT_HELP,   // asks for the help: the parse ends with ZQ4M_OPTS_HELP; never listed
    ZQ4M_OPT_ALIAS,  // another spelling of the option named in `arg`; never listed
    ZQ4M_OPT_ON,     // bool, set to true
    ZQ4M_OPT_OFF,    // bool, set to false
    ZQ4M_OPT_COUNT,  // int, counted up (`to` may be null: accepted, nothing kept)
    ZQ4M_OPT_TEXT,   // const char*, the value as given
    ZQ4M_OPT_LIST,   // const char* [n], every value given, *count of them
    ZQ4M_OPT_REST,   // char**, the arguments after the option, *count of them; the parse ends
    ZQ4M_OPT_INT,    // int in lo..hi (decimal, or hexadecimal after 0x)
    ZQ4M_OPT_LLONG,  // long long in lo..hi
    ZQ4M_OPT_U64,    // std::uint64_t, any
    ZQ4M_OPT_REAL,   // double [n], each a finite number in rlo..rhi, n arguments
    ZQ4M_OPT_CALL,   // parse(value, to) decides; `want` says what a good value is
};

struct zq4m_opt {
    const char* name;  // "--scenario", "-h"; flight style "-lis"
    zq4m_opt_kind kind;
    const char* arg;   // the value's name in the help ("FILE"); ALIAS: the option spelled
    // The help line: '\n' goes on under the help column; "" lists the option alone; nullptr
    // lists it on one line with the options after it, up to the next that has a help line.
    const char* help;
    void* to;
    int* count;         // LIST, REST: how many were given
    int n;              // LIST: room in `to`; REAL: values taken
    long long lo, hi;   // INT, LLONG
    double rlo, rhi;    // REAL
    bool (*parse)(const char* value, void* to);  // CALL
    const char* want;   // CALL
    bool prefix;        // flight style: any prefix of the name matches
};

struct zq4m_opt_prog {
    const char* name;    // the program, at the start of every message
    const char* head;    // help text before the option lines, or nullptr
    const char* foot;    // help text after them, or nullptr
    const char* indent;  // before each option line
    int column;          // where help texts start (0: right after the option and the gap)
    int gap;             // at least this many spaces between an option and its help
    bool flight;         // flight style (see above)
    // Where messages and help go through (nullptr: the C library's fprintf).
    int (*print)(std::FILE* f, const char* fmt, ...);
};

enum zq4m_opts_result { ZQ4M_OPTS_BAD = -1, ZQ4M_OPTS_OK = 0, ZQ4M_OPTS_HELP = 1 };

// Matches argv[1..argc-1] against the table and stores the values. Flight style: *bad (when
// given) gets the number of arguments refused.
zq4m_opts_result zq4m_opts_parse(const zq4m_opt_prog& p, std::span<const zq4m_opt> table, int argc, char** argv,
                                 int* bad = nullptr);

// Prints the head, one line per listed option (or group), and the foot.
void zq4m_opts_help(const zq4m_opt_prog& p, std::span<const zq4m_opt> table, std::FILE* f);

// The first step of a program's main: parses; after --help prints the help on standard output
// and returns 0, after a fault prints it on standard error and returns fault_status; returns -1
// when the program goes on.
int zq4m_opts_main(const zq4m_opt_prog& p, std::span<const zq4m_opt> table, int argc, char** argv,
                   int fault_status);

// ---- the records, one maker per kind -------------------------------------------------------

inline constexpr zq4m_opt zq4m_opt_help(const char* name)
{
    return zq4m_opt{name, ZQ4M_OPT_HELP, nullptr, "", nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_alias(const char* name, const char* of)
{
    return zq4m_opt{name, ZQ4M_OPT_ALIAS, of, "", nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_on(const char* name, bool* to, const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_ON, nullptr, help, to, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_off(const char* name, bool* to, const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_OFF, nullptr, help, to, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_count(const char* name, int* to, const char* help, bool prefix = false)
{
    return zq4m_opt{name, ZQ4M_OPT_COUNT, nullptr, help, to, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, prefix};
}
inline constexpr zq4m_opt zq4m_opt_text(const char* name, const char* arg, const char** to, const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_TEXT, arg, help, to, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_list(const char* name, const char* arg, const char** to, int room, int* count,
                                        const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_LIST, arg, help, to, count, room, 0, 0, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_rest(const char* name, const char* arg, char*** to, int* count, const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_REST, arg, help, to, count, 0, 0, 0, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_int(const char* name, const char* arg, int* to, int lo, int hi, const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_INT, arg, help, to, nullptr, 0, lo, hi, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_llong(const char* name, const char* arg, long long* to, long long lo, long long hi,
                                         const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_LLONG, arg, help, to, nullptr, 0, lo, hi, 0, 0, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_u64(const char* name, const char* arg, std::uint64_t* to, const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_U64, arg, help, to, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, false};
}
// n finite numbers in lo..hi (pass -HUGE_VAL / HUGE_VAL for no bound).
inline constexpr zq4m_opt zq4m_opt_reals(const char* name, const char* arg, double* to, int n, double lo, double hi,
                                         const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_REAL, arg, help, to, nullptr, n, 0, 0, lo, hi, nullptr, nullptr, false};
}
inline constexpr zq4m_opt zq4m_opt_real(const char* name, const char* arg, double* to, double lo, double hi,
                                        const char* help)
{
    return zq4m_opt_reals(name, arg, to, 1, lo, hi, help);
}
inline constexpr zq4m_opt zq4m_opt_call(const char* name, const char* arg, void* to,
                                        bool (*parse)(const char* value, void* to), const char* want, const char* help)
{
    return zq4m_opt{name, ZQ4M_OPT_CALL, arg, help, to, nullptr, 0, 0, 0, 0, 0, parse, want, false};
}
