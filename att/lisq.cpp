// Davenport's q-method with a cyclic Jacobi eigenvalue iteration.
#include "att/lisq.h"

#include <cmath>

#include "att/vec.h"
#include "lib/runtime.h"

namespace {

// Largest n jacobi accepts, and the size of its b and z arrays; lisQ needs only 4.
constexpr int kJacobiMax = 8;
// Cap on full sweeps; if the off-diagonal sum is not exactly zero by then, jacobi returns the last
// sweep's diagonal.
constexpr int kSweeps = 100;

// Weighted observed and reference vectors, 3 rows x LIS_QMAX columns; static so that the
// tracker's per-frame call allocates nothing.
double g_obs[3][LIS_QMAX];
double g_ref[3][LIS_QMAX];

// Applies one plane rotation to the pair (x, y), both right-hand sides from the old values.
inline void rotate(double& x, double& y, double s, double tau)
{
    double g = x, h = y;
    // With tau = s / (1 + c) these are x' = c x - s y and y' = s x + c y.
    x = g - s * (h + g * tau);
    y = h + s * (g - h * tau);
}

}  // namespace

namespace lis_detail {

int jacobi(double* a, int n, double* d, double* v)
{
    if (n < 1 || n > kJacobiMax)
        return -1;
    // b is the diagonal at the start of a sweep and z the sweep's running corrections; d is kept
    // as b plus z.
    double b[kJacobiMax], z[kJacobiMax];
    auto A = [a, n](int i, int j) -> double& { return a[n * i + j]; };
    auto V = [v, n](int i, int j) -> double& { return v[n * i + j]; };
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++)
            V(i, j) = i == j ? 1 : 0;
        b[i] = d[i] = A(i, i);
        z[i] = 0;
    }
    int nrot = 0;
    for (int k = 0; k < kSweeps; k++) {
        double sm = 0;
        for (int p = 0; p < n - 1; p++)
            for (int q = p + 1; q < n; q++)
                sm += std::fabs(A(p, q));
        if (sm == 0)
            break;
        // Early sweeps rotate only large elements: for n = 4 and sm = 8 the bar is 8 / 80 = 0.1.
        double thresh = k < 3 ? sm / (5.0 * n * n) : 0;
        for (int p = 0; p < n - 1; p++) {
            for (int q = p + 1; q < n; q++) {
                double g = 100 * std::fabs(A(p, q));
                // After the fourth sweep, an element too small to change either diagonal entry,
                // even at 100 times its size, is zeroed without a rotation.
                if (k > 3 && std::fabs(d[p]) + g == std::fabs(d[p]) && std::fabs(d[q]) + g == std::fabs(d[q])) {
                    A(p, q) = 0;
                    continue;
                }
                if (!(std::fabs(A(p, q)) > thresh))
                    continue;
                double h = d[q] - d[p];
                double t;
                // When h dwarfs a_pq, theta squared could overflow, so t takes the limit a_pq / h.
                if (std::fabs(h) + g == std::fabs(h)) {
                    t = A(p, q) / h;
                } else {
                    double theta = 0.5 * h / A(p, q);
                    // The smaller root of t^2 + 2 theta t - 1 = 0, a turn of at most 45 degrees.
                    // For [[1, 2], [2, 1]]: h = 0, theta = 0, t = 1, and d becomes -1 and 3.
                    t = 1 / (std::fabs(theta) + std::sqrt(1 + theta * theta));
                    if (theta < 0)
                        t = -t;
                }
                double c = 1 / std::sqrt(1 + t * t), s = t * c, tau = s / (1 + c);
                h = t * A(p, q);
                z[p] -= h;
                z[q] += h;
                d[p] -= h;
                d[q] += h;
                A(p, q) = 0;
                for (int j = 0; j < p; j++)
                    rotate(A(j, p), A(j, q), s, tau);
                for (int j = p + 1; j < q; j++)
                    rotate(A(p, j), A(j, q), s, tau);
                for (int j = q + 1; j < n; j++)
                    rotate(A(p, j), A(q, j), s, tau);
                for (int j = 0; j < n; j++)
                    rotate(V(j, p), V(j, q), s, tau);
                nrot++;
            }
        }
        for (int i = 0; i < n; i++) {
            b[i] += z[i];
            d[i] = b[i];
            z[i] = 0;
        }
    }
    return nrot;
}

}  // namespace lis_detail

int lisQ(double* q, const lisStar* ref, const lisStar* obs, const double* w, int n)
{
    if (n <= 1 || n > LIS_QMAX) {
        if (n > LIS_QMAX)
            zq4m::fprintf(stderr, "lisQ: too many pairs (%d)\n", n);
        q[0] = q[1] = q[2] = q[3] = 0;
        return -1;
    }
    for (int i = 0; i < n; i++) {
        double r[3], b[3];
        vInit(r, ref[i].ra, ref[i].dec);
        vInit(b, obs[i].ra, obs[i].dec);
        // Scaling both vectors by sqrt(w) makes their product w b r^T; w = 4 scales each by 2. NaN
        // fails w > 0 and counts as zero.
        double s = w[i] > 0 && std::isfinite(w[i]) ? std::sqrt(w[i]) : 0;
        for (int j = 0; j < 3; j++) {
            g_obs[j][i] = s * b[j];
            g_ref[j][i] = s * r[j];
        }
    }
    double B[3][3];
    for (int j = 0; j < 3; j++)
        for (int k = 0; k < 3; k++) {
            double sum = 0;
            for (int i = 0; i < n; i++)
                sum += g_obs[j][i] * g_ref[k][i];
            B[j][k] = sum;
        }
    double sigma = B[0][0] + B[1][1] + B[2][2];
    double z[3] = {B[1][2] - B[2][1], B[2][0] - B[0][2], B[0][1] - B[1][0]};
    double K[16];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            K[4 * i + j] = B[i][j] + B[j][i] - (i == j ? sigma : 0);
        K[4 * i + 3] = K[4 * 3 + i] = z[i];
    }
    K[15] = sigma;
    double d[4], v[16];
    lis_detail::jacobi(K, 4, d, v);
    // The eigenvector of the largest eigenvalue is the optimum; on a tie the lower index wins.
    int best = 0;
    for (int k = 1; k < 4; k++)
        if (d[k] > d[best])
            best = k;
    for (int i = 0; i < 4; i++)
        q[i] = v[4 * i + best];
    return n;
}
