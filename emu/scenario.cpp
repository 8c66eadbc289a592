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

constexpr double D2R = 3.14159265358979323846 / 180.0;

struct keyword {
    const char* name;
    int nargs;
    bool once;    // sets one value: may appear only once
    const char* usage;
};

const keyword KEYWORDS[] = {
    {"seed", 1, true, "seed N"},
    {"pointing", 3, true, "pointing RA DEC ROLL (degrees)"},
    {"rate", 3, true, "rate WX WY WZ (degrees per second)"},
    {"jitter", 1, true, "jitter ARCSEC"},
    {"psf", 1, true, "psf SIGMA (pixels)"},
    {"background", 1, true, "background COUNTS"},
    {"read_noise", 1, true, "read_noise COUNTS"},
    {"electrons", 1, true, "electrons N (per count)"},
    {"flux_ref", 1, true, "flux_ref MAG"},
    {"hot", 3, false, "hot X Y LEVEL"},
    {"hot_random", 2, false, "hot_random N LEVEL"},
    {"duration", 1, true, "duration SECONDS"},
    {"dibs", 2, false, "dibs T VALUE"},
    {"adc", 3, false, "adc T AIN VOLTS"},
    {"temp", 3, false, "temp T CPU PCB (Celsius)"},
    {"stop", 2, false, "stop T SECONDS"},
    {"lose", 3, false, "lose T LINE COUNT"},
    {"jump", 4, false, "jump T RA DEC ROLL (degrees)"},
    {"slew", 4, false, "slew T WX WY WZ (degrees per second)"},
};
constexpr int NKEYWORDS = sizeof KEYWORDS / sizeof KEYWORDS[0];

struct hot_request {
    int n;
    int level;
};

}  // namespace

void emu_scenario_defaults(emu_scenario* s)
{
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
    std::unique_ptr<emu_scenario> sp(new emu_scenario);
    emu_scenario* s = sp.get();
    emu_scenario_defaults(s);
    int seen_line[NKEYWORDS] = {};
    hot_request hotreq[EMU_MAX_HOT];
    int nhotreq = 0, nhot_random = 0;

    const char* p = text;
    const char* end = text + len;
    int lineno = 0;
    for (;;) {
        char line[512];
        char* tok[8];
        int nt = emu_text_line(name, &p, end, &lineno, line, sizeof line, tok, 8, err, errlen);
        if (nt == -1)
            break;
        if (nt == -2)
            return -1;
        if (nt == 0)
            continue;
        int k = 0;
        while (k < NKEYWORDS && std::strcmp(KEYWORDS[k].name, tok[0]) != 0)
            k++;
        if (k == NKEYWORDS) {
            emu_set_err(err, errlen, "%s:%d: unknown keyword \"%s\"", name, lineno, tok[0]);
            return -1;
        }
        const keyword& kw = KEYWORDS[k];
        if (nt - 1 != kw.nargs) {
            emu_set_err(err, errlen, "%s:%d: %s takes %d value%s, got %d (%s)", name, lineno, kw.name,
                    kw.nargs, kw.nargs == 1 ? "" : "s", nt - 1, kw.usage);
            return -1;
        }
        if (kw.once && seen_line[k]) {
            emu_set_err(err, errlen, "%s:%d: %s given twice (first on line %d)", name, lineno, kw.name,
                    seen_line[k]);
            return -1;
        }
        seen_line[k] = lineno;
        // Every value of the line as a number first, then the keyword's own ranges.
        double v[4] = {};
        for (int i = 0; i < kw.nargs; i++) {
            if (!emu_parse_double(tok[i + 1], &v[i])) {
                emu_set_err(err, errlen, "%s:%d: %s: \"%s\" is not a number (%s)", name, lineno,
                        kw.name, tok[i + 1], kw.usage);
                return -1;
            }
        }
        auto bad = [&](const char* what) {
            emu_set_err(err, errlen, "%s:%d: %s: %s (%s)", name, lineno, kw.name, what, kw.usage);
            return -1;
        };
        auto whole = [](double x) { return x == std::floor(x); };
        auto add_event = [&](int kind, int a, int b, double val) {
            if (s->nevents >= EMU_MAX_EVENTS)
                return false;
            s->event[s->nevents++] = emu_event{v[0], kind, a, b, val, lineno, {0, 0, 0}};
            return true;
        };
        std::string_view key(kw.name);
        bool timed = key == "dibs" || key == "adc" || key == "temp" || key == "stop" || key == "lose" ||
                     key == "jump" || key == "slew";
        if (timed && v[0] < 0)
            return bad("time before the start");
        if (key == "seed") {
            long long n;
            if (!emu_parse_int(tok[1], 0, &n) || n < 0)
                return bad("not an unsigned integer");
            s->seed = static_cast<std::uint64_t>(n);
        } else if (key == "pointing") {
            if (v[1] < -90 || v[1] > 90)
                return bad("declination outside -90..90");
            s->ra = v[0] * D2R;
            s->dec = v[1] * D2R;
            s->roll = v[2] * D2R;
        } else if (key == "rate") {
            for (int i = 0; i < 3; i++) {
                if (std::fabs(v[i]) > 90)
                    return bad("rate beyond 90 degrees per second");
                s->rate[i] = v[i] * D2R;
            }
        } else if (key == "jitter") {
            if (v[0] < 0 || v[0] > 3600)
                return bad("jitter outside 0..3600 arcseconds");
            s->jitter = v[0] * D2R / 3600.0;
        } else if (key == "psf") {
            if (v[0] < 0.05 || v[0] > 7)
                return bad("width outside 0.05..7 pixels");
            s->noise.psf_sigma = v[0];
        } else if (key == "background") {
            if (v[0] < 0 || v[0] > 255)
                return bad("level outside 0..255");
            s->noise.background = v[0];
        } else if (key == "read_noise") {
            if (v[0] < 0 || v[0] > 100)
                return bad("noise outside 0..100");
            s->noise.read_noise = v[0];
        } else if (key == "electrons") {
            if (v[0] < 0 || v[0] > 1e6)
                return bad("electrons per count outside 0..1e6");
            s->noise.electrons = v[0];
        } else if (key == "flux_ref") {
            if (v[0] < -10 || v[0] > 40)
                return bad("constant outside -10..40");
            s->flux_ref = v[0];
        } else if (key == "hot") {
            if (!whole(v[0]) || !whole(v[1]) || v[0] < 0 || v[0] >= EMU_NX || v[1] < 0 || v[1] >= EMU_NY)
                return bad("pixel outside the 740 x 460 active area");
            if (!whole(v[2]) || v[2] < 1 || v[2] > 255)
                return bad("level outside 1..255");
            if (s->nhot >= EMU_MAX_HOT)
                return bad("too many hot pixels");
            s->hot[s->nhot++] = emu_hot{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])};
        } else if (key == "hot_random") {
            if (!whole(v[0]) || v[0] < 1 || v[0] > EMU_MAX_HOT)
                return bad("count outside 1..256");
            if (!whole(v[1]) || v[1] < 1 || v[1] > 255)
                return bad("level outside 1..255");
            nhot_random += static_cast<int>(v[0]);
            if (nhot_random > EMU_MAX_HOT || nhotreq >= EMU_MAX_HOT)
                return bad("too many hot pixels");
            hotreq[nhotreq++] = hot_request{static_cast<int>(v[0]), static_cast<int>(v[1])};
        } else if (key == "duration") {
            if (v[0] < 0)
                return bad("negative duration");
            s->duration = v[0];
        } else if (key == "dibs") {
            long long n;
            if (!emu_parse_int(tok[2], 0, &n) || n < 0 || n > 255)
                return bad("value outside 0..255");
            if (!add_event(EMU_EV_DIBS, static_cast<int>(n), 0, 0))
                return bad("too many timed events");
        } else if (key == "adc") {
            if (!whole(v[1]) || v[1] < 0 || v[1] > 15)
                return bad("input outside 0..15");
            if (v[2] < 0 || v[2] > 5)
                return bad("volts outside 0..5");
            if (!add_event(EMU_EV_ADC, static_cast<int>(v[1]), 0, v[2]))
                return bad("too many timed events");
        } else if (key == "temp") {
            if (v[1] < -60 || v[1] > 150 || v[2] < -60 || v[2] > 150)
                return bad("temperature outside -60..150");
            if (!whole(v[2]))
                return bad("board temperature is whole degrees");
            if (!add_event(EMU_EV_TEMP, static_cast<int>(v[2]), 0, v[1]))
                return bad("too many timed events");
        } else if (key == "stop") {
            if (v[1] <= 0)
                return bad("stop must last more than 0 seconds");
            if (!add_event(EMU_EV_STOP, 0, 0, v[1]))
                return bad("too many timed events");
        } else if (key == "lose") {
            if (v[1] != 10 && v[1] != 11 && v[1] != 15)
                return bad("line must be 10 (image start), 11 (vertical sync) or 15 (frame-got)");
            if (!whole(v[2]) || v[2] < 1 || v[2] > 1e6)
                return bad("count outside 1..1000000");
            if (!add_event(EMU_EV_LOSE, static_cast<int>(v[1]), static_cast<int>(v[2]), 0))
                return bad("too many timed events");
        } else if (key == "jump") {
            if (v[2] < -90 || v[2] > 90)
                return bad("declination outside -90..90");
            if (!add_event(EMU_EV_JUMP, 0, 0, 0))
                return bad("too many timed events");
            for (int i = 0; i < 3; i++)
                s->event[s->nevents - 1].w[i] = v[i + 1] * D2R;
        } else if (key == "slew") {
            for (int i = 1; i < 4; i++)
                if (std::fabs(v[i]) > 90)
                    return bad("rate beyond 90 degrees per second");
            if (!add_event(EMU_EV_SLEW, 0, 0, 0))
                return bad("too many timed events");
            for (int i = 0; i < 3; i++)
                s->event[s->nevents - 1].w[i] = v[i + 1] * D2R;
        }
    }
    // Random hot pixels come from the seed, wherever the seed line stands.
    emu_rng r;
    emu_rng_seed(&r, emu_seed_mix(s->seed, 0x407b1c5ull));
    for (int i = 0; i < nhotreq; i++) {
        for (int j = 0; j < hotreq[i].n; j++) {
            if (s->nhot >= EMU_MAX_HOT) {
                emu_set_err(err, errlen, "%s: too many hot pixels (at most %d)", name, EMU_MAX_HOT);
                return -1;
            }
            int x = static_cast<int>(emu_rng_next(&r) % EMU_NX);
            int y = static_cast<int>(emu_rng_next(&r) % EMU_NY);
            s->hot[s->nhot++] = emu_hot{x, y, hotreq[i].level};
        }
    }
    std::stable_sort(s->event, s->event + s->nevents,
                     [](const emu_event& a, const emu_event& b) { return a.t < b.t; });
    std::memcpy(out, s, sizeof *s);
    return 0;
}

int emu_scenario_load(emu_scenario* s, const char* path, char* err, std::size_t errlen)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        emu_set_err(err, errlen, "%s: can't open: %s", path, std::strerror(errno));
        return -1;
    }
    constexpr std::size_t CAP = 1 << 20;
    std::unique_ptr<char[]> buf(new char[CAP]);
    std::size_t len = std::fread(buf.get(), 1, CAP, f);
    bool bad = std::ferror(f), big = len == CAP;
    std::fclose(f);
    if (bad) {
        emu_set_err(err, errlen, "%s: read error", path);
        return -1;
    }
    if (big) {
        emu_set_err(err, errlen, "%s: larger than 1 MiB", path);
        return -1;
    }
    return emu_scenario_parse(s, buf.get(), len, path, err, errlen);
}

void emu_scenario_attitude(const emu_scenario* s, double t, double* A, double* rate)
{
    // Start of the current segment: its attitude, its time and its rate.
    emu_pointing_matrix(A, s->ra, s->dec, s->roll);
    double t0 = 0.0, w[3] = {s->rate[0], s->rate[1], s->rate[2]};
    auto advance = [&](double to) {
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
    if (rate)
        for (int k = 0; k < 3; k++)
            rate[k] = w[k];
}
