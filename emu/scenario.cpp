// The scenario reader: a keyword a line, every value checked, nothing applied until the
// whole text has been read without a fault.
#include "emu/scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Factor from degrees to radians. Every angle the reader accepts in degrees is stored in radians,
// and so are the rates in radians per second.
constexpr double D2R = 3.14159265358979323846 / 180.0;

struct keyword;

// A pending hot_random line: n pixels at the given level. They are placed only after the whole
// text is read, because the seed line may come later in the file.
struct hot_request {
    int n;
    int level;
};

// What the reader has gathered so far; the scenario is handed out only when all is read.
struct reading {
    // The scenario being built, held on the heap by emu_scenario_parse. Handlers may write into it
    // freely, because on any fault it is dropped and the caller's scenario is never touched.
    emu_scenario* s;
    // Indexed by the keyword's position in KEYWORDS. Zero means not given yet, which works because
    // line numbers start at 1. Repeatable keywords overwrite it, but only once-keywords ever read
    // it.
    int seen_line[32];  // per keyword: the line it was first given on
    hot_request hotreq[EMU_MAX_HOT];
    int nhotreq;
    // Running total of pixels asked for by all hot_random lines, kept so the total can be bounded
    // as each line arrives.
    int nhot_random;
};

// One line: its keyword, its words and its values as numbers.
struct entry {
    const keyword* kw;
    // tok[0] is the keyword and tok[1..] are the value words. They point into the caller's line
    // buffer, so an entry is valid only while that buffer lives.
    char* tok[8];
    // Each value word parsed as a double. Four slots cover the largest nargs in KEYWORDS (jump and
    // slew).
    double v[4];
    int lineno;
};

// A keyword's handler applies the line and returns nullptr, or says what is wrong with it.
using apply_fn = const char* (*)(reading* r, const entry& e);

struct keyword {
    const char* name;
    int nargs;
    bool once;    // sets one value: may appear only once
    bool timed;   // the first value is the time it happens
    const char* usage;
    apply_fn apply;
};

bool whole(double x) { return x == std::floor(x); }

// The event's time is v[0], since only timed keywords call this. The source line is kept, and w
// starts at zero for add_motion to fill. Returns false when the table is full; callers turn that
// into "too many timed events".
bool add_event(emu_scenario* s, const entry& e, int kind, int a, int b, double val)
{
    if (s->nevents >= EMU_MAX_EVENTS)
        return false;
    s->event[s->nevents++] = emu_event{e.v[0], kind, a, b, val, e.lineno, {0, 0, 0}};
    return true;
}

// seed, duration: the run.
const char* set_run(reading* r, const entry& e)
{
    const std::string_view key(e.kw->name);
    if (key == "seed") {
        long long n;
        // The token is re-read as an integer, not taken from v[0]. A double would round seeds
        // above 2^53, and 1.5 would pass. Hex such as 0x10 is accepted here, giving 16.
        if (!emu_parse_int(e.tok[1], 0, &n) || n < 0)
            return "not an unsigned integer";
        r->s->seed = static_cast<std::uint64_t>(n);
    } else {
        if (e.v[0] < 0)
            return "negative duration";
        if (e.v[0] > EMU_MAX_SECONDS)
            return "duration beyond 10000000 seconds";
        r->s->duration = e.v[0];
    }
    return nullptr;
}

// pointing, rate, jitter: where the camera looks and how it moves at the start.
const char* set_attitude(reading* r, const entry& e)
{
    const std::string_view key(e.kw->name);
    const double* v = e.v;
    emu_scenario* s = r->s;
    if (key == "pointing") {
        // Right ascension is half-open: 360 is refused, and the same direction is written as 0.
        if (v[0] < 0 || v[0] >= 360)
            return "right ascension outside 0 to below 360";
        if (v[1] < -90 || v[1] > 90)
            return "declination outside -90..90";
        if (v[2] < -360 || v[2] > 360)
            return "roll outside -360..360";
        s->ra = v[0] * D2R;
        s->dec = v[1] * D2R;
        s->roll = v[2] * D2R;
    } else if (key == "rate") {
        // Each axis is checked before it is stored, so a fault on the third axis leaves the first
        // two written. That is harmless, since the scenario is then discarded.
        for (int i = 0; i < 3; i++) {
            if (std::fabs(v[i]) > 90)
                return "rate beyond 90 degrees per second";
            s->rate[i] = v[i] * D2R;
        }
    } else {
        if (v[0] < 0 || v[0] > 3600)
            return "jitter outside 0..3600 arcseconds";
        // Arcseconds to radians: 3.6 arcsec is 0.001 degree, stored as 0.001 * D2R.
        s->jitter = v[0] * D2R / 3600.0;
    }
    return nullptr;
}

// psf, background, read_noise, electrons, flux_ref: the camera's image and its noise.
const char* set_noise(reading* r, const entry& e)
{
    const std::string_view key(e.kw->name);
    const double v = e.v[0];
    emu_scenario* s = r->s;
    if (key == "psf") {
        if (v < 0.05 || v > 7)
            return "width outside 0.05..7 pixels";
        s->noise.psf_sigma = v;
    } else if (key == "background") {
        if (v < 0 || v > 255)
            return "level outside 0..255";
        s->noise.background = v;
    } else if (key == "read_noise") {
        if (v < 0 || v > 100)
            return "noise outside 0..100";
        s->noise.read_noise = v;
    } else if (key == "electrons") {
        if (v < 0 || v > 1e6)
            return "electrons per count outside 0..1e6";
        s->noise.electrons = v;
    } else {
        if (v < -10 || v > 40)
            return "constant outside -10..40";
        s->flux_ref = v;
    }
    return nullptr;
}

// hot, hot_random: hot pixels at given places, or a count of them placed from the seed at the end.
const char* add_hot(reading* r, const entry& e)
{
    const double* v = e.v;
    emu_scenario* s = r->s;
    if (std::string_view(e.kw->name) == "hot") {
        // A hot pixel must lie on a whole pixel inside the active area: x below EMU_NX and y below
        // EMU_NY, so x = EMU_NX is refused.
        if (!whole(v[0]) || !whole(v[1]) || v[0] < 0 || v[0] >= EMU_NX || v[1] < 0 || v[1] >= EMU_NY)
            return "pixel outside the 740 x 460 active area";
        if (!whole(v[2]) || v[2] < 1 || v[2] > 255)
            return "level outside 1..255";
        // Fixed hot pixels go straight into s->hot in file order, ahead of every random one placed
        // later.
        if (s->nhot >= EMU_MAX_HOT)
            return "too many hot pixels";
        s->hot[s->nhot++] = emu_hot{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])};
        return nullptr;
    }
    if (!whole(v[0]) || v[0] < 1 || v[0] > EMU_MAX_HOT)
        return "count outside 1..256";
    if (!whole(v[1]) || v[1] < 1 || v[1] > 255)
        return "level outside 1..255";
    // The count is checked against the sum of random requests only. Fixed pixels are added on top
    // and counted again by place_random_hot, which refuses the mix if it overflows.
    r->nhot_random += static_cast<int>(v[0]);
    // Every request has n >= 1, so the total bound already limits nhotreq. The second test keeps
    // the hotreq index in range regardless.
    if (r->nhot_random > EMU_MAX_HOT || r->nhotreq >= EMU_MAX_HOT)
        return "too many hot pixels";
    r->hotreq[r->nhotreq++] = hot_request{static_cast<int>(v[0]), static_cast<int>(v[1])};
    return nullptr;
}

// dibs, adc, temp: the board's inputs over time.
const char* add_input(reading* r, const entry& e)
{
    const std::string_view key(e.kw->name);
    const double* v = e.v;
    bool added;
    if (key == "dibs") {
        long long n;
        // The value is re-read from tok[2] as an integer, so 0xfb is accepted and 1.5 is refused.
        // The parsed v[1] is not used.
        if (!emu_parse_int(e.tok[2], 0, &n) || n < 0 || n > 255)
            return "value outside 0..255";
        added = add_event(r->s, e, EMU_EV_DIBS, static_cast<int>(n), 0, 0);
    } else if (key == "adc") {
        if (!whole(v[1]) || v[1] < 0 || v[1] > 15)
            return "input outside 0..15";
        if (v[2] < 0 || v[2] > 5)
            return "volts outside 0..5";
        added = add_event(r->s, e, EMU_EV_ADC, static_cast<int>(v[1]), 0, v[2]);
    } else {
        // The processor temperature stays a double in v. The board temperature goes into the int
        // field a, hence the whole-degree rule.
        if (v[1] < -60 || v[1] > 150 || v[2] < -60 || v[2] > 150)
            return "temperature outside -60..150";
        if (!whole(v[2]))
            return "board temperature is whole degrees";
        added = add_event(r->s, e, EMU_EV_TEMP, static_cast<int>(v[2]), 0, v[1]);
    }
    return added ? nullptr : "too many timed events";
}

// stop, lose: the faults of the video.
const char* add_fault(reading* r, const entry& e)
{
    const double* v = e.v;
    bool added;
    if (std::string_view(e.kw->name) == "stop") {
        if (v[1] <= 0)
            return "stop must last more than 0 seconds";
        if (v[1] > EMU_MAX_SECONDS)
            return "stop beyond 10000000 seconds";
        added = add_event(r->s, e, EMU_EV_STOP, 0, 0, v[1]);
    } else {
        if (v[1] != 10 && v[1] != 11 && v[1] != 15)
            return "line must be 10 (image start), 11 (vertical sync) or 15 (frame-got)";
        if (!whole(v[2]) || v[2] < 1 || v[2] > 1e6)
            return "count outside 1..1000000";
        added = add_event(r->s, e, EMU_EV_LOSE, static_cast<int>(v[1]), static_cast<int>(v[2]), 0);
    }
    return added ? nullptr : "too many timed events";
}

// jump, slew: the camera's motion over time.
const char* add_motion(reading* r, const entry& e)
{
    const double* v = e.v;
    const bool jump = std::string_view(e.kw->name) == "jump";
    // Jump bounds only its declination here. Slew bounds each of its three rates, the same 90
    // degrees per second limit as the rate keyword.
    if (jump && (v[2] < -90 || v[2] > 90))
        return "declination outside -90..90";
    if (!jump)
        for (int i = 1; i < 4; i++)
            if (std::fabs(v[i]) > 90)
                return "rate beyond 90 degrees per second";
    // The event is added first and then its w is filled through the last slot. add_event leaves w
    // at zero, and the new event is always at nevents - 1.
    if (!add_event(r->s, e, jump ? EMU_EV_JUMP : EMU_EV_SLEW, 0, 0, 0))
        return "too many timed events";
    for (int i = 0; i < 3; i++)
        r->s->event[r->s->nevents - 1].w[i] = v[i + 1] * D2R;
    return nullptr;
}

// A keyword's position here is its index into seen_line, so appending needs room there (see the
// static_assert). once marks single-value settings. timed makes check_time validate the first
// value and marks lines that become events.
const keyword KEYWORDS[] = {
    {"seed", 1, true, false, "seed N", set_run},
    {"pointing", 3, true, false, "pointing RA DEC ROLL (degrees)", set_attitude},
    {"rate", 3, true, false, "rate WX WY WZ (degrees per second)", set_attitude},
    {"jitter", 1, true, false, "jitter ARCSEC", set_attitude},
    {"psf", 1, true, false, "psf SIGMA (pixels)", set_noise},
    {"background", 1, true, false, "background COUNTS", set_noise},
    {"read_noise", 1, true, false, "read_noise COUNTS", set_noise},
    {"electrons", 1, true, false, "electrons N (per count)", set_noise},
    {"flux_ref", 1, true, false, "flux_ref MAG", set_noise},
    {"hot", 3, false, false, "hot X Y LEVEL", add_hot},
    {"hot_random", 2, false, false, "hot_random N LEVEL", add_hot},
    {"duration", 1, true, false, "duration SECONDS", set_run},
    {"dibs", 2, false, true, "dibs T VALUE", add_input},
    {"adc", 3, false, true, "adc T AIN VOLTS", add_input},
    {"temp", 3, false, true, "temp T CPU PCB (Celsius)", add_input},
    {"stop", 2, false, true, "stop T SECONDS", add_fault},
    {"lose", 3, false, true, "lose T LINE COUNT", add_fault},
    {"jump", 4, false, true, "jump T RA DEC ROLL (degrees)", add_motion},
    {"slew", 4, false, true, "slew T WX WY WZ (degrees per second)", add_motion},
};
constexpr int NKEYWORDS = sizeof KEYWORDS / sizeof KEYWORDS[0];
// Keeps seen_line large enough for every entry of the table.
static_assert(NKEYWORDS <= static_cast<int>(sizeof(reading::seen_line) / sizeof(int)));

// The line's keyword, its count of values, whether it may come again, and its values as
// numbers: 0, or -1 with the message in err.
int read_entry(reading* r, entry* e, int nt, const char* name, char* err, std::size_t errlen)
{
    int k = 0;
    // Linear search by exact, case-sensitive name.
    while (k < NKEYWORDS && std::strcmp(KEYWORDS[k].name, e->tok[0]) != 0)
        k++;
    if (k == NKEYWORDS) {
        emu_set_err(err, errlen, "%s:%d: unknown keyword \"%s\"", name, e->lineno, e->tok[0]);
        return -1;
    }
    const keyword& kw = KEYWORDS[k];
    e->kw = &kw;
    // nt counts the keyword token too. For example, "pointing 10 20" gives nt = 3, so 2 values
    // against the 3 needed.
    if (nt - 1 != kw.nargs) {
        emu_set_err(err, errlen, "%s:%d: %s takes %d value%s, got %d (%s)", name, e->lineno, kw.name, kw.nargs,
                    kw.nargs == 1 ? "" : "s", nt - 1, kw.usage);
        return -1;
    }
    if (kw.once && r->seen_line[k]) {
        emu_set_err(err, errlen, "%s:%d: %s given twice (first on line %d)", name, e->lineno, kw.name,
                    r->seen_line[k]);
        return -1;
    }
    // The line is recorded before the values are parsed, but any fault ends the parse, so a
    // half-read line is never consulted.
    r->seen_line[k] = e->lineno;
    // Every value must parse as a double, even for seed and dibs, which their handlers re-read as
    // integers. Words such as inf and nan are refused here.
    for (int i = 0; i < kw.nargs; i++) {
        if (!emu_parse_double(e->tok[i + 1], &e->v[i])) {
            emu_set_err(err, errlen, "%s:%d: %s: \"%s\" is not a number (%s)", name, e->lineno, kw.name,
                        e->tok[i + 1], kw.usage);
            return -1;
        }
    }
    return 0;
}

// A timed line's time; nullptr when it is within the run's reach.
const char* check_time(const entry& e)
{
    // Times must lie in 0..EMU_MAX_SECONDS. Untimed keywords pass whatever their first value is.
    if (e.kw->timed && e.v[0] < 0)
        return "time before the start";
    if (e.kw->timed && e.v[0] > EMU_MAX_SECONDS)
        return "time beyond 10000000 seconds";
    return nullptr;
}

// Random hot pixels come from the seed, wherever the seed line stands.
int place_random_hot(reading* r, const char* name, char* err, std::size_t errlen)
{
    emu_scenario* s = r->s;
    emu_rng rng;
    // The generator is seeded from the final seed, mixed with a fixed constant. The same seed
    // therefore always gives the same pixels, whatever line the seed stands on.
    emu_rng_seed(&rng, emu_seed_mix(s->seed, 0x407b1c5ull));
    for (int i = 0; i < r->nhotreq; i++) {
        for (int j = 0; j < r->hotreq[i].n; j++) {
            // The count includes fixed hot pixels already placed, so a mix of hot and hot_random
            // lines can still be refused here.
            if (s->nhot >= EMU_MAX_HOT) {
                emu_set_err(err, errlen, "%s: too many hot pixels (at most %d)", name, EMU_MAX_HOT);
                return -1;
            }
            // Each pixel draws x then y, reduced into the active area by modulo. Requests are
            // served in file order.
            int x = static_cast<int>(emu_rng_next(&rng) % EMU_NX);
            int y = static_cast<int>(emu_rng_next(&rng) % EMU_NY);
            s->hot[s->nhot++] = emu_hot{x, y, r->hotreq[i].level};
        }
    }
    return 0;
}

}  // namespace

void emu_scenario_defaults(emu_scenario* s)
{
    // Everything not set below is zero: no rate, no jitter, no hot pixels, no events, and duration
    // 0, which means no limit.
    std::memset(s, 0, sizeof *s);
    s->seed = 1;
    s->ra = 0.0;
    s->dec = 90.0 * D2R;
    s->roll = 0.0;
    s->noise = EMU_NOISE_DEFAULT;
    s->flux_ref = 17.232;
}

int emu_scenario_parse(emu_scenario* out, const char* text, std::size_t len, const char* name,
                       char* err, std::size_t errlen)
{
    // The scenario is built on the heap and copied into out only at the end. Any early return
    // leaves out exactly as it was.
    std::unique_ptr<emu_scenario> sp(new emu_scenario);
    // Value-initialised, so seen_line starts all zero and both hot counters start at 0.
    reading r{};
    r.s = sp.get();
    emu_scenario_defaults(r.s);

    const char* p = text;
    const char* end = text + len;
    int lineno = 0;
    for (;;) {
        char line[512];
        entry e{};
        // -1 ends the text, -2 is a fault whose message err already carries, and 0 is a blank or
        // comment-only line. Otherwise the result is the number of tokens, and lineno has moved to
        // this line.
        int nt = emu_text_line(name, &p, end, &lineno, line, sizeof line, e.tok, 8, err, errlen);
        if (nt == -1)
            break;
        if (nt == -2)
            return -1;
        if (nt == 0)
            continue;
        e.lineno = lineno;
        if (read_entry(&r, &e, nt, name, err, errlen) < 0)
            return -1;
        // The time is checked before the handler, so handlers can trust v[0] as the time.
        const char* what = check_time(e);
        if (!what)
            what = e.kw->apply(&r, e);
        if (what) {
            emu_set_err(err, errlen, "%s:%d: %s: %s (%s)", name, lineno, e.kw->name, what, e.kw->usage);
            return -1;
        }
    }
    // Random hot pixels are placed only now, when the seed is final.
    if (place_random_hot(&r, name, err, errlen) < 0)
        return -1;
    emu_scenario* s = r.s;
    // A stable sort keeps lines with equal times in file order. emu_scenario_attitude relies on
    // this time order.
    std::stable_sort(s->event, s->event + s->nevents,
                     [](const emu_event& a, const emu_event& b) { return a.t < b.t; });
    std::memcpy(out, s, sizeof *s);
    return 0;
}

int emu_scenario_load(emu_scenario* s, const char* path, char* err, std::size_t errlen)
{
    char* buf = nullptr;
    std::size_t len = 0;
    if (emu_read_file(path, EMU_SCENARIO_MAX_BYTES, &buf, &len, err, errlen) != 0)
        return -1;
    // The buffer is freed whether the parse succeeds or not.
    int r = emu_scenario_parse(s, buf, len, path, err, errlen);
    std::free(buf);
    return r;
}

// The attitude is built piecewise. Start from the scenario pointing at t0 = 0 with the initial
// rate. For each event up to and including t, a jump replaces the attitude and restarts the clock
// but keeps the current rate. A slew first turns the attitude up to its time, then changes the
// rate. Example: rate 0.5 deg/s about z with a slew to zero at 10 s gives 5 degrees of turn at t =
// 15.
void emu_scenario_attitude(const emu_scenario* s, double t, double* A, double* rate)
{
    // Start of the current segment: its attitude, its time and its rate.
    emu_pointing_matrix(A, s->ra, s->dec, s->roll);
    double t0 = 0.0, w[3] = {s->rate[0], s->rate[1], s->rate[2]};
    auto advance = [&](double to) {
        // The rotation vector is the rate times the time since the segment began, applied in place
        // to A.
        const double phi[3] = {w[0] * (to - t0), w[1] * (to - t0), w[2] * (to - t0)};
        emu_rotate(A, A, phi);
        t0 = to;
    };
    for (int i = 0; i < s->nevents && s->event[i].t <= t; i++) {
        const emu_event& e = s->event[i];
        if (e.kind == EMU_EV_JUMP) {
            emu_pointing_matrix(A, e.w[0], e.w[1], e.w[2]);
            t0 = e.t;
        } else if (e.kind == EMU_EV_SLEW) {
            advance(e.t);
            for (int k = 0; k < 3; k++)
                w[k] = e.w[k];
        }
    }
    advance(t);
    // The rate is optional: pass nullptr when only the attitude is wanted.
    if (rate)
        for (int k = 0; k < 3; k++)
            rate[k] = w[k];
}
