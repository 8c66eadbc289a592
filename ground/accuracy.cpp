// zq4m_accuracy: how well acquisition and tracking measure the real sky.
//
// Over many random pointings of the star list, with the emulator's default noise, renders
// frames with the emulator's sky renderer and runs the flight code on them in this one
// process: the acquisition cycle on the first frame, then the tracking cycle frame after frame
// with the pointing held still and during a slow slew. Frames go through a private board
// model (its image memory and page windows), so the measured code paths are the flight ones.
// Compares with the renderer's truth:
//   - centroids: every target measured at acquisition against the true position of the
//     nearest rendered star (pixels: rms per axis, rms and 99th percentile of the distance);
//   - tracking: q_trk against the true rotation since the acquisition frame (arc seconds
//     about each camera axis, rms over all locked frames), and the lead star's magnitude
//     against its catalogue magnitude.
//
//   zq4m_accuracy [--pointings N] [--still N] [--slew N] [--rate WX WY WZ] [--count N]
//                 [--seed N] [--blob] [--catalog FILE]
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "acq/acq.h"
#include "att/rep.h"
#include "lib/camera.h"
#include "att/vec.h"
#include "emu/sky.h"
#include "hw/hw.h"
#include "emu/board.h"
#include "ground/tool_root.h"
#include "lib/options.h"
#include "plat/neutrino.h"
#include "plat/paths.h"
#include "trk/trk.h"

namespace {

constexpr const char* NAME = "zq4m_accuracy";
constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180.0;
constexpr double R2AS = 180.0 / PI * 3600.0;
constexpr double FRAME_S = 1001.0 / 30000.0;  // one video frame
constexpr int BRIGHT = 400;                    // counts: the brighter stars, reported apart

struct options {
    int pointings = 200;
    int still = 20;
    int slew = 50;
    double rate[3] = {0.01, -0.01, 0.02};  // degrees per second about the camera axes
    int count = 8;
    bool blob = false;
    std::uint64_t seed = 1;
    const char* catalog = ZQ4M_EMU_CATALOG;
};

options g_opt;

const zq4m_opt OPTIONS[] = {
    zq4m_opt_help("--help"),
    zq4m_opt_int("--pointings", "N", &g_opt.pointings, 1, INT_MAX, "random pointings of the sky (default 200)"),
    zq4m_opt_int("--still", "N", &g_opt.still, 0, INT_MAX,
                 "tracking frames per pointing with the camera still (default 20)"),
    zq4m_opt_int("--slew", "N", &g_opt.slew, 0, INT_MAX, "tracking frames per pointing during the slew (default 50)"),
    zq4m_opt_reals("--rate", "WX WY WZ", g_opt.rate, 3, -HUGE_VAL, HUGE_VAL,
                   "slew rate about the camera axes, degrees/s (default 0.01 -0.01 0.02)"),
    zq4m_opt_int("--count", "N", &g_opt.count, 1, 32, "targets used for the attitude, track_count (default 8)"),
    zq4m_opt_u64("--seed", "N", &g_opt.seed, "random seed (default 1)"),
    zq4m_opt_on("--blob", &g_opt.blob, "blob mode (the \"blobmode\" input active) instead of peak mode"),
    zq4m_opt_text("--catalog", "FILE", &g_opt.catalog, "star list the emulator renders (default data/stars.txt)"),
};

const zq4m_opt_prog OPTION_PROG = {
    NAME,
    "usage: zq4m_accuracy [--pointings N] [--still N] [--slew N] [--rate WX WY WZ] [--count N]\n"
    "          [--seed N] [--blob] [--catalog FILE]\n",
    nullptr, "  ", 18, 1, false, nullptr};

// Running sums of the attitude error.
struct att_stats {
    long frames = 0;   // tracking frames run
    long locked = 0;   // of those, with an attitude
    double ss[3] = {0, 0, 0};
    double worst[3] = {0, 0, 0};
    void add(const double* e)
    {
        ++locked;
        for (int k = 0; k < 3; ++k) {
            ss[k] += e[k] * e[k];
            worst[k] = std::max(worst[k], std::fabs(e[k]));
        }
    }
    double rms(int k) const { return locked ? std::sqrt(ss[k] / locked) : 0.0; }
};

// Rotation error (arc seconds about x, y, z) of the estimate q against the true rotation T.
void rotation_error(const double* q, const double* T, double* e)
{
    double Aq[9], Tt[9], E[9];
    double qc[4] = {q[0], q[1], q[2], q[3]};
    lisq2A(Aq, qc);
    mInv(Tt, T);
    mm(E, Aq, Tt);
    e[0] = 0.5 * (E[5] - E[7]) * R2AS;
    e[1] = 0.5 * (E[6] - E[2]) * R2AS;
    e[2] = 0.5 * (E[1] - E[3]) * R2AS;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(k, v.size() - 1)];
}

// The nearest rendered star to a measured position; its index, or -1.
int nearest(const emu_truth& t, double x, double y, double* dist)
{
    int best = -1;
    double d = 1e9;
    for (int i = 0; i < t.n; ++i) {
        double r = std::hypot(x - t.star[i].x, y - t.star[i].y);
        if (r < d) {
            d = r;
            best = i;
        }
    }
    *dist = d;
    return best;
}

// The bench: the star list, the renderer, the private board model with its bank windows, the
// record the flight cycles work on, and the frame counter that seeds each frame's noise.
struct rig {
    std::unique_ptr<emu_catalog> cat = std::make_unique<emu_catalog>();
    emu_work* work = nullptr;
    std::unique_ptr<emu_truth> truth = std::make_unique<emu_truth>();
    std::unique_ptr<std::uint8_t[]> frame = std::make_unique<std::uint8_t[]>(EMU_FRAME_BYTES);
    zq4m_board* b = nullptr;
    std::uint8_t* rama = nullptr;
    std::uint8_t* ramb = nullptr;
    std::unique_ptr<zq4813_rec> rec = std::make_unique<zq4813_rec>();
    std::uint64_t seed = 1;
    std::uint64_t frame_no = 0;
};

// What the run measures.
struct figures {
    // Centroids.
    std::vector<double> radial, radial_bright;
    double ssx = 0.0, ssy = 0.0;
    long acquired = 0, measured = 0, unmatched = 0, empty_fields = 0;
    // Tracking.
    att_stats still, slew;
    double mag_sum = 0.0, mag_ss = 0.0;
    long mag_n = 0;
};

// Loads the star list; says what failed.
bool rig_catalog(rig* r, const options& o)
{
    char err[512];
    if (emu_catalog_load(r->cat.get(), o.catalog, err, sizeof err) < 0) {
        std::fprintf(stderr, "%s: %s\n", NAME, err);
        return false;
    }
    return true;
}

// Sets up the board model and the bank windows (under the tool's run root); says what failed.
bool rig_open(rig* r, const options& o)
{
    r->b = board_create();
    if (!r->b || ThreadCtl(_NTO_TCTL_IO, nullptr) != 0) {
        std::fprintf(stderr, "%s: can't set up the board model\n", NAME);
        return false;
    }
    r->rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    r->ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    if (!r->rama || !r->ramb)
        return false;
    r->work = emu_work_create();
    r->seed = o.seed;
    return true;
}

void rig_close(rig* r)
{
    emu_work_destroy(r->work);
    munmap_device_memory(r->rama, ZQ4M_RAM_WINDOW);
    munmap_device_memory(r->ramb, ZQ4M_RAM_WINDOW);
}

// Renders the next frame of view v into bank A, as the camera would have left it.
void shoot(rig* r, emu_view* v)
{
    v->seed = emu_seed_mix(r->seed, r->frame_no++);
    emu_render(r->work, r->cat.get(), v, r->frame.get(), r->truth.get());
    std::memcpy(board_bank(r->b, ZQ4M_BOARD_RAMA), r->frame.get(), EMU_FRAME_BYTES);
    board_bank_changed(r->b, ZQ4M_BOARD_RAMA);
}

// The acquisition cycle on the frame in the bank; its measured targets against the truth.
int acquire(rig* r, figures* f)
{
    const int nacq = zq4m_acq_cycle(r->rec.get(), r->rama, r->ramb);
    f->acquired += nacq;
    for (int i = 0; i < nacq; ++i) {
        const zq4m_target& t = r->rec->targets_acq[i];
        if (t.state != ZQ4M_TS_MEASURED)
            continue;
        double d;
        int k = nearest(*r->truth, t.x + t.dx, t.y + t.dy, &d);
        if (k < 0 || d > 1.5) {
            ++f->unmatched;
            continue;
        }
        ++f->measured;
        f->ssx += std::pow(t.x + t.dx - r->truth->star[k].x, 2);
        f->ssy += std::pow(t.y + t.dy - r->truth->star[k].y, 2);
        f->radial.push_back(d);
        if (t.flux >= BRIGHT)
            f->radial_bright.push_back(d);
    }
    if (nacq == 0)
        ++f->empty_fields;
    return nacq;
}

// The lead star's magnitude against the catalogue.
void lead_magnitude(const rig& r, int nacq, figures* f)
{
    const zq4813_rec* rec = r.rec.get();
    int s, n;
    zq4m_track_window(rec->track_start, rec->track_count, rec->track_result, &s, &n);
    (void)n;
    int lead = -1;
    for (int i = 0, g = 0; i < nacq; ++i)
        if (rec->targets_trk[i].state == ZQ4M_TS_MEASURED && g++ == s)
            lead = i;
    double d;
    int ks = lead >= 0 ? nearest(*r.truth, rec->targets_trk[lead].x + rec->targets_trk[lead].dx,
                                 rec->targets_trk[lead].y + rec->targets_trk[lead].dy, &d)
                       : -1;
    if (ks >= 0 && d < 1.5) {
        double dm = rec->magnitude - r.truth->star[ks].mag;
        f->mag_sum += dm;
        f->mag_ss += dm * dm;
        ++f->mag_n;
    }
}

// Tracking with the camera still: the true rotation is the identity.
void track_still(rig* r, emu_view* v, int frames, int nacq, figures* f)
{
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int k = 1; k <= frames; ++k) {
        shoot(r, v);
        ++f->still.frames;
        if (zq4m_trk_cycle(r->rec.get(), r->rama, r->ramb) == 0)
            continue;
        const double* qt = r->rec->q_trk;
        double q[4] = {qt[0], qt[1], qt[2], qt[3]}, e[3];
        rotation_error(q, I, e);
        f->still.add(e);
        if (k == 1)  // first still frame of each field
            lead_magnitude(*r, nacq, f);
    }
}

// A slow slew from the acquisition attitude A0 at the given rates (degrees/s).
void track_slew(rig* r, emu_view* v, const double* A0, const double* rate, int frames, figures* f)
{
    const double dt = r->rec->nframes * FRAME_S;
    for (int k = 0; k < 3; ++k)
        v->rate[k] = rate[k] * D2R;
    for (int k = 1; k <= frames; ++k) {
        const double t = k * dt;
        const double phi[3] = {v->rate[0] * t, v->rate[1] * t, v->rate[2] * t};
        emu_rotate(v->A, A0, phi);
        shoot(r, v);
        ++f->slew.frames;
        if (zq4m_trk_cycle(r->rec.get(), r->rama, r->ramb) == 0)
            continue;
        double T[9], A0t[9];
        mInv(A0t, A0);
        mm(T, v->A, A0t);  // true rotation since acquisition
        const double* qt = r->rec->q_trk;
        double q[4] = {qt[0], qt[1], qt[2], qt[3]}, e[3];
        rotation_error(q, T, e);
        f->slew.add(e);
    }
}

// One random pointing: acquisition, tracking held still, then a slow slew from the targets
// the acquisition left.
void pointing(rig* r, const options& o, emu_rng* rng, figures* f)
{
    const double ra = 2.0 * PI * emu_rng_uniform(rng);
    const double dec = std::asin(2.0 * emu_rng_uniform(rng) - 1.0);
    const double roll = 2.0 * PI * emu_rng_uniform(rng) - PI;

    zq4813_rec* rec = r->rec.get();
    zq4m_init(rec);
    zq4m_status_clear(rec, ZQ4M_ST_ACQ_SAVE);
    rec->track_count = o.count;
    if (o.blob)
        rec->sibs &= ~ZQ4M_SIBS_BLOBMODE;

    emu_view v;
    std::memset(&v, 0, sizeof v);
    emu_pointing_matrix(v.A, ra, dec, roll);
    v.exp = emu_exposure{rec->nframes, rec->shutter, rec->gain, rec->flux_ref};
    v.noise = EMU_NOISE_DEFAULT;
    double A0[9];
    std::memcpy(A0, v.A, sizeof A0);

    shoot(r, &v);
    const int nacq = acquire(r, f);
    if (nacq == 0)
        return;
    zq4m_target acq_trk[ZQ4M_NTARGETS];
    std::memcpy(acq_trk, rec->targets_trk, sizeof acq_trk);

    track_still(r, &v, o.still, nacq, f);

    std::memcpy(rec->targets_trk, acq_trk, sizeof acq_trk);
    for (int i = 0; i < 4; ++i)
        rec->q_trk[i] = i == 3 ? 1.0 : 0.0;
    track_slew(r, &v, A0, o.rate, o.slew, f);
}

void print_figures(const options& o, const figures& f)
{
    const emu_noise& nz = EMU_NOISE_DEFAULT;
    std::printf("%s: %d pointings, seed %llu, exposure 3 frames, gain 0; noise: psf %.2f px, background %.0f, "
                "read %.1f, %.0f e-/count\n",
                NAME, o.pointings, static_cast<unsigned long long>(o.seed), nz.psf_sigma, nz.background,
                nz.read_noise, nz.electrons);
    std::printf("acquisition: %ld targets in %d fields (%ld fields without any), %ld measured and matched, %ld "
                "measured far from any star\n",
                f.acquired, o.pointings, f.empty_fields, f.measured, f.unmatched);
    if (f.measured > 0)
        std::printf("centroid error: rms x %.3f px, y %.3f px; distance rms %.3f px, 99th percentile %.3f px, "
                    "worst %.3f px\n",
                    std::sqrt(f.ssx / f.measured), std::sqrt(f.ssy / f.measured),
                    std::sqrt((f.ssx + f.ssy) / f.measured), percentile(f.radial, 0.99), percentile(f.radial, 1.0));
    if (!f.radial_bright.empty()) {
        double ss = 0.0;
        for (double d : f.radial_bright)
            ss += d * d;
        std::printf("centroid error of the %zu stars of %d counts or more: distance rms %.3f px, 99th percentile "
                    "%.3f px\n",
                    f.radial_bright.size(), BRIGHT, std::sqrt(ss / static_cast<double>(f.radial_bright.size())),
                    percentile(f.radial_bright, 0.99));
    }
    auto report = [](const char* what, const att_stats& s) {
        std::printf("tracking, %s: %ld frames, %ld with an attitude (%.1f%%); rotation error rms x %.2f\", "
                    "y %.2f\", z %.2f\" (worst %.1f\", %.1f\", %.1f\")\n",
                    what, s.frames, s.locked, s.frames ? 100.0 * s.locked / s.frames : 0.0, s.rms(0), s.rms(1),
                    s.rms(2), s.worst[0], s.worst[1], s.worst[2]);
    };
    report("pointing held still", f.still);
    char what[160];
    std::snprintf(what, sizeof what, "slow slew of (%g, %g, %g) deg/s", o.rate[0], o.rate[1], o.rate[2]);
    report(what, f.slew);
    if (f.mag_n > 0)
        std::printf("lead star magnitude minus catalogue magnitude: mean %+.2f, rms %.2f (%ld stars)\n",
                    f.mag_sum / f.mag_n, std::sqrt(f.mag_ss / f.mag_n), f.mag_n);
    std::printf("(%s mode, track_count %d; 1 px = %.1f\" in x, %.1f\" in y)\n", o.blob ? "blob" : "peak", o.count,
                ZQ4M_CAM_PITCH_X_MM / ZQ4M_CAM_FOCAL_MM * R2AS,
                ZQ4M_CAM_PITCH_Y_MM / ZQ4M_CAM_FOCAL_MM * R2AS);
}

}  // namespace

int main(int argc, char** argv)
{
    const options& o = g_opt;
    if (int rc = zq4m_opts_main(OPTION_PROG, OPTIONS, argc, argv, 2); rc >= 0)
        return rc;
    rig r;
    if (!rig_catalog(&r, o))
        return 1;
    gnd_tool_root root("zq4m-accuracy");
    if (root.dir.empty()) {
        std::fprintf(stderr, "%s: can't make a run root\n", NAME);
        return 1;
    }
    if (!rig_open(&r, o))
        return 1;

    emu_rng rng;
    emu_rng_seed(&rng, o.seed);
    figures f;
    for (int p = 0; p < o.pointings; ++p)
        pointing(&r, o, &rng, &f);
    print_figures(o, f);
    rig_close(&r);
    return 0;
}
