// Attitude representations, checked against rotation matrices built here by independent
// routes: Rodrigues' formula applied to the basis vectors, and products of elementary frame
// rotations written out in this file.
#include "att/rep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "att/vec.h"

namespace {

constexpr double kPi = std::numbers::pi;

void ref_mul(double* C, const double* A, const double* B)
{
    double t[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double s = 0;
            for (int k = 0; k < 3; k++)
                s += A[3 * i + k] * B[3 * k + j];
            t[3 * i + j] = s;
        }
    for (int i = 0; i < 9; i++)
        C[i] = t[i];
}

// Frame rotation about coordinate axis 1, 2 or 3.
void ref_elem(double* R, int axis, double t)
{
    double c = std::cos(t), s = std::sin(t);
    double x[9] = {1, 0, 0, 0, c, s, 0, -s, c};
    double y[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    double z[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
    const double* src = axis == 1 ? x : axis == 2 ? y : z;
    for (int i = 0; i < 9; i++)
        R[i] = src[i];
}

// The twelve sequences by their names.
const char* const kSeq[12] = {"123", "132", "231", "213", "312", "321",
                              "121", "131", "212", "232", "313", "323"};

// R_k(t3) * R_j(t2) * R_i(t1) for the sequence "ijk".
void ref_euler(double* A, int type, const double* t)
{
    double R1[9], R2[9], R3[9];
    ref_elem(R1, kSeq[type][0] - '0', t[0]);
    ref_elem(R2, kSeq[type][1] - '0', t[1]);
    ref_elem(R3, kSeq[type][2] - '0', t[2]);
    ref_mul(A, R2, R1);
    ref_mul(A, R3, A);
}

// The frame rotation about unit axis e by phi, by Rodrigues' formula: the frame turns by
// +phi, so vector components turn by -phi. Column j is the image of basis vector j.
void ref_rodrigues(double* A, const double* e, double phi)
{
    double c = std::cos(-phi), s = std::sin(-phi);
    for (int j = 0; j < 3; j++) {
        double v[3] = {0, 0, 0};
        v[j] = 1;
        double kxv[3] = {e[1] * v[2] - e[2] * v[1], e[2] * v[0] - e[0] * v[2], e[0] * v[1] - e[1] * v[0]};
        double kv = e[0] * v[0] + e[1] * v[1] + e[2] * v[2];
        for (int i = 0; i < 3; i++)
            A[3 * i + j] = v[i] * c + kxv[i] * s + e[i] * kv * (1 - c);
    }
}

// The matrix of a quaternion by way of its own axis and angle.
void ref_quat(double* A, const double* q)
{
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    double e[3] = {1, 0, 0};
    if (n > 0)
        for (int i = 0; i < 3; i++)
            e[i] = q[i] / n;
    ref_rodrigues(A, e, 2 * std::atan2(n, q[3]));
}

::testing::AssertionResult mat_near(const double* want, const double* got, double tol)
{
    for (int i = 0; i < 9; i++)
        if (!(std::fabs(want[i] - got[i]) <= tol))
            return ::testing::AssertionFailure()
                   << "element " << i / 3 << "," << i % 3 << ": want " << want[i] << " got " << got[i];
    return ::testing::AssertionSuccess();
}

// Equal up to the overall sign of a quaternion.
::testing::AssertionResult quat_near(const double* want, const double* got, double tol)
{
    double dp = 0, dm = 0;
    for (int i = 0; i < 4; i++) {
        dp = std::max(dp, std::fabs(want[i] - got[i]));
        dm = std::max(dm, std::fabs(want[i] + got[i]));
    }
    if (std::min(dp, dm) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "want (" << want[0] << ", " << want[1] << ", " << want[2] << ", "
                                         << want[3] << ") got (" << got[0] << ", " << got[1] << ", " << got[2]
                                         << ", " << got[3] << ")";
}

void random_axis(std::mt19937_64& g, double* e)
{
    std::normal_distribution<double> n;
    double r;
    do {
        e[0] = n(g), e[1] = n(g), e[2] = n(g);
        r = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    } while (r < 1e-3);
    for (int i = 0; i < 3; i++)
        e[i] /= r;
}

TEST(AxisAngle, MatrixAndQuaternionMatchRodrigues)
{
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-kPi, kPi);
    for (int i = 0; i < 500; i++) {
        double ex[4], A[9], B[9], R[9], q[4];
        random_axis(g, ex);
        ex[3] = u(g);
        ref_rodrigues(R, ex, ex[3]);
        lisEx2A(A, ex);
        EXPECT_TRUE(mat_near(R, A, 1e-15));
        lisEx2q(q, ex);
        lisq2A(B, q);
        EXPECT_TRUE(mat_near(R, B, 1e-15));
    }
    // Elementary rotations are axis-angle rotations about the coordinate axes.
    double t = 0.8, A[9], R[9];
    for (int axis = 1; axis <= 3; axis++) {
        double ex[4] = {0, 0, 0, t};
        ex[axis - 1] = 1;
        lisEx2A(A, ex);
        ref_elem(R, axis, t);
        EXPECT_TRUE(mat_near(R, A, 1e-16)) << axis;
    }
}

TEST(AxisAngle, MatrixToAxisAngleAndQuaternion)
{
    std::mt19937_64 g(12);
    std::uniform_real_distribution<double> u(1e-3, kPi - 1e-3);
    for (int i = 0; i < 500; i++) {
        double ex[4], A[9], got[4], q[4], want[4];
        random_axis(g, ex);
        ex[3] = u(g);
        ref_rodrigues(A, ex, ex[3]);
        lisA2Ex(got, A);
        EXPECT_NEAR(ex[3], got[3], 1e-10);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(ex[k], got[k], 1e-10);
        // The same rotation about the opposite axis comes out with the axis flipped.
        ref_rodrigues(A, ex, -ex[3]);
        lisA2q(q, A);
        lisEx2q(want, ex);
        for (int k = 0; k < 3; k++)
            want[k] = -want[k];
        EXPECT_GE(q[3], 0);
        EXPECT_TRUE(quat_near(want, q, 1e-10));
    }
}

TEST(AxisAngle, IdentityAndHalfTurns)
{
    double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, ex[4];
    lisA2Ex(ex, id);
    EXPECT_EQ(1, ex[0]);
    EXPECT_EQ(0, ex[1]);
    EXPECT_EQ(0, ex[2]);
    EXPECT_EQ(0, ex[3]);

    // Half turns: the axis is found up to sign, e1 >= 0, and the matrix is rebuilt.
    double axes[][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {0.6, 0, -0.8}, {0, 0.6, -0.8},
                        {0, -0.6, 0.8}, {0.48, -0.6, 0.64}, {-0.48, 0.6, 0.64}};
    for (auto& e : axes) {
        double A[9], B[9];
        ref_rodrigues(A, e, kPi);
        lisA2Ex(ex, A);
        EXPECT_DOUBLE_EQ(kPi, ex[3]);
        EXPECT_GE(ex[0], 0);
        // With e1 = 0 both signs of the axis have e1 >= 0; either is the same half turn.
        double sign = e[0] < 0 || (e[0] == 0 && e[1] * ex[1] + e[2] * ex[2] < 0) ? -1 : 1;
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(sign * e[k], ex[k], 1e-15) << e[0] << " " << e[1] << " " << e[2];
        lisEx2A(B, ex);
        EXPECT_TRUE(mat_near(A, B, 1e-15));
    }
    double A[9] = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
    lisA2Ex(ex, A);
    EXPECT_EQ(0, ex[0]);
    EXPECT_EQ(1, ex[1]);
    EXPECT_EQ(0, ex[2]);
    EXPECT_EQ(kPi, ex[3]);
}

TEST(AxisAngle, RoundingPastOneGivesNoNan)
{
    // Trace 3 + 6e-16: the arc cosine argument is just above 1.
    double A[9] = {1 + 2e-16, 0, 0, 0, 1 + 2e-16, 0, 0, 0, 1 + 2e-16}, ex[4], q[4];
    lisA2Ex(ex, A);
    EXPECT_EQ(0, ex[3]);
    EXPECT_EQ(1, ex[0]);
    lisA2q(q, A);
    EXPECT_EQ(0, q[0]);
    EXPECT_EQ(1, q[3]);
    // A product of many small rotations that ends on the identity with rounding errors.
    double M[9], R[9];
    mRx(M, 0);
    for (int i = 0; i < 1000; i++) {
        ref_elem(R, 1 + i % 3, (i % 2 ? 1 : -1) * 1e-9);
        ref_mul(M, R, M);
    }
    lisA2Ex(ex, M);
    EXPECT_FALSE(std::isnan(ex[0]) || std::isnan(ex[1]) || std::isnan(ex[2]) || std::isnan(ex[3]));
    // A half turn whose diagonal rounds below -1 (arc cosine argument below -1, square
    // roots of slightly negative numbers).
    double H[9] = {-1 - 4e-16, 0, 0, 0, 1, 0, 0, 0, -1 - 4e-16};
    lisA2Ex(ex, H);
    EXPECT_EQ(kPi, ex[3]);
    EXPECT_EQ(0, ex[0]);
    EXPECT_EQ(1, ex[1]);
    EXPECT_EQ(0, ex[2]);
}

TEST(Euler, AllTwelveTypesAgainstElementaryProducts)
{
    std::mt19937_64 g(13);
    std::uniform_real_distribution<double> u(-kPi, kPi);
    for (int type = 0; type < 12; type++) {
        for (int i = 0; i < 200; i++) {
            double t[3] = {u(g), u(g), u(g)}, R[9], A[9], B[9], C[9], q[4], p[4];
            ref_euler(R, type, t);
            ASSERT_EQ(0, lisEa2A(A, type, t));
            EXPECT_TRUE(mat_near(R, A, 1e-15)) << kSeq[type];
            // Quaternion route, checked both by the library's matrix and by an axis-angle
            // reading of the quaternion.
            lisEa2q(q, type, t);
            EXPECT_NEAR(1, q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1e-15);
            lisq2A(B, q);
            EXPECT_TRUE(mat_near(R, B, 1e-15)) << kSeq[type];
            ref_quat(C, q);
            EXPECT_TRUE(mat_near(R, C, 1e-14)) << kSeq[type];
            // Matrix -> quaternion -> matrix, and the same quaternion up to its sign.
            lisA2q(p, A);
            EXPECT_GE(p[3], 0);
            EXPECT_TRUE(quat_near(q, p, 1e-8)) << kSeq[type];
            lisq2A(B, p);
            EXPECT_TRUE(mat_near(R, B, 1e-8)) << kSeq[type];
        }
    }
}

TEST(Euler, MatrixToAnglesRegular)
{
    double t[3] = {0.1, 0.2, 0.3}, A[9], got[3];
    lisEa2A(A, 0, t);
    ASSERT_EQ(0, lisA2Ea(0, got, A));
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(t[k], got[k], 1e-15);

    std::mt19937_64 g(14);
    std::uniform_real_distribution<double> u(-kPi + 1e-6, kPi), half(-kPi / 2 + 1e-3, kPi / 2 - 1e-3),
        zero_pi(1e-3, kPi - 1e-3);
    for (int type : {0, 4, 10}) {
        for (int i = 0; i < 500; i++) {
            double a[3] = {u(g), type == 10 ? zero_pi(g) : half(g), u(g)}, R[9];
            ref_euler(R, type, a);
            ASSERT_EQ(0, lisA2Ea(type, got, R));
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(a[k], got[k], 1e-9) << kSeq[type] << " angle " << k;
        }
    }
}

TEST(Euler, MatrixToAnglesAtTheSingularities)
{
    struct { int type; double t2; } cases[] = {
        {0, kPi / 2}, {0, -kPi / 2}, {4, kPi / 2}, {4, -kPi / 2}, {10, 0}, {10, kPi},
    };
    std::mt19937_64 g(15);
    std::uniform_real_distribution<double> u(-kPi / 2, kPi / 2);
    for (auto& c : cases) {
        for (int i = 0; i < 50; i++) {
            double a[3] = {u(g), c.t2, u(g)}, R[9], B[9], got[3];
            ref_euler(R, c.type, a);
            ASSERT_EQ(0, lisA2Ea(c.type, got, R));
            EXPECT_EQ(c.t2, got[1]) << kSeq[c.type];
            EXPECT_EQ(0, got[2]) << kSeq[c.type];
            // The combined rotation sits in t1: the angles rebuild the same matrix.
            ref_euler(B, c.type, got);
            EXPECT_TRUE(mat_near(R, B, 1e-12)) << kSeq[c.type] << " t2 " << c.t2 << " t1 " << a[0] << " t3 " << a[2];
        }
    }
    double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, got[3] = {9, 9, 9};
    ASSERT_EQ(0, lisA2Ea(10, got, id));
    EXPECT_EQ(0, got[0]);
    EXPECT_EQ(0, got[1]);
    EXPECT_EQ(0, got[2]);
    double flip[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    ASSERT_EQ(0, lisA2Ea(10, got, flip));
    EXPECT_EQ(kPi, got[1]);
    EXPECT_EQ(0, got[0]);
    // Within the tolerance of the singularity, but past 1 by rounding.
    double over[9] = {0, 0, -1, 0, 1, 0, 1 + 2e-16, 0, 0};
    ASSERT_EQ(0, lisA2Ea(0, got, over));
    EXPECT_EQ(kPi / 2, got[1]);
}

TEST(Euler, BadAndUnsupportedTypes)
{
    double t[3] = {0.1, 0.2, 0.3}, A[9], keep[9], ang[3] = {5, 6, 7};
    for (int i = 0; i < 9; i++)
        A[i] = keep[i] = i;
    struct { int type; const char* msg; } bad[] = {{12, "lisEa2A: bad type (12)\n"}, {-1, "lisEa2A: bad type (-1)\n"}};
    for (auto& b : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, lisEa2A(A, b.type, t));
        EXPECT_EQ(b.msg, testing::internal::GetCapturedStderr());
        EXPECT_TRUE(mat_near(keep, A, 0));
    }
    struct { int type; const char* msg; } unsup[] = {
        {12, "lisA2Ea: bad type (12)\n"}, {-3, "lisA2Ea: bad type (-3)\n"},
        {1, "lisA2Ea: unsupported type (1)\n"}, {5, "lisA2Ea: unsupported type (5)\n"},
        {11, "lisA2Ea: unsupported type (11)\n"},
    };
    double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (auto& b : unsup) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, lisA2Ea(b.type, ang, id));
        EXPECT_EQ(b.msg, testing::internal::GetCapturedStderr());
        EXPECT_EQ(5, ang[0]);
        EXPECT_EQ(6, ang[1]);
        EXPECT_EQ(7, ang[2]);
    }
    // A bad type is taken as 3-1-3 by the quaternion route, silently.
    double q[4], q10[4];
    testing::internal::CaptureStderr();
    lisEa2q(q, 12, t);
    lisEa2q(q10, 10, t);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(q10[k], q[k]);
}

TEST(Quaternion, ProductComposesAttitudes)
{
    std::mt19937_64 g(16);
    std::uniform_real_distribution<double> u(-kPi, kPi);
    for (int i = 0; i < 300; i++) {
        double ea[4], eb[4], a[4], b[4], q[4], Aa[9], Ab[9], want[9], got[9];
        random_axis(g, ea);
        random_axis(g, eb);
        ea[3] = u(g);
        eb[3] = u(g);
        lisEx2q(a, ea);
        lisEx2q(b, eb);
        ref_rodrigues(Aa, ea, ea[3]);
        ref_rodrigues(Ab, eb, eb[3]);
        ref_mul(want, Ab, Aa);  // a, then b
        lisqxq(q, a, b);
        lisq2A(got, q);
        EXPECT_TRUE(mat_near(want, got, 1e-14));
        // In place on either operand.
        double qa[4] = {a[0], a[1], a[2], a[3]}, qb[4] = {b[0], b[1], b[2], b[3]};
        lisqxq(qa, qa, b);
        lisqxq(qb, a, qb);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(q[k], qa[k]);
            EXPECT_EQ(q[k], qb[k]);
        }
    }
    double one[4] = {0, 0, 0, 1}, a[4] = {0.1, -0.2, 0.3, std::sqrt(1 - 0.14)}, q[4];
    lisqxq(q, one, a);
    for (int k = 0; k < 4; k++)
        EXPECT_DOUBLE_EQ(a[k], q[k]);
}

TEST(Ortho, ColumnsFormARightHandedFrame)
{
    double p[3] = {1, 0, 0}, v[3] = {0, 1, 0}, M[9];
    mOrtho(M, p, v);
    double want[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
    EXPECT_TRUE(mat_near(want, M, 0));

    std::mt19937_64 g(17);
    for (int i = 0; i < 100; i++) {
        random_axis(g, p);
        random_axis(g, v);
        mOrtho(M, p, v);
        double Mt[9], P[9], id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        mInv(Mt, M);
        ref_mul(P, Mt, M);
        EXPECT_TRUE(mat_near(id, P, 1e-14));
        double det = M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) +
                     M[2] * (M[3] * M[7] - M[4] * M[6]);
        EXPECT_NEAR(1, det, 1e-14);
        // The second column is normal to both p and v.
        double n[3] = {M[1], M[4], M[7]};
        EXPECT_NEAR(0, vDot(n, v), 1e-14);
    }
}

}  // namespace
