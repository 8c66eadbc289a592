// One tracking cycle and the tracking worker's cycle around it.
#include "trk/trk.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "att/lisq.h"
#include "att/model.h"
#include "att/rep.h"
#include "att/vec.h"
#include "acs/acs.h"
#include "cen/cen.h"

namespace {

// Pixel pitches (mm), focal length (mm) and array centre of the small-angle formulas: the
// camera's (lib/camera.h).
constexpr double PITCH_X = ZQ4M_CAM_PITCH_X_MM;
constexpr double PITCH_Y = ZQ4M_CAM_PITCH_Y_MM;
constexpr double FOCAL = ZQ4M_CAM_FOCAL_MM;
constexpr double CX = ZQ4M_CAM_CX;
constexpr double CY = ZQ4M_CAM_CY;

constexpr lis_camera CAM = LIS_CAMERA;

// Working arrays, rebuilt every cycle.
int good[ZQ4M_NTARGETS];
bool boxed[ZQ4M_NTARGETS];  // the target's box was copied from the bank this cycle
lisTarget ref_spots[ZQ4M_NTARGETS];
lisTarget cur_spots[ZQ4M_NTARGETS];
lisStar ref_stars[ZQ4M_NTARGETS];
lisStar cur_stars[ZQ4M_NTARGETS];
double weights[ZQ4M_NTARGETS];

const double IDENTITY[4] = {0.0, 0.0, 0.0, 1.0};

void set_q_trk(zq4813_rec* rec, const double* q)
{
    for (int i = 0; i < 4; ++i)
        rec->q_trk[i] = q[i];
}

inline bool never_tracked(int state)
{
    return state == ZQ4M_TS_EMPTY || state == ZQ4M_TS_RESERVED3 || state == ZQ4M_TS_EDGE;
}

// Position x + dx, y + dy of a target.
inline double pos_x(const zq4m_target& t) { return t.x + t.dx; }
inline double pos_y(const zq4m_target& t) { return t.y + t.dy; }

lisTarget spot_of(const zq4m_target& t, int j)
{
    lisTarget s{};
    s.index = j;
    s.id = j;
    s.x = static_cast<float>(pos_x(t));
    s.y = static_cast<float>(pos_y(t));
    s.bright = static_cast<std::int16_t>(t.flux & 0xFFFF);
    return s;
}

// Nearest pixel, as truncate(0.5 + v) for the positions that occur (v > -0.5).
inline int round_pix(double v) { return static_cast<int>(std::trunc(0.5 + v)); }

// Where the reference position of a target lies after the rotation A since acquisition:
// through the camera model into a direction, rotated, and projected back. A projection that
// leaves the array keeps the rounded reference position.
void predict(const zq4m_target& ref, const double* A, int j, int* x, int* y)
{
    const lisTarget spot = spot_of(ref, j);
    lisStar star;
    lisRemoveModel(&star, &spot, 1, CAM.fl, CAM.px, CAM.py, CAM.nx, CAM.ny);
    double v[3], w[3];
    vInit(v, star.ra, star.dec);
    mv(w, A, v);
    star.ra = vAlpha(w);
    star.dec = vDelta(w);
    lisTarget out = spot;
    lisApplyModel(&out, &star, 1, CAM.fl, CAM.px, CAM.py, CAM.nx, CAM.ny);
    *x = round_pix(out.x);
    *y = round_pix(out.y);
}

}  // namespace

void zq4m_track_window(int track_start, int track_count, int g, int* s_out, int* n_out)
{
    int s = std::clamp(track_start, 1, ZQ4M_NTARGETS) - 1;
    int n = std::clamp(track_count, 1, ZQ4M_NTARGETS);
    if (s + n >= g) {
        s = std::max(g - n, 0);
        if (s + n > g)
            n = g - s;
    }
    *s_out = s;
    *n_out = n;
}

namespace {

// What one tracking cycle reads once from the record and the inputs.
struct track_setup {
    zq4m_frozen_bank bank;
    zq4m_geometry g;
    bool peak_mode, mirror;
    int blobsize, blobflux, nacq;
};

// Prediction of the targets lost in the last cycle, and a box around every live target.
void box_targets(zq4813_rec* rec, const track_setup& c)
{
    // The rotation found in the previous cycle.
    double q_prev[4], A[9];
    for (int i = 0; i < 4; ++i)
        q_prev[i] = rec->q_trk[i];
    lisq2A(A, q_prev);
    for (int i = 0; i < c.nacq; ++i) {
        zq4m_target* t = &rec->targets_trk[i];
        if (never_tracked(t->state))
            continue;
        if (t->state != ZQ4M_TS_MEASURED)
            predict(rec->targets_acq[i], A, i, &t->x, &t->y);
        // The record keeps mirrored rows in mirror mode; the box is taken in image rows.
        boxed[i] = zq4m_target_box(c.bank, c.g, t->x, c.mirror ? c.g.height - t->y : t->y, c.peak_mode,
                                   c.blobsize) == 0;
    }
}

// Measurement, in image rows; the record keeps mirrored rows in mirror mode. The targets
// measured without fault go to good[]; returns their number.
int measure_targets(zq4813_rec* rec, const track_setup& c)
{
    int ngood = 0;
    for (int i = 0; i < c.nacq; ++i) {
        zq4m_target* t = &rec->targets_trk[i];
        if (never_tracked(t->state))
            continue;
        if (!boxed[i]) {
            // Nothing of this frame to measure it on: not measured this cycle (predicted again
            // next cycle); paired and crowded targets keep their state as they never are.
            if (t->state != ZQ4M_TS_PAIRED && t->state != ZQ4M_TS_CROWDED)
                t->state = ZQ4M_TS_BELOW_THRESHOLD;
            continue;
        }
        if (c.mirror)
            t->y = c.g.height - t->y;
        if (c.peak_mode)
            zq4m_track6(t, c.bank.copy, c.g, ZQ4M_TRK_MIN_EXCESS);
        else
            zq4m_track_blob(t, c.bank.copy, c.g, c.blobsize, c.blobflux);
        if (t->state == ZQ4M_TS_MEASURED)
            good[ngood++] = i;
        if (c.mirror) {
            t->y = c.g.height - t->y;
            t->dy = -t->dy;
        }
    }
    return ngood;
}

// The rotation since acquisition from the n good targets from good[s] on (lead: good[s]);
// writes q_trk and returns the estimate's result (0: none).
int estimate_rotation(zq4813_rec* rec, std::uint32_t status, int s, int n)
{
    const int lead = good[s];
    for (int k = 0; k < n; ++k) {
        const int j = good[s + k];
        ref_spots[k] = spot_of(rec->targets_acq[j], j);
        cur_spots[k] = spot_of(rec->targets_trk[j], j);
        weights[k] = 1.0;
    }
    lisRemoveModel(ref_stars, ref_spots, n, CAM.fl, CAM.px, CAM.py, CAM.nx, CAM.ny);
    lisRemoveModel(cur_stars, cur_spots, n, CAM.fl, CAM.px, CAM.py, CAM.nx, CAM.ny);

    if (n <= 1) {
        // One star: a small rotation about x (rows) and y (columns) that carries it home.
        const double Ax = pos_x(rec->targets_acq[lead]), Ay = pos_y(rec->targets_acq[lead]);
        const double Tx = pos_x(rec->targets_trk[lead]), Ty = pos_y(rec->targets_trk[lead]);
        const double theta[3] = {(Ty - Ay) * PITCH_Y / FOCAL, (Ax - Tx) * PITCH_X / FOCAL, 0.0};
        double q[4];
        lisEa2q(q, LIS_E123, theta);
        set_q_trk(rec, q);
        return 1;
    }
    if (status & ZQ4M_ST_TRACK_CCD)
        return zq4m_lls(rec, good, s, n);  // writes q_trk, the identity on failure
    double q[4];
    int result = lisQ(q, ref_stars, cur_stars, weights, n);
    if (result <= 0) {
        set_q_trk(rec, IDENTITY);
        return 0;
    }
    set_q_trk(rec, q);
    return result;
}

// Offset of the lead star from the array centre, radians (0 unless track_target is set).
void set_track_offset(zq4813_rec* rec, const zq4m_target& lead)
{
    if (rec->track_target > 0) {
        rec->track_offset[0] = (CY - pos_y(lead)) * PITCH_Y / FOCAL;
        rec->track_offset[1] = (pos_x(lead) - CX) * PITCH_X / FOCAL;
    } else {
        rec->track_offset[0] = 0.0;
        rec->track_offset[1] = 0.0;
    }
}

}  // namespace

int do_track(int* flux_out, zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window,
             zq4m_geometry g)
{
    const std::uint32_t status = zq4m_status_get(rec);
    const std::uint32_t inhibit = rec->dibs & rec->sibs;
    const track_setup c{zq4m_tracking_bank(rec, rama_window, ramb_window),
                        g,
                        static_cast<bool>(inhibit & ZQ4M_SIBS_BLOBMODE),
                        static_cast<bool>(status & ZQ4M_ST_MIRROR_MODE),
                        rec->blobsize,
                        rec->blobflux,
                        std::clamp(rec->nacq, 0, ZQ4M_NTARGETS)};

    if (!c.bank.window) {
        rec->track_result = 0;
        set_q_trk(rec, IDENTITY);
        return 0;
    }

    box_targets(rec, c);
    const int ngood = measure_targets(rec, c);
    rec->track_result = ngood;
    if (ngood == 0) {
        set_q_trk(rec, IDENTITY);
        return 0;
    }

    int s, n;
    zq4m_track_window(rec->track_start, rec->track_count, ngood, &s, &n);
    const int result = estimate_rotation(rec, status, s, n);
    const int lead = good[s];
    *flux_out = result != 0 ? rec->targets_trk[lead].flux : 0;
    set_track_offset(rec, rec->targets_acq[lead]);
    return result;
}

int zq4m_trk_cycle(zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window)
{
    int flux = 0;
    const int result = do_track(&flux, rec, rama_window, ramb_window, ZQ4M_GEOMETRY);
    if (result != 0) {
        const double m = zq4m_flux2mag(rec, flux);
        rec->magnitude = m;
        rec->dac[3] = zq4m_mag2counts(rec, m);
        zq4m_zq4m2acs(rec);
        zq4m_status_set(rec, ZQ4M_ST_LOCKED);
    } else {
        rec->magnitude = ZQ4M_TRK_NO_MAGNITUDE;
        rec->dac[3] = zq4m_mag2counts(rec, ZQ4M_TRK_NO_MAGNITUDE);
        set_q_trk(rec, IDENTITY);
        zq4m_zq4m2acs(rec);
        zq4m_status_clear(rec, ZQ4M_ST_LOCKED);
    }
    return result;
}
