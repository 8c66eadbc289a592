// Fuzz target: the option-table parser on arbitrary argument lists (the input split at NUL
// bytes into arguments), against a table with every kind of option, in both styles. A parse
// ends OK, with the help or with a fault; values stay within their ranges; the help prints.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/options.h"

namespace {

int quiet(std::FILE*, const char*, ...)
{
    // Takes the place of the program's printer, so the parse faults and the help are produced but
    // never printed.
    return 0;
}

bool even(const char* v, void* to)
{
    // A custom parser for --even: only text of even length is taken, and its length is stored; an
    // odd length is refused, so len must stay even.
    std::size_t n = std::strlen(v);
    if (n % 2)
        return false;
    *static_cast<std::size_t*>(to) = n;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    // The added NUL terminates the last argument even when the input does not end in one.
    text.push_back('\0');
    std::vector<char*> argv{const_cast<char*>("prog")};
    // Each argument starts just past the previous NUL, so two NULs in a row yield an empty
    // argument.
    for (std::size_t i = 0; i < size; i += std::strlen(&text[i]) + 1)
        argv.push_back(&text[i]);
    argv.push_back(nullptr);
    // argc excludes the terminating null pointer, as for main.
    const int argc = static_cast<int>(argv.size()) - 1;

    const char* name = nullptr;
    const char* list[3] = {};
    char** rest = nullptr;
    // Every destination starts inside its option's range (n 5 in -3..300, real 0.5 in 0..1), so
    // the checks hold whether or not an option is given. The second pass starts from whatever the
    // first left.
    int nlist = 0, nrest = 0, n = 5, count = 0;
    long long big = 0;
    std::uint64_t seed = 0;
    double real = 0.5, three[3] = {};
    bool on = false, off = true;
    std::size_t len = 0;
    const zq4m_opt table[] = {
        zq4m_opt_help("--help"),
        zq4m_opt_alias("-h", "--help"),
        zq4m_opt_text("--name", "NAME", &name, "a name"),
        zq4m_opt_alias("-n", "--name"),
        zq4m_opt_list("--list", "TEXT", list, 3, &nlist, "up to three"),
        zq4m_opt_int("--int", "N", &n, -3, 300, "an integer\nin a range"),
        zq4m_opt_llong("--big", "N", &big, 0, 1LL << 50, "a big one"),
        zq4m_opt_u64("--seed", "N", &seed, "a seed"),
        zq4m_opt_real("--real", "R", &real, 0, 1, nullptr),
        zq4m_opt_reals("--three", "X Y Z", three, 3, -10, HUGE_VAL, "numbers"),
        zq4m_opt_on("--on", &on, ""),
        zq4m_opt_off("--off", &off, "switches"),
        zq4m_opt_count("-verbose", &count, "", true),
        zq4m_opt_call("--even", "TEXT", &len, even, "of even length", "a text"),
        zq4m_opt_rest("--rest", "[ARG...]", &rest, &nrest, "the rest"),
    };
    // Both styles parse the same arguments; flight style indents with a tab and sets column 0, so
    // every help text is placed after the gap alone.
    for (bool flight : {false, true}) {
        const zq4m_opt_prog p = {"prog", "usage: prog\n", "end\n", flight ? "\t" : "  ", flight ? 0 : 14, 1,
                                 flight, quiet};
        int bad = 0;
        zq4m_opts_result r = zq4m_opts_parse(p, table, argc, argv.data(), &bad);
        if (r != ZQ4M_OPTS_OK && r != ZQ4M_OPTS_HELP && r != ZQ4M_OPTS_BAD)
            std::abort();
        // Each bound is one that the parser must keep: ranges, the list count, the even length,
        // and at most one fault or rest entry short of argc.
        if (n < -3 || n > 300 || big < 0 || big > (1LL << 50) || !(real >= 0 && real <= 1) || nlist < 0 ||
            nlist > 3 || len % 2 || nrest < 0 || nrest >= argc || bad < 0 || bad >= argc)
            std::abort();
        // --three accepts anything from -10 up, but parse_real refuses non-finite values, so each
        // element must stay finite.
        for (double t : three)
            if (!(t >= -10) || !std::isfinite(t))
                std::abort();
        for (int i = 0; i < nlist; ++i)
            if (!list[i])
                std::abort();
        zq4m_opts_help(p, table, stdout);
    }
    return 0;
}
