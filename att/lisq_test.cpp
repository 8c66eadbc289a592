// The q-method and its Jacobi iteration. Known rotations come from Rodrigues' formula written
// out here; optimality is checked on Wahba's loss itself.
#include "att/lisq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "att/rep.h"
#include "att/vec.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Frame rotation about unit axis e by phi: vector components turn by -phi.
void rodrigues(double* A, const double* e, double phi)
{
    double c = std::cos(phi), s = std::sin(phi);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double skew = 0;  // S(e)(i, j)
            if (i != j) {
                int k = 3 - i - j;
                // skew is the cross-product matrix of e: for i = 0 and j = 1, k = 2 and (1 - 0 +
                // 3) % 3 = 1, which gives -e[2].
                skew = ((j - i + 3) % 3 == 1 ? -1 : 1) * e[k];
            }
            // For e = (0, 0, 1) and phi = pi / 2: A(0, 1) = 1 and A(1, 0) = -1, so (1, 0, 0) maps
            // to (0, -1, 0).
            A[3 * i + j] = (i == j ? c : 0) + (1 - c) * e[i] * e[j] - s * skew;
        }
}

// Only ra and dec are set; the rest of the record stays value-initialised, and lisQ reads nothing
// else.
lisStar star_of(const double* v)
{
    lisStar s{};
    s.ra = vAlpha(v);
    s.dec = vDelta(v);
    return s;
}

struct Pairs {
    // One slot beyond LIS_QMAX lets the too-many case pass 33 pairs.
    lisStar ref[LIS_QMAX + 1], obs[LIS_QMAX + 1];
    double w[LIS_QMAX + 1];
    double r[LIS_QMAX + 1][3], b[LIS_QMAX + 1][3];
};

// n reference directions inside a cap of the sky, observed through A, with optional noise.
void make_pairs(Pairs& p, const double* A, int n, std::mt19937_64& g, double noise = 0)
{
    std::uniform_real_distribution<double> ua(0, 2 * kPi), ud(0.2, 0.6), uw(0.5, 2);
    // A normal distribution needs a positive spread, so noise 0 builds it with 1 and never draws
    // from it.
    std::normal_distribution<double> nz(0, noise > 0 ? noise : 1);
    for (int i = 0; i < n; i++) {
        // Declinations of 0.2 to 0.6 keep every direction in one band, away from the poles.
        vInit(p.r[i], ua(g), ud(g));
        mv(p.b[i], A, p.r[i]);
        if (noise > 0) {
            for (int k = 0; k < 3; k++)
                p.b[i][k] += nz(g);
            // Renormalised after the noise, so the observed direction is a unit vector again
            // before its ra and dec are taken.
            vUnit(p.b[i], p.b[i]);
        }
        p.ref[i] = star_of(p.r[i]);
        p.obs[i] = star_of(p.b[i]);
        p.w[i] = uw(g);
    }
}

// Weighted loss sum w |b - A r|^2 of an attitude matrix.
double wahba(const Pairs& p, int n, const double* A)
{
    double L = 0;
    for (int i = 0; i < n; i++) {
        double r[3], b[3], Ar[3];
        // Directions are rebuilt from ra and dec, the same route lisQ takes, so the loss measures
        // what lisQ minimised.
        vInit(r, p.ref[i].ra, p.ref[i].dec);
        vInit(b, p.obs[i].ra, p.obs[i].dec);
        mv(Ar, A, r);
        for (int k = 0; k < 3; k++)
            L += p.w[i] * (b[k] - Ar[k]) * (b[k] - Ar[k]);
    }
    return L;
}

TEST(LisQ, IdenticalPairsGiveTheIdentity)
{
    std::mt19937_64 g(31);
    double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, q[4];
    for (int n : {2, 3, 7, 32}) {
        Pairs p;
        make_pairs(p, I, n, g);
        ASSERT_EQ(n, lisQ(q, p.ref, p.obs, p.w, n));
        EXPECT_NEAR(0, q[0], 1e-14);
        EXPECT_NEAR(0, q[1], 1e-14);
        EXPECT_NEAR(0, q[2], 1e-14);
        // The sign of q is free, so only the magnitude of the scalar is checked.
        EXPECT_NEAR(1, std::fabs(q[3]), 1e-14);
    }
}

TEST(LisQ, RecoversAKnownRotation)
{
    std::mt19937_64 g(32);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> uphi(-kPi, kPi);
    for (int trial = 0; trial < 200; trial++) {
        double e[3] = {nd(g), nd(g), nd(g)}, A[9], B[9], q[4];
        vUnit(e, e);
        rodrigues(A, e, uphi(g));
        // n runs from 2 to 32 as trial goes up.
        int n = 2 + trial % 31;
        Pairs p;
        make_pairs(p, A, n, g);
        ASSERT_EQ(n, lisQ(q, p.ref, p.obs, p.w, n));
        EXPECT_NEAR(1, q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1e-13);
        lisq2A(B, q);  // the sign of q does not change the matrix
        for (int i = 0; i < 9; i++)
            ASSERT_NEAR(A[i], B[i], 1e-12) << "trial " << trial << " n " << n;
    }
}

TEST(LisQ, NoisyPairsGiveTheWeightedOptimum)
{
    std::mt19937_64 g(33);
    double e[3] = {0.3, -0.5, 0.81}, A[9], B[9], q[4];
    vUnit(e, e);
    rodrigues(A, e, 1.1);
    Pairs p;
    make_pairs(p, A, 12, g, 1e-4);
    for (int i = 0; i < 12; i++)
        p.w[i] = 1 + i;
    ASSERT_EQ(12, lisQ(q, p.ref, p.obs, p.w, 12));
    lisq2A(B, q);
    double best = wahba(p, 12, B);
    // Any small turn away from the estimate costs more.
    for (int axis = 0; axis < 3; axis++) {
        for (double d : {-2e-6, 2e-6}) {
            // ex has 1 on one axis and d in its last element; C = R B is the estimate turned
            // slightly by lisEx2A's R.
            double ex[4] = {0, 0, 0, d}, R[9], C[9];
            ex[axis] = 1;
            lisEx2A(R, ex);
            mm(C, R, B);
            EXPECT_GT(wahba(p, 12, C), best) << axis << " " << d;
        }
    }
    // And the estimate is close to the rotation that made the pairs.
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(A[i], B[i], 1e-4);
}

TEST(LisQ, ScalingTheWeightsChangesNothing)
{
    std::mt19937_64 g(34);
    double e[3] = {-0.2, 0.9, 0.1}, A[9], q[4], qs[4];
    vUnit(e, e);
    rodrigues(A, e, 2.5);
    Pairs p;
    make_pairs(p, A, 9, g, 1e-3);
    ASSERT_EQ(9, lisQ(q, p.ref, p.obs, p.w, 9));
    // Multiplying every weight by k multiplies K by k, which leaves its eigenvectors unchanged, so
    // q is compared with its sign.
    for (double k : {1e-6, 0.37, 1e6}) {
        Pairs s = p;
        for (int i = 0; i < 9; i++)
            s.w[i] *= k;
        ASSERT_EQ(9, lisQ(qs, s.ref, s.obs, s.w, 9));
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(q[i], qs[i], 1e-12) << k;
    }
}

TEST(LisQ, BadWeightsCountAsZero)
{
    std::mt19937_64 g(35);
    double e[3] = {1, 0, 0}, A[9], q[4], q3[4];
    rodrigues(A, e, 0.4);
    Pairs p;
    make_pairs(p, A, 4, g);
    // A fourth pair pointing anywhere else, with a weight that must not count.
    p.obs[3] = p.ref[0];
    // -1, NaN and -infinity each fail the test for a positive, finite weight.
    for (double bad : {-1.0, std::nan(""), -HUGE_VAL}) {
        p.w[3] = bad;
        ASSERT_EQ(4, lisQ(q, p.ref, p.obs, p.w, 4));
        // With its weight read as zero, the fourth pair adds nothing to B, so the four-pair and
        // three-pair answers agree up to sign.
        ASSERT_EQ(3, lisQ(q3, p.ref, p.obs, p.w, 3));
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(std::fabs(q3[i]), std::fabs(q[i]), 1e-13);
    }
}

TEST(LisQ, TooFewOrTooManyPairs)
{
    Pairs p{};
    for (int i = 0; i <= LIS_QMAX; i++) {
        // ra stays 0 while dec steps by 0.1, so the directions differ and n = LIS_QMAX is
        // accepted.
        p.ref[i].dec = p.obs[i].dec = 0.1 * i;
        p.w[i] = 1;
    }
    for (int n : {0, 1, -4}) {
        // Preset to non-zero values, so the test sees that a rejected call zeroes q.
        double q[4] = {1, 2, 3, 4};
        EXPECT_EQ(-1, lisQ(q, p.ref, p.obs, p.w, n));
        for (double x : q)
            EXPECT_EQ(0, x);
    }
    double q[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, lisQ(q, p.ref, p.obs, p.w, LIS_QMAX + 1));
    EXPECT_EQ("lisQ: too many pairs (33)\n", testing::internal::GetCapturedStderr());
    for (double x : q)
        EXPECT_EQ(0, x);
    EXPECT_EQ(LIS_QMAX, lisQ(q, p.ref, p.obs, p.w, LIS_QMAX));
}

TEST(Jacobi, DiagonalMatrixNeedsNoRotation)
{
    double a[16] = {3, 0, 0, 0, 0, -1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 7}, d[4], v[16];
    // All off-diagonals are zero, so the first sweep stops with no rotation, leaving d in input
    // order and v the identity.
    EXPECT_EQ(0, lis_detail::jacobi(a, 4, d, v));
    double want[4] = {3, -1, 2, 7};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(want[i], d[i]);
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(i == j ? 1 : 0, v[4 * i + j]);
    }
}

TEST(Jacobi, EigenpairsOfSymmetricMatrices)
{
    std::mt19937_64 g(36);
    std::uniform_real_distribution<double> u(-5, 5);
    for (int n : {2, 3, 4, 8}) {
        for (int trial = 0; trial < 50; trial++) {
            double a[64], orig[64], d[8], v[64];
            for (int i = 0; i < n; i++)
                for (int j = i; j < n; j++)
                    a[n * i + j] = a[n * j + i] = orig[n * i + j] = orig[n * j + i] = u(g);
            // Random off-diagonals are non-zero, so at least one rotation happens.
            ASSERT_GT(lis_detail::jacobi(a, n, d, v), 0);
            for (int k = 0; k < n; k++) {
                for (int i = 0; i < n; i++) {
                    double s = 0;
                    for (int j = 0; j < n; j++)
                        s += orig[n * i + j] * v[n * j + k];
                    // Each column of v is checked against orig, because jacobi destroys a's upper
                    // triangle.
                    EXPECT_NEAR(d[k] * v[n * i + k], s, 1e-12);
                }
                for (int l = 0; l < n; l++) {
                    double s = 0;
                    for (int i = 0; i < n; i++)
                        s += v[n * i + k] * v[n * i + l];
                    EXPECT_NEAR(k == l ? 1 : 0, s, 1e-14);
                }
            }
        }
    }
    double d[1], v[1], a[1] = {2};
    // n = 9 is past kJacobiMax and returns -1 before any array is touched, so one-element arrays
    // do.
    EXPECT_EQ(-1, lis_detail::jacobi(a, 9, d, v));
}

}  // namespace
