// The ground station's page: its state and the server (see web.h).
#include "ground/web.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <numbers>
#include <regex>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "att/rep.h"
#include "att/vec.h"
#include "ground/web_assets.h"
#include "lis/lis.h"

using json = nlohmann::json;

namespace {

constexpr double DEG = 180.0 / std::numbers::pi;
constexpr double ARCSEC = DEG * 3600;
constexpr int IMG_W = 740, IMG_H = 460;        // active area
constexpr int IMG_X0 = 210, IMG_Y0 = 40;       // its place in the stored frame
constexpr int REPLIES = 256;                   // replies and notes kept
constexpr int REPLY_TEXT = 240;
constexpr int ERRS = 600;                      // attitude error samples kept
constexpr int CMDS = 32;                       // commands waiting for the main loop
constexpr int TRUTH_RING = 256;                // truth exposures kept
constexpr int TRUTH_STARS = 200;               // stars kept of each
constexpr double TRUTH_MAX_HIP = 1e9;          // largest catalogue number a star line may carry
constexpr double TRUTH_MAX_XY = 1e6;           // largest |position| or |magnitude| a star line may carry
constexpr int MAX_STREAMS = 4;                 // pages served at once
constexpr int NHK = 16;

// One point of the time plots: taken at every status packet of the primary GSE line.
struct sample {
    double t;
    double ra, dec, roll;      // from the last ACS packet (NaN when there is none fresh)
    double dac_as[3];          // DAC 1..3 as error angles, arc seconds
    double dac4;
    double mag;
    double hk[NHK];            // analogue inputs in engineering units (NaN until seen)
};

struct err_sample {
    double t;
    double e[3];               // arc seconds about x, y, z
};

struct reply {
    long long id;
    double t;
    int line;                  // 0 for the station's own notes
    char kind;                 // '>' framed text, '|' unframed text, '*' note
    char text[REPLY_TEXT];
};

struct truth_star {
    int hip;
    float mag;
    float x, y;
};

struct truth_exp {
    long long n;
    double A[9];
    int nstar;
    truth_star star[TRUTH_STARS];
};

using pos = std::pair<double, double>;

// A star catalogue file of the identification, as the worker loads it: the catalogue number of
// every table entry, and the check of the table the worker telemeters.
struct star_table {
    std::string path;
    struct timespec mtime{};
    off_t size = -1;
    std::vector<std::int32_t> number;
    int loaded = 0;
    std::uint16_t crc = 0;
};

}  // namespace

struct gnd_web {
    gnd_web_config cfg;
    std::vector<std::string> framings;
    char token[33];
    int wake_fd = -1;

    std::mutex mu;
    std::condition_variable tick_cv;
    long long ticks = 0;
    double t0 = 0, now = 0;
    gnd_summary sum;

    std::vector<sample> samples;        // ring of cfg.history
    long long nsamples = 0;
    err_sample errs[ERRS];
    long long nerrs = 0;
    reply replies[REPLIES];
    long long nreplies = 0;
    gnd_web_cmd cmds[CMDS];
    long long cmd_head = 0, cmd_tail = 0, cmd_ids = 0;

    // Image: the latest frame of image lines, or the picture of the latest compressed image.
    std::vector<std::uint8_t> image;
    long long image_version = 0;
    int image_lines = 0;               // distinct lines of the image being received
    int image_done = 0;                // the image ended (or a decoded image is whole)
    int image_cut = 0;                 // the compressed image ended without its image end
    int image_planes = 0, image_bit = -1;
    char image_source[16] = "none";
    std::vector<std::uint8_t> line_seen;
    std::string picture;               // PNG bytes of the compressed image's picture

    // The emulator's truth.
    std::string truth_path;
    int truth_fd = -1;
    std::string truth_partial;
    std::unique_ptr<truth_exp> truth_cur;
    std::unique_ptr<truth_exp[]> truth_ring;
    long long ntruth = 0;
    bool truth_in_rec = false;
    std::vector<pos> acq_key;          // acquisition targets the reference was matched for
    bool have_then = false;
    double A_then[9];
    double err_last[3] = {NAN, NAN, NAN};
    double err_t = 0;

    // The identification's star catalogues (normal and custom), for the catalogue numbers of
    // the stars the tracker identified.
    star_table stars[2];
    bool err_inertial = false;         // the last error is of the inertial attitude

    // The server, and its routes for gnd_web_request.
    httplib::Server svr;
    struct route_entry {
        std::string method;
        std::regex re;
        httplib::Server::Handler handler;
    };
    std::vector<route_entry> routes;
    bool routed = false;
    std::thread server, ticker;
    std::atomic<bool> stopping{false};
    std::atomic<int> streams{0};
    int port = -1;
};

namespace {

double mono_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void add_reply(gnd_web* w, int line, char kind, const char* text, int n)
{
    reply& r = w->replies[w->nreplies % REPLIES];
    r.id = w->nreplies++;
    r.t = w->now - w->t0;
    r.line = line;
    r.kind = kind;
    int k = 0;
    for (int i = 0; i < n && k < REPLY_TEXT - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r')
            continue;
        r.text[k++] = (c == '\n' || (c >= 0x20 && c < 0x7F)) ? static_cast<char>(c) : '.';
    }
    while (k > 0 && r.text[k - 1] == '\n')
        --k;
    r.text[k] = 0;
}

void take_sample(gnd_web* w, double t)
{
    const gnd_summary& s = w->sum;
    sample& x = w->samples[static_cast<std::size_t>(w->nsamples % w->cfg.history)];
    ++w->nsamples;
    x.t = t - w->t0;
    x.ra = x.dec = x.roll = NAN;
    if (s.have_acs && t - s.acs_t <= 2.0) {
        double ra, dec, roll;
        if (gnd_q2radec(s.acs.q_acs, &ra, &dec, &roll) == 0) {
            x.ra = ra;
            x.dec = dec;
            x.roll = roll;
        }
    }
    const gnd_gml2& g = s.gml2;
    // The DACs carry the error angles scaled to their windows (rows 4, 3, 5: pitch, yaw, roll).
    const int win_row[3] = {4, 3, 5};
    for (int i = 0; i < 3; ++i)
        x.dac_as[i] = s.have_row[win_row[i]] ? g.dac[i] / 8192.0 * s.row[win_row[i]].d * ARCSEC : NAN;
    x.dac4 = g.dac[3];
    x.mag = g.magnitude;
    for (int ain = 0; ain < NHK; ++ain) {
        int k = ain & 7;
        x.hk[ain] = s.have_adc[k] ? gnd_adc_value(ain, ain < 8 ? s.adc1[k] : s.adc2[k], nullptr) : NAN;
    }
}

void image_line(gnd_web* w, const gnd_packet* p)
{
    if (p->img.sub == GND_T_IMAGE_FIRST || std::strcmp(w->image_source, "lines") != 0) {
        std::fill(w->line_seen.begin(), w->line_seen.end(), 0);
        w->image_lines = 0;
        w->image_done = 0;
        w->image_cut = 0;
        w->image_planes = 0;
        w->image_bit = -1;
        std::snprintf(w->image_source, sizeof w->image_source, "lines");
    }
    int L = p->img.line;
    if (L < 0 || L >= GND_IMAGE_LINES)
        return;
    if (!w->line_seen[L]) {
        w->line_seen[L] = 1;
        ++w->image_lines;
    }
    // Stored line L holds frame row 2L (first field) or 2(L - 263) + 1 (second field).
    int row = L < 263 ? 2 * L : 2 * (L - 263) + 1;
    int y = row - IMG_Y0;
    if (y >= 0 && y < IMG_H)
        std::memcpy(&w->image[static_cast<std::size_t>(y) * IMG_W], p->img.data + IMG_X0, IMG_W);
    ++w->image_version;
}

// ---- the identification's star tables ---------------------------------------------------------

// Reads the table again when its file changed (or came, or went); the worker's catalogue jobs
// rewrite it. The reading is what the worker does: 22-byte records, up to its capacity.
void stars_refresh(star_table* t)
{
    if (t->path.empty())
        return;
    struct stat sb;
    if (stat(t->path.c_str(), &sb) != 0) {
        t->loaded = 0;
        t->size = -1;
        return;
    }
    if (t->size == sb.st_size && t->mtime.tv_sec == sb.st_mtim.tv_sec && t->mtime.tv_nsec == sb.st_mtim.tv_nsec)
        return;
    t->size = sb.st_size;
    t->mtime = sb.st_mtim;
    t->loaded = 0;
    t->number.clear();
    std::FILE* f = S_ISREG(sb.st_mode) ? std::fopen(t->path.c_str(), "rb") : nullptr;
    if (!f)
        return;
    std::vector<lisStar> table(LIS_MAX_STARS);
    const int n = lisReadStars(table.data(), LIS_MAX_STARS, f);
    std::fclose(f);
    t->crc = lis_scat_crc(table.data(), n);
    t->number.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        t->number[static_cast<std::size_t>(i)] = table[static_cast<std::size_t>(i)].number;
    t->loaded = 1;
}

// The table the tracker's identification used: the one whose check the status packets carry.
const star_table* stars_in_use(const gnd_web* w, unsigned* crc)
{
    const gnd_summary& s = w->sum;
    if (!s.have_row[4])
        return nullptr;
    const std::uint8_t* g = s.row[4].g;
    *crc = (static_cast<unsigned>(g[0]) << 8) | g[1];
    for (const star_table& t : w->stars)
        if (t.loaded && t.crc == *crc)
            return &t;
    return nullptr;
}

// ---- truth -----------------------------------------------------------------------------------

void truth_line(gnd_web* w, const char* s)
{
    truth_exp& c = *w->truth_cur;
    char* end;
    if (!std::strncmp(s, "exposure ", 9)) {
        c.n = std::strtoll(s + 9, &end, 10);
        c.nstar = 0;
        w->truth_in_rec = end != s + 9;
        for (double& a : c.A)
            a = NAN;
    } else if (!w->truth_in_rec) {
        return;
    } else if (!std::strncmp(s, "matrix ", 7)) {
        const char* p = s + 7;
        for (double& a : c.A) {
            a = std::strtod(p, &end);
            if (end == p) {
                w->truth_in_rec = false;
                return;
            }
            p = end;
        }
    } else if (!std::strncmp(s, "star ", 5)) {
        if (c.nstar >= TRUTH_STARS)
            return;
        const char* p = s + 5;
        double v[4];
        for (double& x : v) {
            x = std::strtod(p, &end);
            if (end == p)
                return;
            p = end;
        }
        // A star the file cannot mean (a catalogue number that is not one, a position or a
        // magnitude beyond any frame) is skipped rather than converted out of range.
        if (!(v[0] >= 0 && v[0] <= TRUTH_MAX_HIP) || !(std::fabs(v[1]) <= TRUTH_MAX_XY) ||
            !(std::fabs(v[2]) <= TRUTH_MAX_XY) || !(std::fabs(v[3]) <= TRUTH_MAX_XY))
            return;
        c.star[c.nstar++] = {static_cast<int>(v[0]), static_cast<float>(v[3]), static_cast<float>(v[1]),
                             static_cast<float>(v[2])};
    } else if (!std::strncmp(s, "end", 3)) {
        w->truth_in_rec = false;
        for (double a : c.A)
            if (!std::isfinite(a))
                return;
        // A true attitude is a rotation: rows of unit length at right angles, not a mirror.
        // Anything else is not an exposure the errors can be measured against.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const double d = c.A[3 * i] * c.A[3 * j] + c.A[3 * i + 1] * c.A[3 * j + 1] + c.A[3 * i + 2] * c.A[3 * j + 2];
                if (!(std::fabs(d - (i == j)) < 1e-6))
                    return;
            }
        const double det = c.A[0] * (c.A[4] * c.A[8] - c.A[5] * c.A[7]) - c.A[1] * (c.A[3] * c.A[8] - c.A[5] * c.A[6]) +
                           c.A[2] * (c.A[3] * c.A[7] - c.A[4] * c.A[6]);
        if (!(det > 0))
            return;
        w->truth_ring[w->ntruth % TRUTH_RING] = c;
        ++w->ntruth;
    }
}

// Reads what the truth file gained since the last call (at most 1 MB a call).
void truth_read(gnd_web* w)
{
    if (w->truth_path.empty())
        return;
    if (w->truth_fd < 0) {
        w->truth_fd = open(w->truth_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (w->truth_fd < 0)
            return;
    }
    char buf[65536];
    for (int i = 0; i < 16; ++i) {
        ssize_t k = read(w->truth_fd, buf, sizeof buf);
        if (k <= 0)
            break;
        w->truth_partial.append(buf, static_cast<std::size_t>(k));
        std::size_t at = 0, nl;
        while ((nl = w->truth_partial.find('\n', at)) != std::string::npos) {
            w->truth_partial[nl] = 0;
            truth_line(w, w->truth_partial.c_str() + at);
            at = nl + 1;
        }
        w->truth_partial.erase(0, at);
        if (w->truth_partial.size() > 4096)  // no line is that long: not a truth file
            w->truth_partial.clear();
    }
}

// RMS distance from the positions to the nearest star of an exposure.
double match_rms(const std::vector<pos>& p, const truth_exp& e)
{
    double sum = 0;
    for (auto [x, y] : p) {
        double best = 1e18;
        for (int i = 0; i < e.nstar; ++i) {
            double dx = e.star[i].x - x, dy = e.star[i].y - y;
            best = std::min(best, dx * dx + dy * dy);
        }
        sum += best;
    }
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, p.size())));
}

// The kept exposure among the newest `back` whose stars lie where the positions are.
const truth_exp* truth_match(const gnd_web* w, const std::vector<pos>& p, int back)
{
    if (p.size() < 3)
        return nullptr;
    const truth_exp* best = nullptr;
    double bm = 1.0;  // pixels
    long long lo = std::max(0LL, w->ntruth - std::min(back, TRUTH_RING));
    for (long long i = w->ntruth - 1; i >= lo; --i) {
        const truth_exp& e = w->truth_ring[i % TRUTH_RING];
        double m = match_rms(p, e);
        if (m < bm) {
            bm = m;
            best = &e;
        }
    }
    return best;
}

// The attitude error of the last ACS packet against the truth of the exposure its targets
// were measured in. The ACS attitude is C = N S T L: the rotation since the acquisition frame
// T, after the attitude identification published L (qr; the identity before any), then the
// shim S and the camera's mounting N (both telemetered in the status packets' rows 0 to 2).
// Taking S and N out leaves the camera's attitude T L. Once the real identification (the
// "listest" input and switch set) has identified the present lock (lis_stage 2), that is
// compared with the true attitude of the exposure, A(now); otherwise the rotation since acquisition it carries,
// T = (T L) L^T, is compared with the true one, A(now) A(then)^T, "then" being the exposure the
// acquisition targets were found in (an identification in test mode publishes a made-up qr:
// taking qr out keeps that comparison true).
void truth_error(gnd_web* w)
{
    const gnd_summary& s = w->sum;
    if (!w->ntruth || !s.have_acs || !s.have_gml2 || w->now - s.acs_t > 2.0)
        return;
    for (int k = 0; k < 3; ++k)
        if (!s.have_row[k])
            return;
    std::vector<pos> trk, acq;
    for (int i = 0; i < 32; ++i) {
        if (s.have_trk[i] && s.trk[i].state == 1)
            trk.emplace_back(s.trk[i].x, s.trk[i].y);
        if (s.have_acq[i] && s.acq[i].flux > 0)
            acq.emplace_back(s.acq[i].x, s.acq[i].y);
    }
    const truth_exp* now = truth_match(w, trk, 64);
    if (!now)
        return;
    const gnd_gml2& g = s.gml2;
    // Identified: stage 2 (more than one pair) of the present lock, by the real identification.
    const bool inertial = g.lis_stage == 2 && (g.dibs & g.sibs & 0x04) != 0;
    if (!inertial && acq != w->acq_key) {
        const truth_exp* then = truth_match(w, acq, TRUTH_RING);
        w->have_then = then != nullptr;
        if (then) {
            std::memcpy(w->A_then, then->A, sizeof w->A_then);
            w->acq_key = acq;
        }
    }
    if (!inertial && !w->have_then)
        return;
    double qr[4] = {g.qr[0], g.qr[1], g.qr[2], g.qr[3]};
    double n = std::sqrt(qr[0] * qr[0] + qr[1] * qr[1] + qr[2] * qr[2] + qr[3] * qr[3]);
    if (!(n > 0.5))
        return;
    for (double& x : qr)
        x /= n;
    const double shim[3] = {s.row[0].e, s.row[1].e, s.row[2].e};
    const double align[3] = {s.row[0].d, s.row[1].d, s.row[2].d};
    double C[9], S[9], N[9], Si[9], Ni[9], K[9], X[9];
    lisq2A(C, s.acs.q_acs);
    lisEa2A(S, LIS_E123, shim);
    lisEa2A(N, LIS_E313, align);
    mInv(Si, S);
    mInv(Ni, N);
    mm(X, Ni, C);
    mm(K, Si, X);  // the camera's attitude T L
    // The measured attitude (Am) and the true one (At) of the same kind.
    double Am[9], At[9];
    if (inertial) {
        std::memcpy(Am, K, sizeof Am);
        std::memcpy(At, now->A, sizeof At);
    } else {
        double L[9], Lt[9], Tt[9];
        lisq2A(L, qr);
        mInv(Lt, L);
        mm(Am, K, Lt);
        mInv(Tt, w->A_then);
        mm(At, now->A, Tt);
    }
    double Ati[9], E[9];
    mInv(Ati, At);
    mm(E, Am, Ati);
    err_sample& e = w->errs[w->nerrs % ERRS];
    ++w->nerrs;
    e.t = w->now - w->t0;
    e.e[0] = 0.5 * (E[5] - E[7]) * ARCSEC;
    e.e[1] = 0.5 * (E[6] - E[2]) * ARCSEC;
    e.e[2] = 0.5 * (E[1] - E[3]) * ARCSEC;
    std::memcpy(w->err_last, e.e, sizeof e.e);
    w->err_t = w->now;
    w->err_inertial = inertial;
}

// ---- the state as JSON ----------------------------------------------------------------------

struct cursor {
    long long sample = 0, err = 0, reply = 0;
};

const char* seq_name(int s)
{
    static const char* const names[] = {"idle", "acquisition frame", "acquisition running", "tracking frame",
                                        "tracking running"};
    return s >= 0 && s <= 4 ? names[s] : "?";
}

json target_json(const gnd_target& t)
{
    return {{"i", t.index}, {"x", t.x}, {"y", t.y}, {"flux", t.flux}, {"peak", t.peak}, {"state", t.state},
            {"fwhm", t.fwhm}, {"star", t.star}};
}

// The state since the cursor (everything when the cursor is new); moves the cursor.
json state_json(gnd_web* w, cursor* c)
{
    const gnd_summary& s = w->sum;
    json j;
    j["t"] = w->now - w->t0;
    j["framings"] = w->framings;
    if (s.have_gml2) {
        const gnd_gml2& g = s.gml2;
        static const char* const workers[] = {"mgr", "mon", "gml", "tlm", "acq", "trk", "lis", "pit"};
        json busy = json::array();
        for (int i = 0; i < 8; ++i)
            if (g.status & (1u << i))
                busy.push_back(workers[i]);
        j["tlm"] = {{"tracker_id", g.tracker_id},
                    {"tlm_count", g.tlm_count},
                    {"seq_state", g.seq_state},
                    {"seq_name", seq_name(g.seq_state)},
                    {"locked", (g.status & 0x40000) != 0},
                    {"inertial", (g.status & 0x400000) != 0},
                    {"lis_stage", g.lis_stage},
                    {"lis_busy", g.lis_busy},
                    {"ngood", s.have_row[4] ? json(s.row[4].b) : json(nullptr)},
                    {"acq_result", g.acq_result},
                    {"track_result", g.track_result},
                    {"pit_pending", g.pit_pending},
                    {"status", g.status},
                    {"busy", busy},
                    {"magnitude", g.magnitude},
                    {"dac", {g.dac[0], g.dac[1], g.dac[2], g.dac[3]}},
                    {"qr", {g.qr[0], g.qr[1], g.qr[2], g.qr[3]}},
                    {"age", w->now - s.gml2_t}};
    } else {
        j["tlm"] = nullptr;
    }
    if (s.have_acs) {
        double ra, dec, roll;
        json a = {{"q", {s.acs.q_acs[0], s.acs.q_acs[1], s.acs.q_acs[2], s.acs.q_acs[3]}},
                  {"line", s.acs_line},
                  {"tlm_count", s.acs.tlm_count},
                  {"age", w->now - s.acs_t}};
        if (gnd_q2radec(s.acs.q_acs, &ra, &dec, &roll) == 0) {
            a["ra"] = ra;
            a["dec"] = dec;
            a["roll"] = roll;
        }
        j["acs"] = a;
    } else {
        j["acs"] = nullptr;
    }
    json trk = json::array(), acq = json::array();
    for (int i = 0; i < 32; ++i) {
        if (s.have_trk[i] && s.trk[i].state != 0 && s.trk[i].flux > 0)
            trk.push_back(target_json(s.trk[i]));
        if (s.have_acq[i] && s.acq[i].flux > 0)
            acq.push_back(target_json(s.acq[i]));
    }
    j["targets"] = trk;
    j["candidates"] = acq;

    // Identified stars: the acquisition targets the identification matched (votes) carry the
    // entry of its star table; the table the tracker loaded (known by its check) gives the
    // catalogue number. A tracked target is the acquisition target of the same index. Only
    // rows of the acquisition the tracker holds now are taken: after a new acquisition, a row
    // still of the one before (a row comes round once in 32 status packets) would put that
    // one's star on another target; it waits until it comes again.
    unsigned crc = 0;
    const star_table* tab = stars_in_use(w, &crc);
    json ident = json::array();
    for (int i = 0; i < 32; ++i) {
        if (!gnd_summary_acq_now(&s, i) || s.acq[i].votes <= 0 || s.acq[i].flux <= 0)
            continue;
        const gnd_target& a = s.acq[i];
        const bool tracked = gnd_summary_trk_now(&s, i) && s.trk[i].state != 0 && s.trk[i].flux > 0;
        json id = {{"i", i},
                   {"x", tracked ? s.trk[i].x : a.x},
                   {"y", tracked ? s.trk[i].y : a.y},
                   {"entry", a.star},
                   {"votes", a.votes}};
        if (tab && a.star >= 0 && a.star < static_cast<int>(tab->number.size()))
            id["star"] = tab->number[static_cast<std::size_t>(a.star)];
        else
            id["star"] = nullptr;
        ident.push_back(id);
    }
    j["identified"] = ident;
    char how[200];
    if (tab)
        std::snprintf(how, sizeof how, "HIP numbers of the tracker's own matches (star table %s, check 0x%04x)",
                      tab == &w->stars[0] ? "normal" : "custom", crc);
    else if (s.have_row[4])
        std::snprintf(how, sizeof how,
                      "the tracker's matches; its star table (check 0x%04x) is not one the station has: table entries shown",
                      crc);
    else
        std::snprintf(how, sizeof how, "the tracker's matches (table entries until the star table's check arrives)");
    j["identified_from"] = how;

    json hk = json::array();
    for (int ain = 0; ain < NHK; ++ain) {
        int k = ain & 7;
        if (!s.have_adc[k]) {
            hk.push_back(nullptr);
            continue;
        }
        const char* unit;
        double v = gnd_adc_value(ain, ain < 8 ? s.adc1[k] : s.adc2[k], &unit);
        hk.push_back({{"ain", ain}, {"value", v}, {"unit", unit}});
    }
    j["hk"] = hk;

    json lines = json::array();
    for (int l = 1; l <= GND_LINES; ++l) {
        const gnd_line_stats& ls = s.lines[l];
        long long ok = 0;
        for (long long n : ls.packets)
            ok += n;
        lines.push_back({{"line", l},
                         {"bytes", ls.bytes},
                         {"packets", ok},
                         {"acs", ls.packets[GND_ACS]},
                         {"gml2", ls.packets[GND_GML2]},
                         {"hrtb", ls.packets[GND_HRTB]},
                         {"image", ls.packets[GND_IMAGE_LINE] + ls.packets[GND_IMAGE_END]},
                         {"pit", ls.packets[GND_PIT]},
                         {"text", ls.packets[GND_TEXT] + ls.packets[GND_UNFRAMED]},
                         {"bad", ls.malformed},
                         {"crc", ls.crc_fail},
                         {"last_error", ls.last_error}});
    }
    j["lines"] = lines;

    // Samples, errors and replies not yet sent; a page that fell behind the rings skips ahead.
    json rows = json::array();
    long long from = std::max(c->sample, w->nsamples - w->cfg.history);
    for (long long i = from; i < w->nsamples; ++i) {
        const sample& x = w->samples[static_cast<std::size_t>(i % w->cfg.history)];
        json r = {x.t, x.ra, x.dec, x.roll, x.dac_as[0], x.dac_as[1], x.dac_as[2], x.dac4, x.mag};
        for (double h : x.hk)
            r.push_back(h);
        rows.push_back(std::move(r));
    }
    c->sample = w->nsamples;
    j["samples"] = rows;
    json errs = json::array();
    for (long long i = std::max(c->err, w->nerrs - ERRS); i < w->nerrs; ++i) {
        const err_sample& e = w->errs[i % ERRS];
        errs.push_back({e.t, e.e[0], e.e[1], e.e[2]});
    }
    c->err = w->nerrs;
    j["errors"] = errs;
    json reps = json::array();
    for (long long i = std::max(c->reply, w->nreplies - REPLIES); i < w->nreplies; ++i) {
        const reply& r = w->replies[i % REPLIES];
        reps.push_back({{"id", r.id}, {"t", r.t}, {"line", r.line}, {"kind", std::string(1, r.kind)},
                        {"text", r.text}});
    }
    c->reply = w->nreplies;
    j["replies"] = reps;

    j["image"] = {{"version", w->image_version}, {"width", IMG_W},   {"height", IMG_H},
                  {"source", w->image_source},   {"lines", w->image_lines}, {"done", w->image_done != 0},
                  {"cut", w->image_cut != 0},     {"planes", w->image_planes}, {"lowest_bit", w->image_bit}};
    // The compressed image's picture is fetched by its version (the query only keeps a cache
    // from mixing versions up: the server always sends the latest).
    if (!std::strcmp(w->image_source, "compressed"))
        j["image"]["url"] = "picture.png?v=" + std::to_string(w->image_version);

    bool have_truth = w->ntruth > 0;
    j["truth"] = have_truth;
    if (have_truth) {
        const truth_exp& e = w->truth_ring[(w->ntruth - 1) % TRUTH_RING];
        json stars = json::array();
        for (int i = 0; i < e.nstar; ++i)
            stars.push_back({e.star[i].hip, e.star[i].x, e.star[i].y, e.star[i].mag});
        j["truth_stars"] = stars;
        j["truth_exposure"] = e.n;
        if (w->now - w->err_t <= 2.0) {
            j["error"] = {w->err_last[0], w->err_last[1], w->err_last[2]};
            j["error_of"] = w->err_inertial ? "inertial attitude" : "rotation since acquisition";
        } else {
            j["error"] = nullptr;
        }
    }
    return j;
}

// ---- the server ------------------------------------------------------------------------------

std::string header(const httplib::Request& req, const char* name)
{
    return req.has_header(name) ? req.get_header_value(name) : std::string();
}

// The page is asked for by this host's name: a page of another site whose name was made to
// point here (DNS rebinding) names its own host, and gets nothing.
bool host_ok(const gnd_web* w, const httplib::Request& req)
{
    std::string h = header(req, "Host"), p = ":" + std::to_string(w->port);
    return h == "127.0.0.1" + p || h == "localhost" + p;
}

bool origin_ok(const gnd_web* w, const httplib::Request& req)
{
    std::string o = header(req, "Origin"), p = ":" + std::to_string(w->port);
    return o == "http://127.0.0.1" + p || o == "http://localhost" + p;
}

bool token_ok(const gnd_web* w, const httplib::Request& req)
{
    std::string t = header(req, "X-Zq4m-Token");
    if (t.size() != 32)
        return false;
    unsigned d = 0;
    for (int i = 0; i < 32; ++i)
        d |= static_cast<unsigned>(t[static_cast<std::size_t>(i)] ^ w->token[i]);
    return d == 0;
}

void refuse(httplib::Response& res, int status, const char* why)
{
    res.status = status;
    res.set_content(json({{"error", why}}).dump(), "application/json");
}

void security_headers(httplib::Response& res)
{
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
                   "connect-src 'self'; frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

const gnd_web_asset* asset(const char* name)
{
    for (int i = 0; i < gnd_web_nassets; ++i)
        if (!std::strcmp(gnd_web_assets[i].name, name))
            return &gnd_web_assets[i];
    return nullptr;
}

// Checks a command request and queues it; the reply says what became of it.
void command(gnd_web* w, const httplib::Request& req, httplib::Response& res)
{
    if (!origin_ok(w, req))
        return refuse(res, 403, "commands are taken from the station's own page only (origin)");
    if (!token_ok(w, req))
        return refuse(res, 403, "commands are taken from the station's own page only (token)");
    if (header(req, "Content-Type").rfind("application/json", 0) != 0)
        return refuse(res, 415, "a command is sent as JSON");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("line") || !body["line"].is_number_integer() ||
        !body.contains("text") || !body["text"].is_string())
        return refuse(res, 400, "a command needs a line (number) and a text");
    int line = body["line"].get<int>();
    std::string text = body["text"].get<std::string>();
    std::string framing = body.contains("framing") && body["framing"].is_string() ? body["framing"].get<std::string>()
                                                                                    : "plain";
    if (line != 2 && line != 3)
        return refuse(res, 400, "commands go on the ACS line (2) or the GSE line (3)");
    if (std::find(w->framings.begin(), w->framings.end(), framing) == w->framings.end())
        return refuse(res, 400, "unknown framing");
    if (text.empty() || text.size() >= GND_WEB_CMD_MAX)
        return refuse(res, 400, "a command is 1 to 1023 characters");
    for (unsigned char ch : text)
        if (ch < 0x20 || ch >= 0x7F)
            return refuse(res, 400, "a command is printable text");
    long long id;
    {
        std::lock_guard<std::mutex> lk(w->mu);
        if (w->cmd_tail - w->cmd_head >= CMDS)
            return refuse(res, 503, "too many commands waiting");
        gnd_web_cmd& c = w->cmds[w->cmd_tail % CMDS];
        c.id = id = ++w->cmd_ids;
        c.line = line;
        std::snprintf(c.framing, sizeof c.framing, "%s", framing.c_str());
        std::snprintf(c.text, sizeof c.text, "%s", text.c_str());
        ++w->cmd_tail;
    }
    std::uint64_t one = 1;
    if (write(w->wake_fd, &one, sizeof one) < 0) {
        // The counter cannot overflow at this rate; the main loop also looks at every wake.
    }
    res.set_content(json({{"queued", id}}).dump(), "application/json");
}

// Every request first: the security headers, and the host name check. True when answered.
bool pre_routing(gnd_web* w, const httplib::Request& req, httplib::Response& res)
{
    security_headers(res);
    if (!host_ok(w, req)) {
        refuse(res, 403, "this page is served to its own host name only");
        return true;
    }
    return false;
}

// Serves a route, and keeps it for gnd_web_request.
void route(gnd_web* w, const char* method, const char* pattern, httplib::Server::Handler h)
{
    if (!std::strcmp(method, "GET"))
        w->svr.Get(pattern, h);
    else
        w->svr.Post(pattern, h);
    w->routes.push_back({method, std::regex(pattern), std::move(h)});
}

void routes(gnd_web* w)
{
    w->svr.set_pre_routing_handler([w](const httplib::Request& req, httplib::Response& res) {
        return pre_routing(w, req, res) ? httplib::Server::HandlerResponse::Handled
                                        : httplib::Server::HandlerResponse::Unhandled;
    });
    route(w, "GET", "/", [w](const httplib::Request&, httplib::Response& res) {
        const gnd_web_asset* a = asset("index.html");
        std::string page(reinterpret_cast<const char*>(a->data), a->size);
        auto at = page.find("@TOKEN@");
        if (at != std::string::npos)
            page.replace(at, 7, w->token);
        res.set_content(page, "text/html; charset=utf-8");
    });
    route(w, "GET", R"(/([A-Za-z0-9_.-]+\.(js|css)))", [](const httplib::Request& req, httplib::Response& res) {
        const gnd_web_asset* a = asset(req.matches[1].str().c_str());
        if (!a)
            return refuse(res, 404, "no such file");
        res.set_content(reinterpret_cast<const char*>(a->data), a->size,
                        req.matches[2] == "js" ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
    });
    route(w, "GET", "/state", [w](const httplib::Request&, httplib::Response& res) {
        res.set_content(gnd_web_state_json(w), "application/json");
    });
    route(w, "GET", "/image", [w](const httplib::Request&, httplib::Response& res) {
        std::string body;
        long long v;
        {
            std::lock_guard<std::mutex> lk(w->mu);
            body.assign(w->image.begin(), w->image.end());
            v = w->image_version;
        }
        res.set_header("X-Image-Version", std::to_string(v));
        res.set_content(body, "application/octet-stream");
    });
    route(w, "GET", "/picture.png", [w](const httplib::Request&, httplib::Response& res) {
        std::string body;
        long long v;
        int planes;
        {
            std::lock_guard<std::mutex> lk(w->mu);
            body = w->picture;
            v = w->image_version;
            planes = w->image_planes;
        }
        if (body.empty())
            return refuse(res, 404, "no compressed image yet");
        res.set_header("X-Image-Version", std::to_string(v));
        res.set_header("X-Image-Planes", std::to_string(planes));
        res.set_content(body, "image/png");
    });
    route(w, "GET", "/events", [w](const httplib::Request&, httplib::Response& res) {
        if (w->streams.fetch_add(1) >= MAX_STREAMS) {
            w->streams.fetch_sub(1);
            return refuse(res, 503, "too many pages open");
        }
        auto cur = std::make_shared<cursor>();
        auto last = std::make_shared<long long>(-1);
        res.set_chunked_content_provider(
            "text/event-stream",
            [w, cur, last](std::size_t, httplib::DataSink& sink) {
                std::string msg;
                {
                    std::unique_lock<std::mutex> lk(w->mu);
                    w->tick_cv.wait_for(lk, std::chrono::seconds(1),
                                        [&] { return w->stopping || w->ticks != *last; });
                    if (w->stopping)
                        return false;
                    *last = w->ticks;
                    msg = "data: " + state_json(w, cur.get()).dump(-1, ' ', false, json::error_handler_t::replace) +
                          "\n\n";
                }
                return sink.write(msg.data(), msg.size());
            },
            [w](bool) { w->streams.fetch_sub(1); });
    });
    route(w, "POST", "/command", [w](const httplib::Request& req, httplib::Response& res) { command(w, req, res); });
}

}  // namespace

gnd_web* gnd_web_create(const gnd_web_config* cfg)
{
    auto w = std::make_unique<gnd_web>();
    w->cfg = *cfg;
    if (w->cfg.history < 16)
        w->cfg.history = 16;
    if (!(w->cfg.push_hz > 0))
        w->cfg.push_hz = 5;
    for (int i = 0; i < cfg->nframings; ++i)
        w->framings.emplace_back(cfg->framings[i]);
    if (w->framings.empty())
        w->framings.emplace_back("plain");
    std::uint8_t r[16];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        return nullptr;
    for (int i = 0; i < 16; ++i)
        std::snprintf(w->token + 2 * i, 3, "%02x", r[i]);
    w->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->wake_fd < 0)
        return nullptr;
    w->t0 = w->now = mono_s();
    gnd_summary_init(&w->sum, w->t0);
    w->samples.resize(static_cast<std::size_t>(w->cfg.history));
    w->image.assign(static_cast<std::size_t>(IMG_W) * IMG_H, 0);
    w->line_seen.assign(GND_IMAGE_LINES, 0);
    if (cfg->truth)
        w->truth_path = cfg->truth;
    if (cfg->stars)
        w->stars[0].path = cfg->stars;
    if (cfg->user_stars)
        w->stars[1].path = cfg->user_stars;
    w->truth_cur = std::make_unique<truth_exp>();
    w->truth_ring = std::make_unique<truth_exp[]>(TRUTH_RING);
    w->cfg.truth = nullptr;
    w->cfg.framings = nullptr;
    w->cfg.stars = w->cfg.user_stars = nullptr;
    return w.release();
}

int gnd_web_start(gnd_web* w, int port, char* why, int whycap)
{
    if (!w->routed)
        routes(w);
    w->routed = true;
    w->svr.set_keep_alive_max_count(100);
    w->svr.set_payload_max_length(64 * 1024);
    int p = port ? (w->svr.bind_to_port("127.0.0.1", port) ? port : -1) : w->svr.bind_to_any_port("127.0.0.1");
    if (p <= 0) {
        std::snprintf(why, static_cast<std::size_t>(whycap), "can't serve on 127.0.0.1:%d: %s", port,
                      std::strerror(errno ? errno : EADDRINUSE));
        return -1;
    }
    w->port = p;
    w->server = std::thread([w] { w->svr.listen_after_bind(); });
    // Serving before returning: a stop that came before the server's loop started would not
    // reach it, and the loop would never end.
    for (int i = 0; i < 5000 && !w->svr.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w->ticker = std::thread([w] {
        auto period = std::chrono::duration<double>(1.0 / w->cfg.push_hz);
        while (!w->stopping) {
            std::this_thread::sleep_for(period);
            gnd_web_tick(w);
        }
    });
    return p;
}

void gnd_web_tick(gnd_web* w)
{
    std::lock_guard<std::mutex> lk(w->mu);
    w->now = std::max(w->now, mono_s());
    truth_read(w);
    truth_error(w);
    for (star_table& t : w->stars)
        stars_refresh(&t);
    ++w->ticks;
    w->tick_cv.notify_all();
}

void gnd_web_destroy(gnd_web* w)
{
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> lk(w->mu);
        w->stopping = true;
        w->tick_cv.notify_all();
    }
    if (w->server.joinable()) {
        w->svr.stop();
        w->server.join();
    }
    if (w->ticker.joinable())
        w->ticker.join();
    if (w->wake_fd >= 0)
        close(w->wake_fd);
    if (w->truth_fd >= 0)
        close(w->truth_fd);
    delete w;
}

const char* gnd_web_token(const gnd_web* w)
{
    return w->token;
}

void gnd_web_packet(gnd_web* w, const gnd_packet* p, double t)
{
    std::lock_guard<std::mutex> lk(w->mu);
    w->now = std::max(w->now, t);
    gnd_summary_add(&w->sum, p, t);
    if (p->error[0])
        return;
    bool primary = p->line == 3 || (p->line == 1 && w->sum.lines[3].bytes == 0);
    switch (p->kind) {
    case GND_GML2:
        if (primary)
            take_sample(w, t);
        break;
    case GND_IMAGE_LINE:
        if (primary)
            image_line(w, p);
        break;
    case GND_IMAGE_END:
        if (primary && !std::strcmp(w->image_source, "lines")) {
            w->image_done = 1;
            ++w->image_version;
        }
        break;
    case GND_TEXT:
    case GND_UNFRAMED:
        // The tracker's own output and the monitor's replies: the monitor answers on "/dev/ser1",
        // which also carries a copy of the queued output of the GSE line; that line's text is
        // shown only while ser1 stays silent, so nothing shows twice.
        if (p->line != 3 || w->sum.lines[1].bytes == 0)
            add_reply(w, p->line, p->kind == GND_TEXT ? '>' : '|', p->text, p->ntext);
        break;
    default:
        break;
    }
}

void gnd_web_note(gnd_web* w, const char* text)
{
    std::lock_guard<std::mutex> lk(w->mu);
    w->now = std::max(w->now, mono_s());
    add_reply(w, 0, '*', text, static_cast<int>(std::strlen(text)));
}

int gnd_web_picture(gnd_web* w, const char* path, int planes, int lowest_bit, int ended)
{
    // The file is read here, once, from the path the station gave: a link or anything but a
    // regular file of sane size is not a picture it wrote.
    constexpr off_t MAX_PNG = 4 << 20;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat sb;
    std::string png;
    bool ok = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size >= 8 && sb.st_size <= MAX_PNG;
    if (ok) {
        png.resize(static_cast<std::size_t>(sb.st_size));
        std::size_t got = 0;
        while (got < png.size()) {
            ssize_t k = read(fd, png.data() + got, png.size() - got);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                break;
            got += static_cast<std::size_t>(k);
        }
        ok = got == png.size() && !png.compare(0, 8, "\x89PNG\r\n\x1a\n");
    }
    close(fd);
    if (!ok)
        return -1;
    std::lock_guard<std::mutex> lk(w->mu);
    w->picture = std::move(png);
    std::snprintf(w->image_source, sizeof w->image_source, "compressed");
    w->image_planes = planes;
    w->image_bit = planes > 0 ? lowest_bit : -1;
    w->image_done = ended == 1;
    w->image_cut = ended == 2;
    w->image_lines = IMG_H;
    ++w->image_version;
    return 0;
}

int gnd_web_wake_fd(const gnd_web* w)
{
    return w->wake_fd;
}

int gnd_web_take(gnd_web* w, gnd_web_cmd* cmd)
{
    std::lock_guard<std::mutex> lk(w->mu);
    std::uint64_t n;
    while (read(w->wake_fd, &n, sizeof n) > 0) {
    }
    if (w->cmd_head == w->cmd_tail)
        return 0;
    *cmd = w->cmds[w->cmd_head % CMDS];
    ++w->cmd_head;
    if (w->cmd_head != w->cmd_tail) {
        std::uint64_t one = 1;  // more wait: the descriptor stays readable
        if (write(w->wake_fd, &one, sizeof one) < 0) {
        }
    }
    return 1;
}

std::string gnd_web_state_json(gnd_web* w)
{
    std::lock_guard<std::mutex> lk(w->mu);
    cursor c;
    return state_json(w, &c).dump(-1, ' ', false, json::error_handler_t::replace);
}

int gnd_web_request(gnd_web* w, const char* method, const std::string& target, const std::string& headers,
                    const std::string& body, std::string* reply)
{
    if (!w->routed)
        routes(w);
    w->routed = true;
    httplib::Request req;
    httplib::Response res;
    req.method = method;
    req.target = target;
    const std::size_t q = target.find('?');
    req.path = httplib::detail::decode_url(target.substr(0, q), false);
    if (q != std::string::npos)
        httplib::detail::parse_query_text(target.substr(q + 1), req.params);
    std::size_t at = 0;
    while (at < headers.size()) {
        std::size_t nl = headers.find('\n', at);
        if (nl == std::string::npos)
            nl = headers.size();
        const std::string line = headers.substr(at, nl - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            req.headers.emplace(line.substr(0, colon), line.substr(v));
        }
        at = nl + 1;
    }
    req.body = body;
    res.status = -1;
    if (!pre_routing(w, req, res)) {
        bool found = false;
        for (const auto& r : w->routes) {
            if (r.method != req.method || !std::regex_match(req.path, req.matches, r.re))
                continue;
            r.handler(req, res);
            found = true;
            break;
        }
        if (!found)
            res.status = 404;
    }
    if (res.status == -1)
        res.status = 200;
    if (reply)
        *reply = res.body;
    return res.status;
}
