// The catalogue reader, the camera model, the photometry and the frame renderer.
#include "emu/sky.h"

#include "att/model.h"
#include "att/rep.h"
#include "att/vec.h"
#include "cen/photometry.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180.0;

}  // namespace

// Does nothing when the caller gives no buffer or a zero size, so callers can pass err
// unconditionally; vsnprintf cuts a long message to errlen - 1 characters and terminates it.
void emu_set_err(char* err, std::size_t errlen, const char* fmt, ...)
{
    if (!err || errlen == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

bool emu_parse_double(const char* s, double* out)
{
    char* end = nullptr;
    // strtod sets errno only on failure, so it is cleared first; ERANGE then refuses overflow and
    // underflow, the end check refuses trailing text such as "5x", and isfinite refuses "inf" and
    // "nan" written out.
    errno = 0;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool emu_parse_int(const char* s, int base, long long* out)
{
    char* end = nullptr;
    // Cleared for the same reason as in emu_parse_double; a value outside long long sets ERANGE
    // and is refused, and base 0 lets strtoll take a 0x prefix.
    errno = 0;
    long long v = std::strtoll(s, &end, base);
    if (end == s || *end != '\0' || errno == ERANGE)
        return false;
    *out = v;
    return true;
}


// ---- catalogue --------------------------------------------------------------------------------

int emu_catalog_parse(emu_catalog* cat, const char* text, std::size_t len, const char* name,
                      char* err, std::size_t errlen)
{
    // The count is zeroed first and set only after every line has passed, so any error return
    // leaves an empty catalogue.
    cat->n = 0;
    const char* p = text;
    const char* end = text + len;
    int lineno = 0;
    long long last_hip = 0;
    int n = 0;
    for (;;) {
        char line[256];
        // Room for five tokens although four are wanted: emu_text_line counts past maxtok, so a
        // fifth field shows up as nt == 5 and is reported.
        char* tok[5];
        int nt = emu_text_line(name, &p, end, &lineno, line, sizeof line, tok, 5, err, errlen);
        if (nt == -1)
            break;
        if (nt == -2)
            return -1;
        if (nt == 0)
            continue;
        if (nt != 4) {
            emu_set_err(err, errlen, "%s:%d: expected 4 fields \"hip ra_deg dec_deg vmag\", found %d",
                    name, lineno, nt);
            return -1;
        }
        long long hip;
        double ra, dec, mag;
        // The upper bound keeps the number within int for the cast into emu_star::hip below.
        if (!emu_parse_int(tok[0], 10, &hip) || hip <= 0 || hip > 0x7fffffffL) {
            emu_set_err(err, errlen, "%s:%d: bad star number \"%s\"", name, lineno, tok[0]);
            return -1;
        }
        if (!emu_parse_double(tok[1], &ra) || ra < 0.0 || ra >= 360.0) {
            emu_set_err(err, errlen, "%s:%d: bad right ascension \"%s\" (degrees, 0 to below 360)",
                    name, lineno, tok[1]);
            return -1;
        }
        if (!emu_parse_double(tok[2], &dec) || dec < -90.0 || dec > 90.0) {
            emu_set_err(err, errlen, "%s:%d: bad declination \"%s\" (degrees, -90 to 90)", name,
                    lineno, tok[2]);
            return -1;
        }
        if (!emu_parse_double(tok[3], &mag) || mag < -30.0 || mag > 30.0) {
            emu_set_err(err, errlen, "%s:%d: bad magnitude \"%s\"", name, lineno, tok[3]);
            return -1;
        }
        // Strictly increasing numbers also rule out duplicates; last_hip starts at 0 and numbers
        // must be positive, so the first star always passes.
        if (hip <= last_hip) {
            emu_set_err(err, errlen, "%s:%d: star %lld out of order (after %lld): numbers must increase",
                    name, lineno, hip, last_hip);
            return -1;
        }
        if (n >= EMU_MAX_STARS) {
            emu_set_err(err, errlen, "%s:%d: too many stars (at most %d)", name, lineno, EMU_MAX_STARS);
            return -1;
        }
        last_hip = hip;
        emu_star& s = cat->star[n++];
        s.hip = static_cast<int>(hip);
        // Angles are kept in radians and the unit vector below follows from them: ra 90, dec 0
        // gives (0, 1, 0), and dec 90 gives (0, 0, 1) for any ra.
        s.ra = ra * D2R;
        s.dec = dec * D2R;
        s.mag = static_cast<float>(mag);
        s.v[0] = std::cos(s.dec) * std::cos(s.ra);
        s.v[1] = std::cos(s.dec) * std::sin(s.ra);
        s.v[2] = std::sin(s.dec);
    }
    if (n == 0) {
        emu_set_err(err, errlen, "%s:%d: no stars", name, lineno);
        return -1;
    }
    cat->n = n;
    return n;
}

int emu_catalog_load(emu_catalog* cat, const char* path, char* err, std::size_t errlen)
{
    cat->n = 0;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        emu_set_err(err, errlen, "%s: can't open: %s", path, std::strerror(errno));
        return -1;
    }
    char* buf = nullptr;
    std::size_t cap = 0, len = 0;
    for (;;) {
        if (len == cap) {
            // The buffer starts at 2 MiB and doubles each time fread fills it.
            std::size_t ncap = cap ? cap * 2 : (1u << 21);
            char* nb = static_cast<char*>(std::realloc(buf, ncap));
            if (!nb) {
                std::free(buf);
                std::fclose(f);
                emu_set_err(err, errlen, "%s: out of memory", path);
                return -1;
            }
            buf = nb;
            cap = ncap;
        }
        std::size_t got = std::fread(buf + len, 1, cap - len, f);
        len += got;
        // fread returns 0 both at end of file and on a read error; ferror below tells the two
        // apart.
        if (got == 0)
            break;
    }
    bool bad = std::ferror(f);
    std::fclose(f);
    int r = -1;
    if (bad)
        emu_set_err(err, errlen, "%s: read error", path);
    else
        r = emu_catalog_parse(cat, buf, len, path, err, errlen);
    std::free(buf);
    return r;
}

// ---- attitude ---------------------------------------------------------------------------------

void emu_pointing_matrix(double* A, double ra, double dec, double roll)
{
    // The tracker's target convention: 3-1-3 Euler angles (ra + pi/2, pi/2 - dec, roll).
    const double e[3] = {ra + PI / 2, PI / 2 - dec, roll};
    // With ra shifted by pi/2 and dec taken as its complement, row 2 of the resulting matrix is
    // the catalogue vector of (ra, dec).
    lisEa2A(A, LIS_E313, e);
}

// Inverts emu_pointing_matrix: the boresight row gives ra by atan2, folded into [0, 2 pi), and dec
// by asin of its z component, clamped so rounding just past 1 cannot yield NaN; roll comes from
// the first two rows of the third column.
void emu_matrix_pointing(const double* A, double* ra, double* dec, double* roll)
{
    // Row 2 is the boresight in catalogue components; A(0,2) = sin(theta) sin(roll) and
    // A(1,2) = sin(theta) cos(roll) with theta = pi/2 - dec.
    double a = std::atan2(A[7], A[6]);
    *ra = a < 0 ? a + 2 * PI : a;
    *dec = std::asin(std::clamp(A[8], -1.0, 1.0));
    *roll = std::atan2(A[2], A[5]);
}

void emu_matrix_quaternion(double* q, const double* A) { lisA2q(q, A); }

void emu_rotate(double* out, const double* A, const double* phi)
{
    double a = std::sqrt(phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2]);
    // A zero rotation has no axis, and dividing by a would give NaN, so the attitude is copied, or
    // left as it is when out is A.
    if (a == 0.0) {
        if (out != A)
            mCopy(out, A);
        return;
    }
    // The frame turned by the angle a about the axis phi / a, then the attitude.
    const double ex[4] = {phi[0] / a, phi[1] / a, phi[2] / a, a};
    double R[9];
    // R turns through angle a about the unit axis; multiplying on the left applies it in camera
    // axes.
    lisEx2A(R, ex);
    mm(out, R, A);
}

// ---- camera model -----------------------------------------------------------------------------

namespace {

lis_camera lis_cam(const emu_camera* cam) { return lis_camera{cam->fl, cam->px, cam->py, cam->nx, cam->ny}; }

// Position of a camera-frame direction on the array, kept by the model or not; false for a
// direction at or behind the focal plane.
bool model_xy(const emu_camera* cam, const double* v, double* x, double* y)
{
    lis_camera c = lis_cam(cam);
    // Accepts any non-negative code from lisDir2Pix, unlike emu_project, which needs exactly 1, so
    // trail positions of a smeared star are kept where the model would drop the star itself.
    return lisDir2Pix(&c, v, x, y) >= 0;
}

double field_radius(const emu_camera* cam)
{
    int h = cam->nx / 2, w = cam->ny / 2;
    // Half the array in each axis in mm (pitch is in micrometres) over the focal length: with the
    // tests' 740 x 460 array, 8.4 and 9.8 um pitches and 50 mm, a = 0.0622 and b = 0.0451, so
    // about 0.077, used later as an angle in radians.
    double a = h * cam->px / 1000.0 / cam->fl, b = w * cam->py / 1000.0 / cam->fl;
    return std::sqrt(a * a + b * b);
}

}  // namespace

int emu_project(const emu_camera* cam, const double* vcam, double* x, double* y)
{
    lis_camera c = lis_cam(cam);
    return lisDir2Pix(&c, vcam, x, y) == 1 ? 1 : 0;
}

// ---- photometry -------------------------------------------------------------------------------

// The tables and the magnitude formula are the tracker's own (cen/photometry.h), so that
// what the emulator renders is exactly what the tracker's photometry reads back.
double emu_shutter_divisor(int code) { return zq4m_shuttertab[static_cast<std::size_t>(std::clamp(code, 0, 7))]; }

double emu_gain_factor(int gain) { return zq4m_gain_factor(gain); }

double emu_exposure_time(const emu_exposure* e) { return zq4m_exposure_time(e->frames, e->shutter); }

double emu_star_flux(const emu_exposure* e, double mag)
{
    return zq4m_flux_of(e->flux_ref, e->gain, e->frames, e->shutter, mag);
}

// ---- random numbers ---------------------------------------------------------------------------

namespace {
std::uint64_t splitmix(std::uint64_t* x)
{
    // One splitmix64 step: the state advances by a fixed odd increment and is mixed, so nearby
    // seeds give unrelated outputs.
    std::uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

void emu_rng_seed(emu_rng* r, std::uint64_t seed)
{
    std::uint64_t x = seed;
    // The 256-bit state is filled from the single 64-bit seed by four successive splitmix outputs.
    for (int i = 0; i < 4; i++)
        r->s[i] = splitmix(&x);
}

std::uint64_t emu_rng_next(emu_rng* r)
{
    std::uint64_t* s = r->s;
    // The output comes from s[1] before the state update below.
    std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

double emu_rng_uniform(emu_rng* r)
{
    // The top 53 bits times 2^-53 give an evenly spaced double in [0, 1); 53 bits fit the double
    // mantissa exactly, so the largest value stays below 1.
    return static_cast<double>(emu_rng_next(r) >> 11) * (1.0 / 9007199254740992.0);
}

double emu_rng_normal(emu_rng* r)
{
    // Box-Muller, one deviate per call (no hidden state, so a stream replays from its seed).
    double u1 = 1.0 - emu_rng_uniform(r);  // (0, 1]
    double u2 = emu_rng_uniform(r);
    // u1 in (0, 1] keeps the log finite; each call uses two uniforms and discards the sine
    // partner.
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * PI * u2);
}

std::uint64_t emu_seed_mix(std::uint64_t seed, std::uint64_t k)
{
    // The index is spread by an odd multiplier before mixing, so exposures k and k + 1 get
    // unrelated seeds; the first splitmix output is dropped and the second returned.
    std::uint64_t x = seed ^ (k * 0xd1b54a32d192ed03ull);
    splitmix(&x);
    return splitmix(&x);
}

// ---- renderer ---------------------------------------------------------------------------------

namespace {

constexpr int POOL_BYTES = 1 << 20;
constexpr int MAX_SUB = 32;
constexpr int MAX_WINDOWS = 4096;

struct window {
    int x0, y0, x1, y1;  // inclusive-exclusive box in active pixels
};

}  // namespace

// sig accumulates star signal and is all zero between frames; win lists the boxes where it may be
// non-zero; pool_noise records the settings the pool was built with.
struct emu_work {
    emu_noise pool_noise;
    bool pool_valid;
    std::uint8_t pool[POOL_BYTES];
    float sig[EMU_NY][EMU_NX];
    int nwin;
    window win[MAX_WINDOWS];
};

emu_work* emu_work_create()
{
    emu_work* w = new (std::nothrow) emu_work;
    if (!w)
        return nullptr;
    w->pool_valid = false;
    // emu_render zeroes each signal pixel it reads back, so sig stays zero between calls after
    // this one clearing.
    std::memset(w->sig, 0, sizeof w->sig);
    w->nwin = 0;
    return w;
}

void emu_work_destroy(emu_work* w) { delete w; }

namespace {

int poisson(emu_rng* r, double lam)
{
    if (lam <= 0)
        return 0;
    // Below 30, uniforms are multiplied until the product falls under exp(-lam); above, a normal
    // with mean and variance lam, rounded and held at 0 or more, keeps the work per call bounded.
    if (lam < 30.0) {
        double L = std::exp(-lam), p = 1.0;
        int k = 0;
        do {
            k++;
            p *= emu_rng_uniform(r);
        } while (p > L);
        return k - 1;
    }
    double v = std::floor(lam + std::sqrt(lam) * emu_rng_normal(r) + 0.5);
    return v < 0 ? 0 : static_cast<int>(v);
}

// One pixel reading: mean level plus signal, photon noise, read noise, 8-bit range.
std::uint8_t sample(emu_rng* r, const emu_noise* nz, double signal)
{
    double mu = nz->background + signal;
    double val = mu;
    // Counts become electrons for the Poisson draw and back: background 16 at 4 electrons per
    // count draws from lam 64, a spread of sqrt(64) / 4 = 2 counts before read noise.
    if (nz->electrons > 0)
        val = poisson(r, mu * nz->electrons) / nz->electrons;
    if (nz->read_noise > 0)
        val += nz->read_noise * emu_rng_normal(r);
    val = std::floor(val + 0.5);
    // Rounds to the nearest count, then clamps, so bright stars saturate at 255.
    return static_cast<std::uint8_t>(std::clamp(val, 0.0, 255.0));
}

void build_pool(emu_work* w, const emu_noise* nz)
{
    emu_rng r;
    // The fixed seed makes the pool the same whenever it is built; view->seed only chooses where
    // each row is taken from.
    emu_rng_seed(&r, 0x5eed0f5c7b0a11ull);
    for (int i = 0; i < POOL_BYTES; i++)
        w->pool[i] = sample(&r, nz, 0.0);
    w->pool_noise = *nz;
    w->pool_valid = true;
}

bool same_noise(const emu_noise* a, const emu_noise* b)
{
    // psf_sigma is left out because the pool holds background only, so changing it does not
    // rebuild the pool.
    return a->background == b->background && a->read_noise == b->read_noise &&
           a->electrons == b->electrons;
}

// Fraction of a unit Gaussian (centre c, width s) falling in pixel i, [i - 0.5, i + 0.5].
inline double pixel_share(int i, double c, double inv)
{
    // Half the difference of two erf values is the Gaussian's integral over the pixel; inv = 1 /
    // (sigma sqrt 2) scales distance into erf's argument.
    return 0.5 * (std::erf((i + 0.5 - c) * inv) - std::erf((i - 0.5 - c) * inv));
}

// Adds a star image of total flux f centred at (x, y) to the signal scratch and returns the
// box it touched (empty when wholly outside).
window add_psf(emu_work* w, double x, double y, double f, double sigma)
{
    // The box reaches 4 sigma plus one pixel each side: sigma 0.9 gives R = 5 and an 11 x 11 box;
    // the clamp to 7 in emu_render gives R = 29, 59 entries, within ex and ey.
    int R = static_cast<int>(std::ceil(4.0 * sigma)) + 1;
    int cx = static_cast<int>(std::floor(x + 0.5)), cy = static_cast<int>(std::floor(y + 0.5));
    window b{std::max(cx - R, 0), std::max(cy - R, 0), std::min(cx + R + 1, EMU_NX),
             std::min(cy + R + 1, EMU_NY)};
    // Clipping to the array leaves an empty box for a star far outside; {0, 0, 0, 0} tells the
    // caller nothing was added.
    if (b.x0 >= b.x1 || b.y0 >= b.y1)
        return window{0, 0, 0, 0};
    double inv = 1.0 / (sigma * std::sqrt(2.0));
    double ex[64], ey[64];
    for (int i = b.x0; i < b.x1; i++)
        ex[i - b.x0] = pixel_share(i, x, inv);
    for (int j = b.y0; j < b.y1; j++)
        ey[j - b.y0] = pixel_share(j, y, inv);
    // The Gaussian is separable, so each pixel gets f times its x share times its y share.
    for (int j = b.y0; j < b.y1; j++) {
        float* row = w->sig[j];
        double fy = f * ey[j - b.y0];
        for (int i = b.x0; i < b.x1; i++)
            row[i] += static_cast<float>(fy * ex[i - b.x0]);
    }
    return b;
}

}  // namespace

int emu_render(emu_work* w, const emu_catalog* cat, const emu_view* view, std::uint8_t* frame,
               emu_truth* truth)
{
    const emu_camera* cam = &EMU_CAMERA;
    emu_noise nz = view->noise;
    double sigma = std::clamp(nz.psf_sigma, 0.05, 7.0);
    // Building the pool takes a million samples, so it is redone only on the first frame or when
    // background, read noise or electrons change.
    if (!w->pool_valid || !same_noise(&w->pool_noise, &nz))
        build_pool(w, &nz);

    emu_rng rng;
    emu_rng_seed(&rng, view->seed);

    // Blank lines, then the background of every active row from a random place in the pool.
    std::memset(frame, 0, EMU_FRAME_BYTES);
    for (int y = 0; y < EMU_NY; y++) {
        // The modulus keeps off + EMU_NX inside the pool, so each row copies a whole run from an
        // offset drawn per row.
        std::uint64_t off = emu_rng_next(&rng) % static_cast<std::uint64_t>(POOL_BYTES - EMU_NX);
        std::memcpy(frame + emu_pixel_offset(0, y), w->pool + off, EMU_NX);
    }

    double T = emu_exposure_time(&view->exp);
    std::memcpy(truth->A, view->A, sizeof truth->A);
    emu_matrix_quaternion(truth->q, view->A);
    truth->t_exp = T;
    truth->n = 0;
    // The truth list is rewritten on each call, not appended to.
    truth->dropped = 0;

    // Attitudes across the exposure: enough steps that a star moves at most a quarter pixel.
    const double* om = view->rate;
    double pitch = std::min(cam->px, cam->py) / 1000.0;
    // Trail length in pixels: x and y rates times focal length over the smaller pitch, roll rate
    // times 450, times the exposure; 0.05 deg/s about y over 1 s with 50 mm and 8.4 um gives 5.19
    // pixels, so nsub = ceil(20.8) = 21.
    double motion = ((std::fabs(om[0]) + std::fabs(om[1])) * cam->fl / pitch + std::fabs(om[2]) * 450.0) * T;
    int nsub = std::clamp(static_cast<int>(std::ceil(motion / 0.25)), 1, MAX_SUB);
    double Ak[MAX_SUB][9];
    for (int k = 0; k < nsub; k++) {
        // tau is the middle of slice k measured from mid-exposure: nsub 2 gives -T/4 and +T/4, so
        // the sub-attitudes lie symmetric about view->A and the trail centres on the true
        // position.
        double tau = T * ((k + 0.5) / nsub - 0.5);
        double phi[3] = {om[0] * tau, om[1] * tau, om[2] * tau};
        emu_rotate(Ak[k], view->A, phi);
    }
    // Total rotation over the exposure in radians; it widens the candidate cone, whose limit is
    // cos(field radius + smear + 0.01), the angle held at pi or less so that cos keeps decreasing.
    double smear = std::sqrt(om[0] * om[0] + om[1] * om[1] + om[2] * om[2]) * T;

    // Candidates: stars within the field radius of the boresight (row 2 of A), with a margin.
    double limit = std::cos(std::min(field_radius(cam) + smear + 0.01, PI));
    // A star whose dot product with the boresight falls below the limit is skipped before any
    // projection.
    const double* bs = view->A + 6;
    w->nwin = 0;
    int nrend = 0;
    for (int i = 0; i < cat->n; i++) {
        const emu_star& s = cat->star[i];
        if (s.v[0] * bs[0] + s.v[1] * bs[1] + s.v[2] * bs[2] < limit)
            continue;
        double vc[3], x, y;
        mv(vc, view->A, s.v);
        // The true position always comes from the mid-exposure attitude, smeared or not.
        if (!emu_project(cam, vc, &x, &y))
            continue;
        double flux = emu_star_flux(&view->exp, s.mag);
        nrend++;
        // Stars past EMU_MAX_TRUTH are still drawn and counted in nrend; they only add to dropped.
        if (truth->n < EMU_MAX_TRUTH) {
            emu_truth_star& t = truth->star[truth->n++];
            t.hip = s.hip;
            t.mag = s.mag;
            t.x = x;
            t.y = y;
            t.flux = flux;
        } else {
            truth->dropped++;
        }
        // Starts inverted so the first drawn sub-image sets it; a box left inverted means nothing
        // was drawn.
        window box{EMU_NX, EMU_NY, 0, 0};
        for (int k = 0; k < nsub; k++) {
            double xs = x, ys = y;
            if (nsub > 1) {
                mv(vc, Ak[k], s.v);
                if (!model_xy(cam, vc, &xs, &ys))
                    continue;
            }
            // Each sub-image carries an equal share, so the trail sums to the star's flux.
            window b = add_psf(w, xs, ys, flux / nsub, sigma);
            if (b.x0 >= b.x1)
                continue;
            box.x0 = std::min(box.x0, b.x0);
            box.y0 = std::min(box.y0, b.y0);
            box.x1 = std::max(box.x1, b.x1);
            box.y1 = std::max(box.y1, b.y1);
        }
        if (box.x0 < box.x1) {
            if (w->nwin < MAX_WINDOWS) {
                w->win[w->nwin++] = box;
            } else {
                // Out of boxes: widen the last one, so every touched pixel is still read.
                window& l = w->win[MAX_WINDOWS - 1];
                l = window{std::min(l.x0, box.x0), std::min(l.y0, box.y0), std::max(l.x1, box.x1),
                           std::max(l.y1, box.y1)};
            }
        }
    }
    // Each touched pixel gets its reading from the summed signal; clearing the scratch as we
    // go makes overlapping boxes read every pixel once.
    for (int k = 0; k < w->nwin; k++) {
        const window& b = w->win[k];
        for (int y = b.y0; y < b.y1; y++) {
            float* row = w->sig[y];
            std::uint8_t* out = frame + emu_pixel_offset(0, y);
            for (int x = b.x0; x < b.x1; x++) {
                // Pixels no star touched keep the pool background already in the frame; a touched
                // pixel is replaced by a fresh sample of background plus signal from the view's
                // generator.
                if (row[x] == 0.0f)
                    continue;
                out[x] = sample(&rng, &nz, row[x]);
                row[x] = 0.0f;
            }
        }
    }
    // Hot pixels go on after the noise, adding to the final reading, clamped to 0..255; entries
    // past EMU_MAX_HOT and positions off the array are skipped.
    for (int k = 0; k < view->nhot && k < EMU_MAX_HOT; k++) {
        const emu_hot& h = view->hot[k];
        if (h.x < 0 || h.x >= EMU_NX || h.y < 0 || h.y >= EMU_NY)
            continue;
        std::uint8_t* p = frame + emu_pixel_offset(h.x, h.y);
        *p = static_cast<std::uint8_t>(std::clamp(*p + h.level, 0, 255));
    }
    // nrend counts every projected star, including those left out of the truth list.
    return nrend;
}

int emu_text_line(const char* name, const char** p, const char* end, int* lineno, char* line, std::size_t n, char** tok,
                  int maxtok, char* err, std::size_t errlen)
{
    if (*p >= end)
        return -1;
    const char* eol = static_cast<const char*>(std::memchr(*p, '\n', static_cast<std::size_t>(end - *p)));
    if (!eol)
        eol = end;
    ++*lineno;
    std::size_t ll = static_cast<std::size_t>(eol - *p);
    // *p moves past the newline before the length check, so after a -2 the next call goes on with
    // the following line.
    const char* start = *p;
    *p = eol + 1;
    // ll must stay below n to leave room for the terminator: n = 256 allows 255 bytes.
    if (ll >= n) {
        emu_set_err(err, errlen, "%s:%d: line too long", name, *lineno);
        return -2;
    }
    std::memcpy(line, start, ll);
    line[ll] = '\0';
    // A '#' anywhere cuts the rest, so "3 0 -90 -1.5 # comment" keeps four tokens.
    if (char* hash = std::strchr(line, '#'))
        *hash = '\0';
    int nt = 0;
    char* save = nullptr;
    // Splitting at space, tab and CR lets CRLF files parse; strtok_r keeps its position in save.
    for (char* t = strtok_r(line, " \t\r", &save); t; t = strtok_r(nullptr, " \t\r", &save)) {
        // Tokens past maxtok are counted but not stored, so the caller learns a line had too many.
        if (nt < maxtok)
            tok[nt] = t;
        nt++;
    }
    return nt;
}
