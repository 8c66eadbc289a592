// The language's support: keyword table and lookup, the saved-string ring, angles, the parse
// entry, the error message and the requests to the frame manager.
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "cmd/cmd.h"
#include "cmd/parse.hpp"
#include "lib/runtime.h"
#include "lib/work.h"

// Scanner input: one command line, NUL-terminated at zq4mcount; zq4mindex is the read position,
// which loaders set back to 0. The settings reader caps a line to this buffer's size.
char zq4mcmdbuf[1024];
int zq4mindex;
int zq4mcount;

// Filled by zq4m_monitor_start; each stays null if its attach failed.
std::uint8_t* zq4m_cmd_rama;
std::uint8_t* zq4m_cmd_ramb;
std::uint8_t* zq4m_cmd_gram;

// The quit command kills through this pointer, so tests and the fuzz harness can put a recorder or
// a no-op in place of the real kill.
int (*zq4m_cmd_kill)(int pid, int sig) = [](int pid, int sig) { return ::kill(pid, sig); };

// ---- keywords -----------------------------------------------------------------------------------
const zq4m_keyword keywords[] = {
#include "cmd/keywords.inc"
    {0, nullptr},
};
// The table must hold exactly 130 keywords plus the terminating entry, and the token numbers below
// must keep these values, or the build fails.
static_assert(sizeof keywords / sizeof keywords[0] == 131, "130 keywords and the end entry");
static_assert(ACQUIRE == 257 && BLOCK == 269 && BPR == 270 && Z2 == 386 && INTEGER == 387 && SIGNEDINT == 390 &&
              REAL == 391 && VOLTS == 393 && UNKNOWN == 400 && NEWLINE == 404);

// Returns 1 when word is a prefix of keyword text; an empty word matches every keyword.
int match(const char* text, const char* word)
{
    return std::strncmp(text, word, std::strlen(word)) == 0 ? 1 : 0;
}

int lookup(const char* word)
{
    // An exact match wins first, so a keyword that is also the prefix of a longer one can still be
    // typed in full.
    for (const zq4m_keyword* k = keywords; k->token; ++k)
        if (std::strcmp(k->text, word) == 0)
            return k->token;
    int n = 0;
    const zq4m_keyword* last = nullptr;
    for (const zq4m_keyword* k = keywords; k->token; ++k)
        if (match(k->text, word)) {
            ++n;
            last = k;
        }
    // A prefix is accepted when it names exactly one keyword; for example "st" names five and is
    // refused.
    if (n == 1)
        return last->token;
    if (n == 0)
        return UNKNOWN;
    zq4m::fprintf(stdout, "ambiguous keyword %s:\n", word);
    for (const zq4m_keyword* k = keywords; k->token; ++k)
        if (match(k->text, word))
            zq4m::fprintf(stdout, "\t%s\n", k->text);
    // The parser takes 0 as end of input, so a complete command before an ambiguous word still
    // runs.
    return 0;
}

// ---- saved strings ------------------------------------------------------------------------------
namespace {
// A ring of 128 slots of 80 bytes. A returned string stays intact until 128 later saves reuse its
// slot, and text is cut to 79 characters.
char saved[128][80];
int saved_next;
}  // namespace

char* s_save(const char* text)
{
    char* slot = saved[saved_next];
    saved_next = (saved_next + 1) % 128;
    std::strncpy(slot, text, 79);
    slot[79] = '\0';
    return slot;
}

// ---- angles -------------------------------------------------------------------------------------
double cmd_angle(int family, const char* first, const char* second, const char* third)
{
    // Radians per hour (π/12) or per degree (π/180).
    const double scale = family == CMD_HOURS ? 0.2617993877991494 : 0.017453292519943295;
    const char* lead = first ? first : second ? second : third;
    // The sign of the first written component applies to the later ones. For "-1d 30'": -1 +
    // (-1)(30/60) = -1.5 degrees. For "1d -30'", sigma is +1, so the result is 1 - 0.5 = 0.5.
    double sigma = lead && lead[0] == '-' ? -1.0 : 1.0;
    double v = 0.0;
    if (first)
        v = std::strtod(first, nullptr);
    if (second)
        v += (first ? sigma : 1.0) * std::strtod(second, nullptr) / 60.0;
    if (third)
        v += (first || second ? sigma : 1.0) * std::strtod(third, nullptr) / 3600.0;
    return v * scale;
}

// ---- parse entry and errors ---------------------------------------------------------------------
int yyparse();

int zq4m_cmd_parse()
{
    // The pending settings replay runs even when the line failed to parse.
    int r = yyparse() == 0 ? 0 : 1;
    zq4m_cmd_replay_pending();
    return r;
}

void yyerror(const char* message)
{
    // Bison's default message is reworded to the text the monitor reports.
    if (std::strcmp(message, "syntax error") == 0)
        message = "parse error";
    zq4m::fprintf(stderr, "%s at '%s'\n", message, zq4m_cmd_token_text());
}

// ---- requests to the frame manager --------------------------------------------------------------
int send2mgr(int code, int argument)
{
    int r = zq4mReportForWork("send2mgr", ZQ4M_WID_MON, code, argument);
    if (r == -1) {
        zq4m::fprintf(stderr, "%s: send failed\n", "send2mgr");
        return -1;
    }
    // A stop reply ends the whole monitor with status 0; any other reply is handed back.
    if (r == ZQ4M_RELEASE_STOP)
        std::exit(0);
    return r;
}

// The bank status words are shared with the frame manager, which moves its capture bits in
// them at every frame: each change is one atomic read-modify-write, as the manager's are.
void zq4m_bank_set(std::uint32_t* word, std::uint32_t bits) { std::atomic_ref<std::uint32_t>(*word).fetch_or(bits); }
void zq4m_bank_clear(std::uint32_t* word, std::uint32_t bits)
{
    std::atomic_ref<std::uint32_t>(*word).fetch_and(~bits);
}

void ram_a_enable()
{
    // The enable bit changes before request 10 goes to the manager; the other three bank calls
    // keep the same order.
    zq4m_bank_set(&zq4813->rama_status, ZQ4M_BANK_ENABLE);
    send2mgr(10, 0);
}
void ram_a_disable()
{
    zq4m_bank_clear(&zq4813->rama_status, ZQ4M_BANK_ENABLE);
    send2mgr(10, 0);
}
void ram_b_enable()
{
    zq4m_bank_set(&zq4813->ramb_status, ZQ4M_BANK_ENABLE);
    send2mgr(10, 0);
}
void ram_b_disable()
{
    zq4m_bank_clear(&zq4813->ramb_status, ZQ4M_BANK_ENABLE);
    send2mgr(10, 0);
}

// Repetitions and pause that every gain command hands to zq4m_gain_set.
int gainreps = 4;
int gsleep = 0;
