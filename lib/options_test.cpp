// The option tables: parsing every kind of value, the faults and their messages, both styles,
// and the help drawn from the same table.
#include "lib/options.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Every message from the parser and the help printer is appended here, whichever stream it was
// aimed at; run and each help check clear it first, so a case sees only its own output.
std::string g_out;          // what the parser and the printer said
// Kept alive after run returns because REST stores a pointer into this vector's own array, and
// TEXT and LIST values are its entries; the checks read them after the parse.
std::vector<char*> g_argv;  // the last arguments parsed (values point into them)

// Formats into a fixed 1024-byte buffer, so longer text would be cut; the FILE is ignored, which
// is why help sent to stderr or stdout still lands in g_out.
int capture(std::FILE*, const char* fmt, ...)
{
    char buf[1024];
    std::va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_out += buf;
    return n;
}

// A CALL parser: anything but exactly "yes" or "no" returns false and leaves the target untouched,
// while "yes" stores true and "no" stores false.
bool yes_no(const char* v, void* to)
{
    if (std::strcmp(v, "yes") && std::strcmp(v, "no"))
        return false;
    *static_cast<bool*>(to) = !std::strcmp(v, "yes");
    return true;
}

// Each default differs from what the tests pass in (keep starts true, n starts 3), so every
// expectation proves that the parser stored something.
struct values {
    const char* name = nullptr;
    int n = 3;
    long long big = -1;
    std::uint64_t seed = 7;
    double ratio = 0.25;
    double rate[3] = {0, 0, 0};
    bool on = false, keep = true, word = false;
    int verbose = 0;
    const char* cmd[2] = {};
    int ncmd = 0;
    char** rest = nullptr;
    int nrest = 0;
};

// The records hold pointers into this object's own v, so a table must never be copied; each case
// builds a fresh one. The order of the records also fixes the help: --on, having a null help,
// shares --no-keep's line.
struct table {
    values v;
    zq4m_opt opt[15];
    explicit table()
        : opt{
              zq4m_opt_help("--help"),
              zq4m_opt_alias("-h", "--help"),
              zq4m_opt_text("--name", "NAME", &v.name, "a name"),
              zq4m_opt_alias("-N", "--name"),
              zq4m_opt_int("--n", "N", &v.n, 1, 10, "a count\nof things"),
              zq4m_opt_llong("--big", "N", &v.big, 0, 1LL << 40, "a big one"),
              zq4m_opt_u64("--seed", "N", &v.seed, "seed"),
              zq4m_opt_real("--ratio", "R", &v.ratio, 0, 1, "a ratio"),
              zq4m_opt_reals("--rate", "X Y Z", v.rate, 3, -HUGE_VAL, HUGE_VAL, "a rate"),
              zq4m_opt_on("--on", &v.on, nullptr),
              zq4m_opt_off("--no-keep", &v.keep, "switches"),
              zq4m_opt_count("--verbose", &v.verbose, ""),
              zq4m_opt_call("--word", "W", &v.word, yes_no, "yes or no", "a word"),
              zq4m_opt_list("--cmd", "TEXT", v.cmd, 2, &v.ncmd, "a command"),
              zq4m_opt_rest("--rest", "[ARG...]", &v.rest, &v.nrest, "the rest"),
          }
    {
    }
};

// Two-space indent, help column 14, gap 2: "  --n N" is 7 characters and gets 7 spaces, while "
// --name NAME" is 13, so the gap of 2 wins over the column.
const zq4m_opt_prog GROUND = {"t", "usage: t [options]\n", "the end\n", "  ", 14, 2, false, capture};

// Builds a real argv, with "t" in slot 0 and a trailing null that argc leaves out, and clears
// g_out so each call's messages stand alone.
zq4m_opts_result run(const zq4m_opt_prog& p, std::span<const zq4m_opt> t, std::vector<const char*> args,
                     int* bad = nullptr)
{
    g_argv = {const_cast<char*>("t")};
    for (const char* a : args)
        g_argv.push_back(const_cast<char*>(a));
    g_argv.push_back(nullptr);
    g_out.clear();
    return zq4m_opts_parse(p, t, static_cast<int>(g_argv.size()) - 1, g_argv.data(), bad);
}

// The values sit on their bounds to show the ranges are inclusive: "0x0a" is 10 = hi,
// 1099511627776 is 1 << 40, the seed is the largest uint64 and the ratio is 1. --rest swallows
// "--bogus" and "z" unread, so no fault is raised.
TEST(Options, GoodArgumentsGoWhereTheTableSays)
{
    table t;
    ASSERT_EQ(run(GROUND, t.opt,
                  {"-N", "x", "--n", "0x0a", "--big=1099511627776", "--seed", "18446744073709551615", "--ratio", "1",
                   "--rate", "1.5", "-2", "3e1", "--on", "--no-keep", "--verbose", "--verbose", "--word", "yes",
                   "--cmd", "a", "--cmd=b", "--rest", "--bogus", "z"}),
              ZQ4M_OPTS_OK)
        << g_out;
    EXPECT_EQ(g_out, "");
    EXPECT_STREQ(t.v.name, "x");
    EXPECT_EQ(t.v.n, 10);
    EXPECT_EQ(t.v.big, 1LL << 40);
    EXPECT_EQ(t.v.seed, 18446744073709551615ull);
    EXPECT_EQ(t.v.ratio, 1.0);
    EXPECT_EQ(t.v.rate[0], 1.5);
    EXPECT_EQ(t.v.rate[1], -2.0);
    EXPECT_EQ(t.v.rate[2], 30.0);
    EXPECT_TRUE(t.v.on);
    EXPECT_FALSE(t.v.keep);
    EXPECT_EQ(t.v.verbose, 2);
    EXPECT_TRUE(t.v.word);
    ASSERT_EQ(t.v.ncmd, 2);
    EXPECT_STREQ(t.v.cmd[1], "b");
    ASSERT_EQ(t.v.nrest, 2);
    // The first argument after --rest, proving it was taken as it stood rather than parsed as an
    // option.
    EXPECT_STREQ(t.v.rest[0], "--bogus");
}

// Only the first fault is said: in the first case --bogus ends the parse before --help is seen,
// and in the help case -h ends it before --bogus is reached, so nothing is printed.
TEST(Options, AFaultIsNamedAndEndsTheParse)
{
    struct Case {
        std::vector<const char*> args;
        zq4m_opts_result want;
        const char* said;
    } cases[] = {
        {{"--bogus", "--help"}, ZQ4M_OPTS_BAD, "t: unknown option --bogus\n"},
        {{"stray"}, ZQ4M_OPTS_BAD, "t: unexpected argument stray\n"},
        {{"--nam", "x"}, ZQ4M_OPTS_BAD, "t: unknown option --nam\n"},
        {{"--name"}, ZQ4M_OPTS_BAD, "t: --name needs a value\n"},
        {{"--n", "5x"}, ZQ4M_OPTS_BAD, "t: --n: \"5x\" is not an integer in 1..10\n"},
        {{"--n", "11"}, ZQ4M_OPTS_BAD, "t: --n: \"11\" is not an integer in 1..10\n"},
        {{"--n", " 5"}, ZQ4M_OPTS_BAD, "t: --n: \" 5\" is not an integer in 1..10\n"},
        {{"--n", ""}, ZQ4M_OPTS_BAD, "t: --n: \"\" is not an integer in 1..10\n"},
        {{"--big", "99999999999999999999"}, ZQ4M_OPTS_BAD,
         "t: --big: \"99999999999999999999\" is not an integer in 0..1099511627776\n"},
        {{"--seed", "-1"}, ZQ4M_OPTS_BAD, "t: --seed: \"-1\" is not an unsigned integer\n"},
        {{"--ratio", "nan"}, ZQ4M_OPTS_BAD, "t: --ratio: \"nan\" is not a number in 0..1\n"},
        {{"--ratio", "1.01"}, ZQ4M_OPTS_BAD, "t: --ratio: \"1.01\" is not a number in 0..1\n"},
        {{"--rate", "1", "inf", "2"}, ZQ4M_OPTS_BAD, "t: --rate: \"inf\" is not a number\n"},
        {{"--rate", "1", "2"}, ZQ4M_OPTS_BAD, "t: --rate needs 3 values\n"},
        {{"--on=1"}, ZQ4M_OPTS_BAD, "t: --on takes no value\n"},
        {{"--word", "maybe"}, ZQ4M_OPTS_BAD, "t: --word: \"maybe\" is not yes or no\n"},
        {{"--cmd", "a", "--cmd", "b", "--cmd", "c"}, ZQ4M_OPTS_BAD, "t: at most 2 --cmd\n"},
        {{"--on", "-h", "--bogus"}, ZQ4M_OPTS_HELP, ""},
        {{"--help"}, ZQ4M_OPTS_HELP, ""},
    };
    // A fresh table per case, so values stored by an earlier case cannot satisfy a later one.
    for (const auto& c : cases) {
        table t;
        EXPECT_EQ(run(GROUND, t.opt, c.args), c.want) << c.args[0];
        EXPECT_EQ(g_out, c.said) << c.args[0];
    }
}

// Flight style: a leading '-' is optional, some names take any prefix, and a fault is said and
// skipped while the rest still counts.
TEST(Options, FlightStyleSaysABadArgumentAndGoesOn)
{
    // Plain locals shared by all cases; they are reset before each run.
    int verbose = 0;
    bool raw = true, lis = true;
    const zq4m_opt opt[] = {
        zq4m_opt_help("-help"),
        zq4m_opt_count("-verbose", &verbose, "", true),
        zq4m_opt_on("-raw", &raw, ""),
        zq4m_opt_off("-cooked", &raw, ""),
        zq4m_opt_off("-lis", &lis, "(disable lost-in-space)"),
    };
    // Flight style with a tab indent, column 0 and gap 1, and with no head or foot.
    const zq4m_opt_prog flight = {"vexa", nullptr, nullptr, "\t", 0, 1, true, capture};
    struct Case {
        std::vector<const char*> args;
        zq4m_opts_result want;
        int verbose, bad;
        bool raw, lis;
        const char* said;
    } cases[] = {
        {{"-verb", "v", "", "-", "verbose"}, ZQ4M_OPTS_OK, 5, 0, true, true, ""},
        {{"-lis", "bogus", "cooked", "--raw", "-verbosex"}, ZQ4M_OPTS_OK, 0, 3, false, false,
         "vexa: bad arg (bogus)\nvexa: bad arg (--raw)\nvexa: bad arg (-verbosex)\n"},
        {{"-li", "-he"}, ZQ4M_OPTS_OK, 0, 2, true, true, "vexa: bad arg (-li)\nvexa: bad arg (-he)\n"},
        {{"bogus", "help", "-lis"}, ZQ4M_OPTS_HELP, 0, 1, true, true, "vexa: bad arg (bogus)\n"},
    };
    for (const auto& c : cases) {
        verbose = 0;
        raw = lis = true;
        // Starts at -1 so the check proves the parser wrote the count even when it is zero.
        int bad = -1;
        // In the last case "help" ends the parse, so "-lis" is never reached and lis stays true,
        // while the "bogus" before it still counts as 1.
        EXPECT_EQ(run(flight, opt, c.args, &bad), c.want) << c.args[0];
        EXPECT_EQ(verbose, c.verbose) << c.args[0];
        EXPECT_EQ(bad, c.bad) << c.args[0];
        EXPECT_EQ(raw, c.raw) << c.args[0];
        EXPECT_EQ(lis, c.lis) << c.args[0];
        EXPECT_EQ(g_out, c.said) << c.args[0];
    }
    g_out.clear();
    // The help goes to stderr here, yet capture collects it all the same; the help-kind record is
    // left out, and each "" help gives the option a line of its own.
    zq4m_opts_help(flight, opt, stderr);
    EXPECT_EQ(g_out, "\t-verbose\n\t-raw\n\t-cooked\n\t-lis (disable lost-in-space)\n");
}

// Checks the listing rules against GROUND: a '\n' in a help text continues at column 14, a null
// help joins the next line, "" stands alone, and help and alias records are absent.
TEST(Options, HelpListsEveryOptionOnce)
{
    table t;
    g_out.clear();
    zq4m_opts_help(GROUND, t.opt, stdout);
    EXPECT_EQ(g_out, "usage: t [options]\n"
                     "  --name NAME  a name\n"
                     "  --n N       a count\n"
                     "              of things\n"
                     "  --big N     a big one\n"
                     "  --seed N    seed\n"
                     "  --ratio R   a ratio\n"
                     "  --rate X Y Z  a rate\n"
                     "  --on --no-keep  switches\n"
                     "  --verbose\n"
                     "  --word W    a word\n"
                     "  --cmd TEXT  a command\n"
                     "  --rest [ARG...]  the rest\n"
                     "the end\n");
    // A name counts as listed only when a space comes before it and a space or newline after it,
    // so " --n" inside " --name" (next 'a') or " --no-keep" (next 'o') is skipped and only " --n
    // N" matches.
    auto listed = [&](const char* name) {
        const std::string key = std::string(" ") + name;
        for (std::size_t at = g_out.find(key); at != std::string::npos; at = g_out.find(key, at + 1)) {
            char next = g_out[at + key.size()];
            if (next == ' ' || next == '\n')
                return true;
        }
        return false;
    };
    for (const zq4m_opt& o : t.opt)
        EXPECT_EQ(listed(o.name), o.kind != ZQ4M_OPT_HELP && o.kind != ZQ4M_OPT_ALIAS) << o.name;
}

}  // namespace
