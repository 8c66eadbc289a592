// The LU solver of the attitude code (Crout decomposition with implicit partial pivoting).
#include "att/model.h"

#include <cmath>

#include "lib/runtime.h"

namespace {
constexpr double TINY = 1e-20;   // stands in for a zero pivot
}  // namespace

int zq4m_ludcmp(double* a, int n, int* perm)
{
    if (n < 1 || n > ZQ4M_LU_MAX) {
        zq4m::fprintf(stderr, "ludcmp: bad size (%d)\n", n);
        return 0;
    }
    double scale[ZQ4M_LU_MAX];
    // Implicit scaling. Each row's largest magnitude is kept as a reciprocal, and a row that is
    // all zero ends the call with 0.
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
        // The pivot goes to the largest |s| * scale[i]. Because the test is >=, a tie goes to the
        // later row. For {0,2;3,0}, row 1 scores 3/3 = 1 against 0, so it is chosen.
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
        // The rows swap and parity flips. Row j's scale moves to imax, because scale[j] is not
        // read again.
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
        if (a[n * j + j] == 0)
            a[n * j + j] = TINY;
        // Dividing the entries below the pivot stores L with an implied unit diagonal. The last
        // column has none below it.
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
    // first is the index of the first non-zero right-hand entry after the swaps. Sums start there,
    // so leading zeros cost nothing.
    int first = -1;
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
    // Back substitution with U, whose diagonal holds the pivots.
    for (int i = n - 1; i >= 0; i--) {
        double s = b[i];
        for (int j = i + 1; j < n; j++)
            s -= a[n * i + j] * b[j];
        b[i] = s / a[n * i + i];
    }
}
