// The tracker's least-squares attitude update and its LU solver.
#include "att/model.h"

#include <cmath>

#include "att/rep.h"
#include "lib/runtime.h"

namespace {

// Capacity of the design matrix. Each target fills two rows, so one call fits at most 256 targets.
constexpr int kRows = 512;
constexpr double TINY = 1e-20;

// Focal-plane millimetres of a pixel position: the optical centre and the pixel pitch of
// the tracker's camera.
constexpr double kCx = 370, kCy = 230;
constexpr double kMmX = 0.0084, kMmY = 0.0098;

// Design matrix and right-hand side of the image-motion fit; kept out of the stack and the
// heap because the tracker runs this every frame.
double g_A[kRows][4];
double g_b[kRows];

// Fallback attitude for when no fit is possible: the unit quaternion with the scalar last, which
// means no rotation.
void set_identity(zq4813_rec* rec)
{
    rec->q_trk[0] = 0;
    rec->q_trk[1] = 0;
    rec->q_trk[2] = 0;
    rec->q_trk[3] = 1;
}

}  // namespace

int zq4m_lls(zq4813_rec* rec, const int* list, int first, int count)
{
    int rows = 0;
    // Walks list[first .. first+count) and stops early once fewer than two free rows remain, so a
    // longer list is cut at kRows/2 targets.
    for (int i = first; i < first + count && rows + 2 <= kRows; i++) {
        int k = list[i];
        // An index outside the target table is skipped; it does not fail the fit.
        if (k < 0 || k >= ZQ4M_NTARGETS)
            continue;
        const zq4m_target& ref = rec->targets_acq[k];
        const zq4m_target& cur = rec->targets_trk[k];
        // Acquisition and tracking positions, each the pixel plus its offset, taken relative to
        // the optical centre in millimetres. For example, x+dx = 470 gives u = 100 * 0.0084 = 0.84
        // mm.
        double u = (ref.x + ref.dx - kCx) * kMmX;
        double w = (ref.y + ref.dy - kCy) * kMmY;
        double U = (cur.x + cur.dx - kCx) * kMmX;
        double W = (cur.y + cur.dy - kCy) * kMmY;
        // Two equations per target for U = a*u + b*w + c and W = a*w - b*u + d: a turn and scale
        // about the boresight (a, b) plus a focal-plane shift (c, d).
        g_A[rows][0] = u;
        g_A[rows][1] = w;
        g_A[rows][2] = 1;
        g_A[rows][3] = 0;
        g_b[rows++] = U;
        g_A[rows][0] = w;
        g_A[rows][1] = -u;
        g_A[rows][2] = 0;
        g_A[rows][3] = 1;
        g_b[rows++] = W;
    }
    // The check below is written !(f > 0), so a NaN focal length also falls back to identity.
    double f = rec->focal_length;
    // Two targets (four rows) determine the four parameters exactly; fewer cannot.
    if (rows < 4 || !(f > 0) || !std::isfinite(f)) {
        set_identity(rec);
        return 0;
    }
    // Normal equations N = A^T A and r = A^T b. Solving N p = r in place of r gives the
    // least-squares (a, b, c, d).
    double N[16], r[4];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            double s = 0;
            for (int m = 0; m < rows; m++)
                s += g_A[m][i] * g_A[m][j];
            N[4 * i + j] = s;
        }
        double s = 0;
        for (int m = 0; m < rows; m++)
            s += g_A[m][i] * g_b[m];
        r[i] = s;
    }
    int perm[4];
    // Only a zero row of N gives 0 here. A nearly singular N still factors, because zero pivots
    // become TINY.
    if (zq4m_ludcmp(N, 4, perm) == 0) {
        set_identity(rec);
        return 0;
    }
    zq4m_lubksb(N, 4, perm, r);
    double a = r[0], b = r[1], c = r[2], d = r[3];
    // Shifts in mm over the focal length in mm give tilts in radians: c = 0.05 with f = 50 gives
    // t2 = -0.001. The scale cancels in atan2(b, a), which leaves the roll.
    double angles[3] = {d / f, -c / f, std::atan2(b, a)};
    double q[4];
    lisEa2q(q, LIS_E123, angles);
    for (int i = 0; i < 4; i++)
        rec->q_trk[i] = q[i];
    return 1;
}

int zq4m_ludcmp(double* a, int n, int* perm)
{
    if (n < 1 || n > ZQ4M_LU_MAX) {
        zq4m::fprintf(stderr, "ludcmp: bad size (%d)\n", n);
        return 0;
    }
    double scale[ZQ4M_LU_MAX];
    // scale[i] is the reciprocal of row i's largest magnitude, so pivots are compared by their
    // size relative to their row. An all-zero row returns 0 here.
    for (int i = 0; i < n; i++) {
        double big = 0;
        for (int j = 0; j < n; j++)
            big = std::fmax(big, std::fabs(a[n * i + j]));
        if (big == 0) {
            zq4m::fprintf(stderr, "ludcmp: singular matrix\n");
            return 0;
        }
        scale[i] = 1 / big;
    }
    int parity = 1;
    for (int j = 0; j < n; j++) {
        for (int i = 0; i < j; i++) {
            double s = a[n * i + j];
            for (int k = 0; k < i; k++)
                s -= a[n * i + k] * a[n * k + j];
            a[n * i + j] = s;
        }
        double big = 0;
        int imax = j;
        for (int i = j; i < n; i++) {
            double s = a[n * i + j];
            for (int k = 0; k < j; k++)
                s -= a[n * i + k] * a[n * k + j];
            a[n * i + j] = s;
            double merit = scale[i] * std::fabs(s);
            if (merit >= big) {
                big = merit;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 0; k < n; k++) {
                double t = a[n * imax + k];
                a[n * imax + k] = a[n * j + k];
                a[n * j + k] = t;
            }
            parity = -parity;
            scale[imax] = scale[j];
        }
        perm[j] = imax;
        // A zero pivot is replaced so the factorisation finishes and the division below stays
        // finite.
        if (a[n * j + j] == 0)
            a[n * j + j] = TINY;
        if (j != n - 1) {
            double inv = 1 / a[n * j + j];
            for (int i = j + 1; i < n; i++)
                a[n * i + j] *= inv;
        }
    }
    return parity;
}

void zq4m_lubksb(const double* a, int n, const int* perm, double* b)
{
    int first = -1;
    // Forward substitution through the unit-diagonal L, applying each row swap in the order it was
    // made.
    for (int i = 0; i < n; i++) {
        int ip = perm[i];
        double s = b[ip];
        b[ip] = b[i];
        if (first >= 0) {
            for (int j = first; j < i; j++)
                s -= a[n * i + j] * b[j];
        } else if (s != 0) {
            first = i;
        }
        b[i] = s;
    }
    for (int i = n - 1; i >= 0; i--) {
        double s = b[i];
        for (int j = i + 1; j < n; j++)
            s -= a[n * i + j] * b[j];
        b[i] = s / a[n * i + i];
    }
}
