// The option-table parser and help printer (lib/options.h).
#include "lib/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

int c_print(std::FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The default printer forwards to vfprintf; the format attribute lets the compiler check its
// calls.
int c_print(std::FILE* f, const char* fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    int n = std::vfprintf(f, fmt, ap);
    va_end(ap);
    return n;
}

using print_fn = int (*)(std::FILE*, const char*, ...);

// Uses the program's print hook when set, and c_print otherwise.
print_fn printer(const zq4m_opt_prog& p) { return p.print ? p.print : c_print; }

bool takes_value(zq4m_opt_kind k)
{
    // These kinds read values; REAL reads o.n of them. Every other kind reads none, so an inline
    // "=value" on it is a fault.
    switch (k) {
    case ZQ4M_OPT_TEXT:
    case ZQ4M_OPT_LIST:
    case ZQ4M_OPT_INT:
    case ZQ4M_OPT_LLONG:
    case ZQ4M_OPT_U64:
    case ZQ4M_OPT_REAL:
    case ZQ4M_OPT_CALL: return true;
    default: return false;
    }
}

// The record whose name is the argument's (flight style: with or without its leading '-', or
// a prefix of a name that allows one); nullptr when none. len: the argument's length to match.
const zq4m_opt* find(const zq4m_opt_prog& p, std::span<const zq4m_opt> t, const char* a, std::size_t len)
{
    // In flight style one leading '-' is dropped from both the argument and the key, so "-verbose"
    // and "verbose" both match "-verbose". A key with prefix set in the table also matches any
    // shorter start of its name.
    if (p.flight && *a == '-') {
        ++a;
        --len;
    }
    for (const zq4m_opt& o : t) {
        const char* key = p.flight && o.name[0] == '-' ? o.name + 1 : o.name;
        std::size_t n = std::strlen(key);
        // strncmp over len characters plus the length test gives an exact match unless a prefix is
        // allowed; the first matching record in table order wins.
        if (std::strncmp(a, key, len) == 0 && (n == len || (p.flight && o.prefix && len < n)))
            return &o;
    }
    return nullptr;
}

const zq4m_opt* resolve(std::span<const zq4m_opt> t, const zq4m_opt* o)
{
    // An alias's arg names its target, and only a record that is not an alias can be the target.
    // With no such record, the result is nullptr and the argument is reported as unknown.
    if (!o || o->kind != ZQ4M_OPT_ALIAS)
        return o;
    for (const zq4m_opt& r : t)
        if (r.kind != ZQ4M_OPT_ALIAS && std::strcmp(r.name, o->arg) == 0)
            return &r;
    return nullptr;
}

// A whole integer: optional sign, then decimal digits or 0x and hexadecimal digits.
bool parse_int(const char* s, long long* out)
{
    // The sign is optional, but a digit must follow it, which refuses empty text and the leading
    // whitespace that strtoll would skip.
    const char* d = s + (*s == '-' || *s == '+');
    if (!std::isdigit(static_cast<unsigned char>(*d)))
        return false;
    // Base 16 only after 0x; otherwise base 10, so "010" reads as 10, not 8. "0x" alone parses 0
    // and stops at the x, so it is refused.
    int base = d[0] == '0' && (d[1] == 'x' || d[1] == 'X') ? 16 : 10;
    char* end = nullptr;
    // errno is cleared so that an ERANGE comes from this call alone.
    errno = 0;
    long long v = std::strtoll(s, &end, base);
    if (*end != '\0' || errno == ERANGE)
        return false;
    *out = v;
    return true;
}

bool parse_u64(const char* s, std::uint64_t* out)
{
    // No sign is accepted, so "-1" is refused rather than wrapping through strtoull.
    if (!std::isdigit(static_cast<unsigned char>(*s)))
        return false;
    int base = s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, base);
    if (*end != '\0' || errno == ERANGE)
        return false;
    *out = v;
    return true;
}

bool parse_real(const char* s, double* out)
{
    // Empty text and leading whitespace, which strtod would skip, are refused.
    if (*s == '\0' || std::isspace(static_cast<unsigned char>(*s)))
        return false;
    char* end = nullptr;
    double v = std::strtod(s, &end);
    // Non-finite results are refused, which covers "inf", "nan" and overflow to infinity.
    if (*end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// Stores one value of option o; false (said) when it is not a good one.
bool store(const zq4m_opt_prog& p, const zq4m_opt& o, const char* v, int k)
{
    print_fn pr = printer(p);
    switch (o.kind) {
    case ZQ4M_OPT_TEXT: *static_cast<const char**>(o.to) = v; return true;
    case ZQ4M_OPT_LIST:
        // A full list is refused; otherwise the argument's own pointer is stored and the count
        // goes up by one.
        if (*o.count >= o.n) {
            pr(stderr, "%s: at most %d %s\n", p.name, o.n, o.name);
            return false;
        }
        static_cast<const char**>(o.to)[(*o.count)++] = v;
        return true;
    case ZQ4M_OPT_INT:
    case ZQ4M_OPT_LLONG: {
        long long n = 0;
        // The bounds are inclusive: with -3..300, "301" is refused as "not an integer in -3..300".
        if (!parse_int(v, &n) || n < o.lo || n > o.hi) {
            pr(stderr, "%s: %s: \"%s\" is not an integer in %lld..%lld\n", p.name, o.name, v, o.lo, o.hi);
            return false;
        }
        if (o.kind == ZQ4M_OPT_INT)
            *static_cast<int*>(o.to) = static_cast<int>(n);
        else
            *static_cast<long long*>(o.to) = n;
        return true;
    }
    case ZQ4M_OPT_U64:
        // parse_u64 writes the destination only on success.
        if (!parse_u64(v, static_cast<std::uint64_t*>(o.to))) {
            pr(stderr, "%s: %s: \"%s\" is not an unsigned integer\n", p.name, o.name, v);
            return false;
        }
        return true;
    case ZQ4M_OPT_REAL: {
        double d = 0;
        if (!parse_real(v, &d) || d < o.rlo || d > o.rhi) {
            // The message depends on which bounds are infinite: both give "not a number", only the
            // upper gives ">= lo", and neither gives the full range.
            if (std::isinf(o.rlo) && std::isinf(o.rhi))
                pr(stderr, "%s: %s: \"%s\" is not a number\n", p.name, o.name, v);
            else if (std::isinf(o.rhi))
                pr(stderr, "%s: %s: \"%s\" is not a number >= %g\n", p.name, o.name, v, o.rlo);
            else
                pr(stderr, "%s: %s: \"%s\" is not a number in %g..%g\n", p.name, o.name, v, o.rlo, o.rhi);
            return false;
        }
        // k indexes the destination array when REAL takes several values.
        static_cast<double*>(o.to)[k] = d;
        return true;
    }
    case ZQ4M_OPT_CALL:
        // The table's own parser decides; o.want completes the "is not ..." message.
        if (!o.parse(v, o.to)) {
            pr(stderr, "%s: %s: \"%s\" is not %s\n", p.name, o.name, v, o.want);
            return false;
        }
        return true;
    default: return false;
    }
}

// Applies option o found at argv[*i] (inline: the value after '=', or nullptr); moves *i past
// the values it takes. 1 when the parse ends here, 0 when it goes on, -1 for a fault (said).
int apply(const zq4m_opt_prog& p, const zq4m_opt& o, const char* inline_value, int argc, char** argv, int* i)
{
    print_fn pr = printer(p);
    // An inline value is possible only in the non-flight "--name=value" form.
    if (inline_value && !takes_value(o.kind)) {
        pr(stderr, "%s: %s takes no value\n", p.name, o.name);
        return -1;
    }
    switch (o.kind) {
    case ZQ4M_OPT_HELP: return 1;
    case ZQ4M_OPT_ON: *static_cast<bool*>(o.to) = true; return 0;
    case ZQ4M_OPT_OFF: *static_cast<bool*>(o.to) = false; return 0;
    case ZQ4M_OPT_COUNT:
        if (o.to)
            ++*static_cast<int*>(o.to);
        return 0;
    // REST takes every argument after it, even ones that look like options, and setting *i to argc
    // ends the outer loop.
    case ZQ4M_OPT_REST:
        *static_cast<char***>(o.to) = argv + *i + 1;
        *o.count = argc - *i - 1;
        *i = argc;
        return 1;
    default: break;
    }
    // The inline value counts as the first value. For example, "--three=1 2 3" has want 3 and have
    // 1 + 2.
    const int want = o.kind == ZQ4M_OPT_REAL ? o.n : 1;
    const int have = (inline_value ? 1 : 0) + (argc - *i - 1);
    // When values are short, *i moves to argc, so the parse scans nothing further.
    if (have < want) {
        if (want == 1)
            pr(stderr, "%s: %s needs a value\n", p.name, o.name);
        else
            pr(stderr, "%s: %s needs %d values\n", p.name, o.name, want);
        *i = argc;
        return -1;
    }
    for (int k = 0; k < want; ++k) {
        // Each value taken moves *i past it, so the outer loop's ++i lands on the next unread
        // argument.
        const char* v = k == 0 && inline_value ? inline_value : argv[++*i];
        // A bad value stops the option, but values stored before it stay; in flight style the
        // parse goes on after the bad value.
        if (!store(p, o, v, k))
            return -1;
    }
    return 0;
}

}  // namespace

zq4m_opts_result zq4m_opts_parse(const zq4m_opt_prog& p, std::span<const zq4m_opt> table, int argc, char** argv,
                                 int* bad)
{
    print_fn pr = printer(p);
    int refused = 0;
    zq4m_opts_result result = ZQ4M_OPTS_OK;
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        std::size_t len = std::strlen(a);
        const char* inline_value = nullptr;
        // Only a non-flight "--" argument is split at '='. For example, "--name=x" matches with
        // len 6 and inline value "x"; single-dash and flight arguments are matched whole.
        if (!p.flight && a[0] == '-' && a[1] == '-') {
            if (const char* eq = std::strchr(a, '=')) {
                len = static_cast<std::size_t>(eq - a);
                inline_value = eq + 1;
            }
        }
        const zq4m_opt* o = resolve(table, find(p, table, a, len));
        int r = -1;
        if (!o) {
            if (p.flight)
                pr(stderr, "%s: bad arg (%s)\n", p.name, a);
            else if (a[0] == '-')
                pr(stderr, "%s: unknown option %s\n", p.name, a);
            else
                pr(stderr, "%s: unexpected argument %s\n", p.name, a);
        } else {
            r = apply(p, *o, inline_value, argc, argv, &i);
        }
        // 1 comes from HELP or REST; only HELP changes the result, so REST ends the parse as OK.
        if (r == 1) {
            if (o->kind == ZQ4M_OPT_HELP)
                result = ZQ4M_OPTS_HELP;
            break;
        }
        // Non-flight parsing stops at the first fault with BAD; flight style counts the fault and
        // goes on, keeping OK, so the count in *bad tells them apart.
        if (r < 0) {
            ++refused;
            if (!p.flight) {
                result = ZQ4M_OPTS_BAD;
                break;
            }
        }
    }
    if (bad)
        *bad = refused;
    return result;
}

void zq4m_opts_help(const zq4m_opt_prog& p, std::span<const zq4m_opt> table, std::FILE* f)
{
    print_fn pr = printer(p);
    if (p.head)
        pr(f, "%s", p.head);
    // add cuts text silently once the 512-byte line is full.
    char line[512];
    std::size_t len = 0;
    auto add = [&](const char* s, std::size_t n) {
        n = std::min(n, sizeof line - 1 - len);
        std::memcpy(line + len, s, n);
        len += n;
        line[len] = '\0';
    };
    auto add_str = [&](const char* s) { add(s, std::strlen(s)); };
    auto flush = [&]() {
        pr(f, "%s\n", line);
        len = 0;
        line[0] = '\0';
    };
    line[0] = '\0';
    for (const zq4m_opt& o : table) {
        if (o.kind == ZQ4M_OPT_HELP || o.kind == ZQ4M_OPT_ALIAS)
            continue;
        // The first entry on a line gets the indent; an entry that follows one with no help joins
        // the line after a space.
        add_str(len ? " " : p.indent);
        add_str(o.name);
        if (o.arg) {
            add_str(" ");
            add_str(o.arg);
        }
        // An empty help string ends the line without text, while a null one leaves the entry on
        // the line for the next.
        if (!o.help)
            continue;  // listed with the next one
        if (*o.help) {
            // Pads to the help column with at least gap spaces. For example, column 14 with "
            // --int N" (9 characters) adds 5, while flight's column 0 always gives the gap alone.
            int pad = p.column - static_cast<int>(len);
            for (int k = pad < p.gap ? p.gap : pad; k > 0; --k)
                add_str(" ");
            // Each newline in a help text starts a new printed line, indented to the help column.
            for (const char* h = o.help;;) {
                const char* nl = std::strchr(h, '\n');
                add(h, nl ? static_cast<std::size_t>(nl - h) : std::strlen(h));
                if (!nl)
                    break;
                flush();
                for (int k = 0; k < p.column; ++k)
                    add_str(" ");
                h = nl + 1;
            }
        }
        flush();
    }
    // An entry with no help that ends the table is still printed.
    if (len)
        flush();
    if (p.foot)
        pr(f, "%s", p.foot);
}

int zq4m_opts_main(const zq4m_opt_prog& p, std::span<const zq4m_opt> table, int argc, char** argv, int fault_status)
{
    // -1 means go on; help asked for prints to stdout and returns 0; a fault prints the help to
    // stderr and returns fault_status.
    switch (zq4m_opts_parse(p, table, argc, argv)) {
    case ZQ4M_OPTS_OK: return -1;
    case ZQ4M_OPTS_HELP: zq4m_opts_help(p, table, stdout); return 0;
    default: zq4m_opts_help(p, table, stderr); return fault_status;
    }
}
