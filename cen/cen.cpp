// Target centroiding (peak and blob mode) and the photometric conversions.
#include "cen/cen.h"

#include <cmath>

namespace {

// Pixel (x, y) of the active area in the de-interlaced layout.
inline int pix(const std::uint8_t* image, const zq4m_geometry& g, int x, int y)
{
    return image[static_cast<long>(g.y0 + y) * g.line_bytes + g.x0 + x];
}

// Byte offset of pixel (x, y) in the de-interlaced layout.
inline long pix_offset(const zq4m_geometry& g, int x, int y)
{
    return static_cast<long>(g.y0 + y) * g.line_bytes + g.x0 + x;
}

// Private scratch of the centroiders: the peak-mode working box and the blob-mode cell sums.
int work_box[49];
long cell_sum[49];

// Truncation toward zero of a finite double into an int.
inline int trunc_int(double v) { return static_cast<int>(std::trunc(v)); }

// Peak mode's edge limit: the search (5 pixels), the working box around the peak (3 more)
// and the row beyond it must stay inside the active area.
constexpr int PEAK_MARGIN = 9;
constexpr int PEAK_X_MAX = ZQ4M_GEOMETRY.width - PEAK_MARGIN;    // 731
constexpr int PEAK_Y_MAX = ZQ4M_GEOMETRY.height - PEAK_MARGIN;   // 451

}  // namespace

namespace {

// The 7 x 7 pixels around (x, y) into the target's box; returns their brightest.
int input_box(zq4m_target* t, const std::uint8_t* image, const zq4m_geometry& g, int x, int y)
{
    int peak = 0;
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j) {
            int v = pix(image, g, x + j, y + i);
            t->box[(i + 3) * 7 + (j + 3)] = static_cast<std::uint8_t>(v);
            if (v > peak)
                peak = v;
        }
    return peak;
}

// The brightest pixel of the 11 x 11 pixels around (x, y); the first in scan order wins.
struct peak_pixel {
    int P, xp, yp;
};
peak_pixel search_peak(const std::uint8_t* image, const zq4m_geometry& g, int x, int y)
{
    peak_pixel p{-1, x, y};
    for (int i = -5; i <= 5; ++i)
        for (int j = -5; j <= 5; ++j) {
            int v = pix(image, g, x + j, y + i);
            if (v > p.P)
                p = {v, x + j, y + i};
        }
    return p;
}

// The working box, the 7 x 7 pixels around the peak, into work_box. Its 24 border pixels
// give the local background b and its spread; with them the thresholds and the excess.
struct box_stats {
    double b;    // background
    int T4, T3;  // peak and neighbour thresholds
    int E;       // excess over the background, at least 0
};
box_stats working_box(const std::uint8_t* image, const zq4m_geometry& g, int xp, int yp)
{
    long sum = 0, border = 0;
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j) {
            int v = pix(image, g, xp + j, yp + i);
            work_box[(i + 3) * 7 + (j + 3)] = v;
            sum += v;
            if (i == -3 || i == 3 || j == -3 || j == 3)
                border += v;
        }
    const double b = border / 24.0;
    double ss = 0.0;
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j)
            if (i == 0 || i == 6 || j == 0 || j == 6) {
                double d = work_box[i * 7 + j] - b;
                ss += d * d;
            }
    const double sigma = std::sqrt(ss / 23.0);
    int E = trunc_int(static_cast<double>(sum) - 49.0 * b);
    if (E < 0)
        E = 0;
    return {b, trunc_int(b + ZQ4M_S1 * sigma), trunc_int(b + ZQ4M_S2 * sigma), E};
}

// Pixel (dx, dy) of the working box, relative to the peak.
inline int at(int dx, int dy) { return work_box[(dy + 3) * 7 + (dx + 3)]; }

// The target state the working box earns with peak value P.
int classify(int P, const box_stats& s, int min_excess)
{
    if (P < s.T4)
        return ZQ4M_TS_BELOW_THRESHOLD;
    bool strict = true, near = false;
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j) {
            if (i == 0 && j == 0)
                continue;
            int v = at(j, i);
            if (v >= P)
                strict = false;
            if (i != 0 && v >= s.T3)
                near = true;
        }
    if (!strict)
        return ZQ4M_TS_NOT_MAX;
    if (!near)
        return ZQ4M_TS_NO_NEIGHBOUR;
    if (s.E < min_excess)
        return ZQ4M_TS_FAINT;
    if (s.E > ZQ4M_MAX_EXCESS)
        return ZQ4M_TS_BRIGHT;
    return ZQ4M_TS_MEASURED;
}

// Centroid over the centre cross: 5 columns of the 3 middle rows for x, 5 rows of the 3
// middle columns for y, background-subtracted (negative values included).
void centre_cross(double b, double* dx, double* dy)
{
    double sx = 0.0, sdx = 0.0, sy = 0.0, sdy = 0.0;
    for (int i = -1; i <= 1; ++i)
        for (int j = -2; j <= 2; ++j) {
            double d = at(j, i) - b;
            sx += j * d;
            sdx += d;
        }
    for (int i = -2; i <= 2; ++i)
        for (int j = -1; j <= 1; ++j) {
            double d = at(j, i) - b;
            sy += i * d;
            sdy += d;
        }
    // The peak is a strict maximum at least 4 sigma above the background, so both sums are
    // positive for any real star image; a cross that nets out to nothing keeps the peak pixel.
    *dx = sdx > 0.0 ? sx / sdx : 0.0;
    *dy = sdy > 0.0 ? sy / sdy : 0.0;
}

}  // namespace

int zq4m_track6(zq4m_target* t, const std::uint8_t* image, zq4m_geometry g, int min_excess)
{
    const int x = t->x, y = t->y, state = t->state;
    zq4m_target_init(t);
    t->x = x;
    t->y = y;
    t->state = state;

    if (x < PEAK_MARGIN || y < PEAK_MARGIN || x > PEAK_X_MAX || y > PEAK_Y_MAX) {
        t->state = ZQ4M_TS_EDGE;
        return ZQ4M_TS_EDGE;
    }

    t->peak = input_box(t, image, g, x, y);
    // Paired and crowded targets are never measured: only their box is refreshed.
    if (state == ZQ4M_TS_PAIRED || state == ZQ4M_TS_CROWDED)
        return state;

    const peak_pixel p = search_peak(image, g, x, y);
    const box_stats s = working_box(image, g, p.xp, p.yp);
    const int st = classify(p.P, s, min_excess);
    if (st != ZQ4M_TS_MEASURED) {
        t->state = st;
        return st;
    }
    double dx, dy;
    centre_cross(s.b, &dx, &dy);

    // Width of a circular Gaussian of total E and amplitude P - b.
    const double b = s.b;
    double w = 0.0;
    if (p.P > b)
        w = std::sqrt(s.E * 0.15915494309189535 / (p.P - b)) * 2.35482;

    for (int k = 0; k < 49; ++k)
        t->box[k] = static_cast<std::uint8_t>(work_box[k]);
    t->x = p.xp;
    t->y = p.yp;
    t->peak = p.P;
    t->flux = s.E;
    t->background = trunc_int(b + 0.5);
    t->dx = dx;
    t->dy = dy;
    t->amplitude = trunc_int(p.P - b);
    t->fwhm = w;
    t->state = ZQ4M_TS_MEASURED;
    return ZQ4M_TS_MEASURED;
}

int zq4m_track_blob(zq4m_target* t, const std::uint8_t* image, zq4m_geometry g, int size, int min_flux)
{
    const int x = t->x, y = t->y, state = t->state;
    const double dx0 = t->dx, dy0 = t->dy;
    zq4m_target_init(t);
    t->x = x;
    t->y = y;
    t->dx = dx0;
    t->dy = dy0;
    t->state = state;

    auto edge = [t]() {
        t->state = ZQ4M_TS_EDGE;
        return ZQ4M_TS_EDGE;
    };
    if (size < 1)
        size = 1;
    const int h = size / 2;
    if (x < h || y < h || x > ZQ4M_GEOMETRY.width - h || y > ZQ4M_GEOMETRY.height - h)
        return edge();

    // Box side: the size rounded up to a multiple of 7, read as 7 x 7 cells of c x c pixels.
    const int c = (size - 1) / 7 + 1;
    const int n = 7 * c;
    // Every byte read must lie in the image buffer (only an absurd size gets this far without).
    auto inside = [&](int x1, int y1) {
        return pix_offset(g, x1, y1) >= 0 && pix_offset(g, x1 + n - 1, y1 + n - 1) < ZQ4M_IMAGE_SIZE;
    };
    int x1 = x - n / 2, y1 = y - n / 2;
    if (!inside(x1, y1))
        return edge();

    for (long& s : cell_sum)
        s = 0;
    int peak = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            int v = pix(image, g, x1 + j, y1 + i);
            cell_sum[(i / c) * 7 + j / c] += v;
            if (v > peak)
                peak = v;
        }
    for (int k = 0; k < 49; ++k)
        t->box[k] = static_cast<std::uint8_t>(cell_sum[k] / (c * c));
    t->peak = peak;

    if (state == ZQ4M_TS_PAIRED || state == ZQ4M_TS_CROWDED)
        return state;

    // Recentre on the last centroid.
    const double fx = x + dx0 + 0.5, fy = y + dy0 + 0.5;
    if (!std::isfinite(fx) || !std::isfinite(fy) || std::fabs(fx) > 1e6 || std::fabs(fy) > 1e6)
        return edge();
    const int xc = trunc_int(fx), yc = trunc_int(fy);
    x1 = xc - n / 2;
    y1 = yc - n / 2;
    if (!inside(x1, y1))
        return edge();

    // Background: the mean of the box's border pixels.
    long border = 0;
    for (int k = 0; k < n; ++k) {
        border += pix(image, g, x1 + k, y1) + pix(image, g, x1 + k, y1 + n - 1);
        if (k > 0 && k < n - 1)
            border += pix(image, g, x1, y1 + k) + pix(image, g, x1 + n - 1, y1 + k);
    }
    const double b = static_cast<double>(border) / (4 * n - 4);

    double F = 0.0, Sx = 0.0, Sy = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double d = pix(image, g, x1 + j, y1 + i) - b;
            if (d > 0.0) {
                F += d;
                Sx += (x1 + j - xc) * d;
                Sy += (y1 + i - yc) * d;
            }
        }
    t->peak = 0;
    t->flux = trunc_int(F + 0.5);
    t->background = trunc_int(b + 0.5);
    // Without any signal above the background there is no centroid, whatever min_flux says.
    if (min_flux > F || F <= 0.0) {
        t->state = ZQ4M_TS_FAINT;
        return ZQ4M_TS_FAINT;
    }
    t->x = xc;
    t->y = yc;
    t->dx = Sx / F;
    t->dy = Sy / F;
    t->amplitude = 0;
    t->fwhm = 0.0;
    t->state = ZQ4M_TS_MEASURED;
    return ZQ4M_TS_MEASURED;
}

double zq4m_flux2mag(const zq4813_rec* rec, int flux)
{
    return zq4m_magnitude_of(rec->flux_ref, rec->gain, rec->nframes, rec->shutter, flux);
}

int zq4m_mag2counts(const zq4813_rec* rec, double magnitude)
{
    const double window = rec->magnitude_window, m0 = rec->magnitude_m0;
    double v = ((-5.0 / window) * (magnitude - m0) + 5.0) / 5.0 * 8192.0;
    if (std::isnan(v))
        return 0;
    v = std::trunc(v);
    if (v > 8191.0)
        return 8191;
    if (v < 0.0)
        return 0;
    return static_cast<int>(v);
}

zq4m_frozen_bank zq4m_tracking_bank(zq4813_rec* rec, std::uint8_t* rama_window, std::uint8_t* ramb_window)
{
    if (zq4m_status_get(rec) & ZQ4M_ST_TRACK_B)
        return {ramb_window, ZQ4M_RAMB_PAGE, "ramb", rec->ramb_image};
    return {rama_window, ZQ4M_RAMA_PAGE, "rama", rec->rama_image};
}

int zq4m_target_box(const zq4m_frozen_bank& b, zq4m_geometry g, int x, int y, bool peak_mode, int blobsize)
{
    if (peak_mode)
        return zq4m_box_copy(b.copy, b.port, b.window, ZQ4M_RAM_WINDOW, g, x - 8, y - 8, 17, 17);
    const int c = 2 * blobsize;
    return zq4m_box_copy(b.copy, b.port, b.window, ZQ4M_RAM_WINDOW, g, x - c / 2, y - c / 2, c, c);
}
