// Vectors, matrices, frame rotations and the angle formatters.
#include "att/vec.h"

#include <cmath>
#include <numbers>

#include "lib/runtime.h"

namespace {
// One full turn in radians, the period that r2r reduces by.
constexpr double kTwoPi = 2.0 * std::numbers::pi;
}

// Works by whole turns in two directions, then mops up rounding: -pi/2 gives ceil(0.25) = 1 turn
// added, so 3*pi/2; 7*pi/2 gives floor(1.75) = 1 turn removed, so 3*pi/2 as well.
double r2r(double x)
{
    // A negative angle is raised by the smallest whole number of turns that should make it
    // non-negative.
    if (x < 0)
        x = x + std::ceil(x / -kTwoPi) * kTwoPi;
    if (x >= kTwoPi)
        x = x - std::floor(x / kTwoPi) * kTwoPi;
    // Near a multiple of 2*pi the two steps above can leave a rounding residue just below
    // zero; fold it back so the result really lies in [0, 2*pi).
    if (x < 0) {
        x += kTwoPi;
        // Adding 2*pi to a tiny negative residue can round to exactly 2*pi, which the half-open
        // range excludes, so 0 is returned instead.
        if (x >= kTwoPi)
            x = 0;
    }
    return x;
}

// The result has length 1 for any alpha and delta, because cos^2 + sin^2 = 1 at both stages.
void vInit(double* v, double alpha, double delta)
{
    double cd = std::cos(delta);
    v[0] = cd * std::cos(alpha);
    v[1] = cd * std::sin(alpha);
    v[2] = std::sin(delta);
}

void vCopy(double* dst, const double* src)
{
    for (int i = 0; i < 3; i++)
        dst[i] = src[i];
}

void vScale(double* dst, const double* v, double k)
{
    // The scaled values go to a temporary first, so dst may be the same array as v.
    double t[3] = {k * v[0], k * v[1], k * v[2]};
    vCopy(dst, t);
}

double vMod(const double* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

void vUnit(double* dst, const double* v)
{
    // A zero vector fails the r > 0 test and leaves dst untouched; vCross and vMidPoint then
    // return their zero sum or product unchanged.
    double r = vMod(v);
    if (r > 0)
        vScale(dst, v, 1.0 / r);
}

double vAlpha(const double* v)
{
    // With x = 0, atan2 is not used and the sign of y picks the axis. The z axis and the origin
    // both fall through to 0.
    if (v[0] != 0) {
        double a = std::atan2(v[1], v[0]);
        // atan2(-0, negative) is -pi; the range is (-pi, pi].
        return a == -std::numbers::pi ? std::numbers::pi : a;
    }
    if (v[1] < 0)
        return -std::numbers::pi / 2;
    if (v[1] > 0)
        return std::numbers::pi / 2;
    return 0;
}

double vDelta(const double* v)
{
    // The second argument is never negative, so the result stays in [-pi/2, pi/2] for any length
    // of v; (0, 0, 2) gives pi/2.
    return std::atan2(v[2], std::sqrt(v[0] * v[0] + v[1] * v[1]));
}

double vDot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void vOuter(double* M, const double* a, const double* b)
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            M[3 * i + j] = a[i] * b[j];
}

void vCross(double* c, const double* a, const double* b)
{
    // Each component is written straight into c while a and b are still being read, so c must not
    // be either input.
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
    vUnit(c, c);
}

void vMidPoint(double* c, const double* a, const double* b)
{
    // Opposite vectors sum to zero, which vUnit leaves as zero.
    for (int i = 0; i < 3; i++)
        c[i] = a[i] + b[i];
    vUnit(c, c);
}

void vFmt(std::FILE* stream, const char* label, const double* v)
{
    // r2r folds the right ascension into [0, 2*pi) before the factor 12/pi turns it into hours:
    // (0, -1, 0) gives -pi/2, then 3*pi/2, then 18 hours.
    zq4m::fprintf(stream, "%s: %12.6f %12.6f %12.6f (%12.6f, %12.6f)\n", label, v[0], v[1], v[2],
                  r2r(vAlpha(v)) * 12.0 / std::numbers::pi, vDelta(v) * 180.0 / std::numbers::pi);
}

void mInit(double* M, const double* a, const double* b, const double* c)
{
    for (int i = 0; i < 3; i++) {
        M[3 * i + 0] = a[i];
        M[3 * i + 1] = b[i];
        M[3 * i + 2] = c[i];
    }
}

void mSkew(double* M, const double* v)
{
    M[0] = 0;     M[1] = -v[2]; M[2] = v[1];
    M[3] = v[2];  M[4] = 0;     M[5] = -v[0];
    M[6] = -v[1]; M[7] = v[0];  M[8] = 0;
}

void mRx(double* M, double theta)
{
    double c = std::cos(theta), s = std::sin(theta);
    M[0] = 1; M[1] = 0;  M[2] = 0;
    M[3] = 0; M[4] = c;  M[5] = s;
    // The +s above the diagonal makes this a frame rotation. mRz(pi/2) maps (1, 0, 0) to (0, -1,
    // 0).
    M[6] = 0; M[7] = -s; M[8] = c;
}

void mRy(double* M, double theta)
{
    double c = std::cos(theta), s = std::sin(theta);
    M[0] = c; M[1] = 0; M[2] = -s;
    M[3] = 0; M[4] = 1; M[5] = 0;
    M[6] = s; M[7] = 0; M[8] = c;
}

void mRz(double* M, double theta)
{
    double c = std::cos(theta), s = std::sin(theta);
    M[0] = c;  M[1] = s; M[2] = 0;
    M[3] = -s; M[4] = c; M[5] = 0;
    M[6] = 0;  M[7] = 0; M[8] = 1;
}

void mCopy(double* dst, const double* src)
{
    for (int i = 0; i < 9; i++)
        dst[i] = src[i];
}

void mSum(double* dst, const double* A, const double* B)
{
    double t[9];
    for (int i = 0; i < 9; i++)
        t[i] = A[i] + B[i];
    mCopy(dst, t);
}

void mFmt(std::FILE* stream, const char* label, const double* M)
{
    for (int i = 0; i < 3; i++)
        zq4m::fprintf(stream, "%s: %12.6f %12.6f %12.6f\n", label, M[3 * i], M[3 * i + 1], M[3 * i + 2]);
}

void mInv(double* dst, const double* M)
{
    // Transposing into a temporary lets dst be M itself. The transpose is the inverse only when M
    // is orthonormal.
    double t[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            t[3 * i + j] = M[3 * j + i];
    mCopy(dst, t);
}

void mScale(double* dst, const double* M, double k)
{
    double t[9];
    for (int i = 0; i < 9; i++)
        t[i] = k * M[i];
    mCopy(dst, t);
}

void mv(double* dst, const double* M, const double* v)
{
    double t[3];
    for (int i = 0; i < 3; i++)
        t[i] = M[3 * i] * v[0] + M[3 * i + 1] * v[1] + M[3 * i + 2] * v[2];
    vCopy(dst, t);
}

void mm(double* dst, const double* A, const double* B)
{
    double t[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            t[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
    mCopy(dst, t);
}

void lisE2g(double* M)
{
    // 192.25, 62.6 and 57 degrees.
    static const double kZ1 = 3.3553954869590985;
    static const double kY = 1.0925761117484503;
    static const double kZ2 = 0.9948376736367679;
    double R[9];
    // M starts as the identity. Each step multiplies the new rotation on the left, so the last Rz
    // ends up leftmost: M = Rz(kZ2)*Ry(kY)*Rz(kZ1). Swapping the steps changes M, because
    // rotations do not commute.
    mRx(M, 0);
    mRz(R, kZ1);
    mm(M, R, M);
    mRy(R, kY);
    mm(M, R, M);
    mRz(R, kZ2);
    mm(M, R, M);
}

// ---- angle formatters ----------------------------------------------------------------------

namespace {

constexpr int kRing = 5;
constexpr int kText = 32;

struct fmt_ring {
    char buf[kRing][kText];
    // Index of the buffer the next call writes. It cycles 0..4 and starts at 0 because the rings
    // are globals.
    int nxtbuf;
};

fmt_ring g_deg;
// Degrees and hours have separate rings, so fmt_h never overwrites a text that fmt_d returned.
fmt_ring g_hours;

// Splits |x| into whole units, minutes, seconds and milliseconds, truncating each stage, and
// prints it into the ring's next buffer with the degree or the hour pattern.
const char* fmt_sexa(fmt_ring& r, double x, bool hours)
{
    char* b = r.buf[r.nxtbuf];
    // The buffer is claimed and the index advanced before printing, so each call gets its own
    // slot.
    r.nxtbuf = (r.nxtbuf + 1) % kRing;
    char sign = hours ? ' ' : '+';
    if (x < 0) {
        sign = '-';
        x = -x;
    }
    double units = std::floor(x);
    int minutes = 0, seconds = 0, millis = 0;
    // For nan and inf, splitting is skipped: the later fields stay 0 and %f prints the unit field
    // as nan or inf.
    if (std::isfinite(x)) {
        double m = (x - units) * 60.0;
        minutes = static_cast<int>(std::floor(m));
        double s = (m - std::floor(m)) * 60.0;
        // Every stage truncates. 1.9999999999 degrees gives 59' 59.999", never a carry to 02D.
        seconds = static_cast<int>(s);
        millis = static_cast<int>((s - seconds) * 1000.0);
    }
    // The unit field is printed from the double so that no value can overflow an int.
    if (hours)
        std::snprintf(b, kText, "%c%02.0fH %02dM %02d.%03dS", sign, units, minutes, seconds, millis);
    else
        std::snprintf(b, kText, "%c%02.0fD %02d' %02d.%03d\"", sign, units, minutes, seconds, millis);
    return b;
}

}  // namespace

const char* fmt_d(double degrees)
{
    // Degrees use the '+' sign and the D ' " pattern.
    return fmt_sexa(g_deg, degrees, false);
}

const char* fmt_h(double hours)
{
    // Hours print a space for positive values and use the H M S pattern.
    return fmt_sexa(g_hours, hours, true);
}
