// Vectors, matrices, frame rotations, the galactic rotation and the angle formatters, checked
// against matrices and values written out here.
#include "att/vec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr double kPi = std::numbers::pi;

// Everything the stream received so far (the own output writes to the descriptor).
std::string contents(std::FILE* f)
{
    std::string s;
    char buf[512];
    // Rewinds the stream's descriptor and reads it raw until read reports end or error, so the
    // text comes straight from the file rather than from the FILE buffer.
    lseek(fileno(f), 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fileno(f), buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

void expect_mat(const double* want, const double* got, double tol)
{
    // A tolerance of 0 demands exact equality; a failure names the row and column.
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(want[i], got[i], tol) << "element " << i / 3 << "," << i % 3;
}

// Plain triple-loop product, the reference for mm.
void ref_mul(double* C, const double* A, const double* B)
{
    // Writes C directly, so the callers keep C apart from A and B. It is the reference that the
    // aliasing checks compare mm against.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double s = 0;
            for (int k = 0; k < 3; k++)
                s += A[3 * i + k] * B[3 * k + j];
            C[3 * i + j] = s;
        }
}

TEST(R2r, ReducesIntoZeroToTwoPi)
{
    // -7*pi/2 takes the negative branch: ceil(1.75) = 2 turns added, giving pi/2. -2*pi gets
    // exactly one turn and gives 0.
    struct { double in, out; } cases[] = {
        {-kPi / 2, 3 * kPi / 2}, {2 * kPi, 0}, {0, 0}, {kPi, kPi}, {-2 * kPi, 0},
        {7 * kPi / 2, 3 * kPi / 2}, {-7 * kPi / 2, kPi / 2}, {1e-3, 1e-3},
    };
    for (auto& c : cases)
        EXPECT_NEAR(c.out, r2r(c.in), 1e-12) << c.in;
}

TEST(R2r, MultiplesOfTwoPiNeverLeaveTheRange)
{
    // Multiples of 2*pi and their neighbours are where the reduction steps leave rounding
    // residues below zero.
    for (int k = -3000; k <= 3000; k++) {
        double base = k * 2 * kPi;
        // nextafter toward -1e9 and toward 1e9 yields the doubles just below and just above each
        // multiple.
        for (double x : {base, std::nextafter(base, -1e9), std::nextafter(base, 1e9)}) {
            double r = r2r(x);
            EXPECT_GE(r, 0.0) << x;
            EXPECT_LT(r, 2 * kPi) << x;
        }
    }
}

TEST(Vec, InitAlphaDeltaRoundTrip)
{
    std::mt19937_64 g(7);
    // The fixed seed makes the run repeatable. The ranges leave out -pi, which vAlpha reports as
    // pi, and the poles, where the right ascension is undefined.
    std::uniform_real_distribution<double> ua(-kPi + 1e-9, kPi), ud(-kPi / 2 + 1e-6, kPi / 2 - 1e-6);
    for (int i = 0; i < 1000; i++) {
        double a = ua(g), d = ud(g), v[3];
        vInit(v, a, d);
        EXPECT_NEAR(1.0, vMod(v), 1e-15);
        EXPECT_NEAR(a, vAlpha(v), 1e-12);
        EXPECT_NEAR(d, vDelta(v), 1e-12);
        EXPECT_NEAR(std::sin(d), v[2], 1e-15);
    }
}

TEST(Vec, AlphaOnAxesAndItsRange)
{
    struct { double v[3]; double a; } cases[] = {
        {{0, 0, 1}, 0}, {{0, -1, 0}, -kPi / 2}, {{0, 1, 0}, kPi / 2}, {{-1, 0, 0}, kPi},
        {{-1, -0.0, 0}, kPi}, {{1, 0, 0}, 0}, {{0, 0, 0}, 0}, {{1, 1, 0}, kPi / 4},
    };
    for (auto& c : cases)
        EXPECT_DOUBLE_EQ(c.a, vAlpha(c.v)) << c.v[0] << " " << c.v[1] << " " << c.v[2];
    // The tiny x keeps the vector off the z axis yet still gives exactly -pi/2.
    double up[3] = {0, 0, 2}, down[3] = {1e-300, 0, -1};
    EXPECT_DOUBLE_EQ(kPi / 2, vDelta(up));
    EXPECT_DOUBLE_EQ(-kPi / 2, vDelta(down));
}

TEST(Vec, UnitCrossMidPointAndZeroVectors)
{
    // out is preset to 7, 8, 9 so the test can show that a zero input leaves it untouched.
    double z[3] = {0, 0, 0}, out[3] = {7, 8, 9};
    vUnit(out, z);
    EXPECT_EQ(7, out[0]);
    EXPECT_EQ(8, out[1]);
    EXPECT_EQ(9, out[2]);

    double v[3] = {3, 0, 4};
    vUnit(v, v);
    EXPECT_DOUBLE_EQ(0.6, v[0]);
    EXPECT_DOUBLE_EQ(0.8, v[2]);

    double a[3] = {2, 0, 0}, b[3] = {0, 3, 0}, c[3];
    vCross(c, a, b);
    EXPECT_DOUBLE_EQ(0, c[0]);
    EXPECT_DOUBLE_EQ(0, c[1]);
    EXPECT_DOUBLE_EQ(1, c[2]);
    // q = -2*p, so every cross-product term cancels exactly and vUnit keeps the zero vector;
    // EXPECT_EQ can demand exact zeros.
    double p[3] = {1, 2, 3}, q[3] = {-2, -4, -6};
    vCross(c, p, q);
    EXPECT_EQ(0, c[0]);
    EXPECT_EQ(0, c[1]);
    EXPECT_EQ(0, c[2]);

    double x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, m[3];
    vMidPoint(m, x, y);
    EXPECT_DOUBLE_EQ(std::sqrt(0.5), m[0]);
    EXPECT_DOUBLE_EQ(std::sqrt(0.5), m[1]);
    EXPECT_DOUBLE_EQ(0, m[2]);
    double nx[3] = {-1, 0, 0};
    vMidPoint(m, x, nx);
    EXPECT_EQ(0, vMod(m));

    double r[3] = {4, 5, 6};
    // 1*4 + 2*5 + 3*6 = 32.
    EXPECT_DOUBLE_EQ(32, vDot(p, r));
    double M[9];
    vOuter(M, p, r);
    double want[9] = {4, 5, 6, 8, 10, 12, 12, 15, 18};
    expect_mat(want, M, 0);
}

TEST(Mat, ElementaryRotationsAreTheFrameRotations)
{
    double t = 0.37, c = std::cos(t), s = std::sin(t), M[9];
    // The three matrices are written out here with the same cos and sin values, so exact equality
    // is required.
    double rx[9] = {1, 0, 0, 0, c, s, 0, -s, c};
    double ry[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    double rz[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
    mRx(M, t);
    expect_mat(rx, M, 0);
    mRy(M, t);
    expect_mat(ry, M, 0);
    mRz(M, t);
    expect_mat(rz, M, 0);
    double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    mRx(M, 0);
    expect_mat(id, M, 0);
    // A frame rotation about z by +90 degrees sees the old +x axis along -y.
    double ex[3] = {1, 0, 0}, v[3];
    mRz(M, kPi / 2);
    mv(v, M, ex);
    EXPECT_NEAR(0, v[0], 1e-16);
    EXPECT_NEAR(-1, v[1], 1e-16);
}

TEST(Mat, SkewInitAndTranspose)
{
    double v[3] = {1, -2, 3}, w[3] = {0.5, 4, -1}, S[9], r[3], x[3];
    mSkew(S, v);
    mv(r, S, w);
    x[0] = v[1] * w[2] - v[2] * w[1];
    x[1] = v[2] * w[0] - v[0] * w[2];
    x[2] = v[0] * w[1] - v[1] * w[0];
    for (int i = 0; i < 3; i++)
        EXPECT_DOUBLE_EQ(x[i], r[i]);

    double a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3] = {7, 8, 9}, M[9];
    mInit(M, a, b, c);
    // mInit lays a, b, c down as columns. Transposing in place then gives them back as rows.
    double cols[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    expect_mat(cols, M, 0);
    mInv(M, M);  // in place
    double rows[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    expect_mat(rows, M, 0);
}

TEST(Mat, AliasingSafeOperations)
{
    double R[9] = {0.1, -0.7, 0.3, 2, 0.5, -1, 0.25, 1.5, 3};
    double M[9] = {1, 2, 3, -4, 5, 6, 7, -8, 9};
    double want[9], got[9];

    ref_mul(want, R, M);
    mCopy(got, M);
    // Each case copies M into got, then passes got as both output and input.
    mm(got, R, got);  // M <- R*M
    expect_mat(want, got, 1e-14);

    ref_mul(want, M, R);
    mCopy(got, M);
    mm(got, got, R);  // M <- M*R
    expect_mat(want, got, 1e-14);

    ref_mul(want, M, M);
    mCopy(got, M);
    mm(got, got, got);
    expect_mat(want, got, 1e-14);

    mCopy(got, M);
    // Doubling and then halving is exact in binary, so the round trip must reproduce M with no
    // tolerance.
    mSum(got, got, got);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(2 * M[i], got[i]);
    mScale(got, got, 0.5);
    expect_mat(M, got, 0);

    double v[3] = {1, -1, 2}, u[3];
    vCopy(u, v);
    // Row 0 of M times (1, -1, 2) is 1 - 2 + 6 = 5; vScale by -2 then gives -10.
    mv(u, M, u);
    EXPECT_DOUBLE_EQ(1 - 2 + 6, u[0]);
    EXPECT_DOUBLE_EQ(-4 - 5 + 12, u[1]);
    EXPECT_DOUBLE_EQ(7 + 8 + 18, u[2]);
    vScale(u, u, -2);
    EXPECT_DOUBLE_EQ(-10, u[0]);
}

TEST(Mat, GalacticRotation)
{
    double G[9];
    lisE2g(G);
    EXPECT_NEAR(-0.066989, G[0], 1e-6);
    EXPECT_NEAR(-0.872756, G[1], 1e-6);
    EXPECT_NEAR(-0.483539, G[2], 1e-6);
    // Orthonormal, and its third row is the galactic pole: RA 192.25, Dec 27.4 degrees.
    double GGt[9], Gt[9], id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    mInv(Gt, G);
    ref_mul(GGt, G, Gt);
    // G times its transpose must be the identity to within 1e-15, so lisE2g yields an orthonormal
    // matrix.
    expect_mat(id, GGt, 1e-15);
    EXPECT_NEAR(192.25, r2r(vAlpha(G + 6)) * 180 / kPi, 1e-12);
    EXPECT_NEAR(27.4, vDelta(G + 6) * 180 / kPi, 1e-12);
}

TEST(Mat, PrintedLines)
{
    // tmpfile opens the file for update, which lets contents read back what was written.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    double v[3] = {0, -1, 0};
    vFmt(f, "v", v);
    double M[9] = {1, 2, 3, 4, 5, 6, 7, 8, -9.5};
    mFmt(f, "M", M);
    // The RA field is 18 hours, as traced through r2r in vFmt.
    EXPECT_EQ("v:     0.000000    -1.000000     0.000000 (   18.000000,     0.000000)\n"
              "M:     1.000000     2.000000     3.000000\n"
              "M:     4.000000     5.000000     6.000000\n"
              "M:     7.000000     8.000000    -9.500000\n",
              contents(f));
    std::fclose(f);
}

TEST(Fmt, Table)
{
    struct { bool hours; double in; const char* out; } cases[] = {
        {false, -0.5, "-00D 30' 00.000\""},
        {false, 100.25, "+100D 15' 00.000\""},
        {true, 12.5, " 12H 30M 00.000S"},
        {true, 0, " 00H 00M 00.000S"},
        {false, 0, "+00D 00' 00.000\""},
        {true, -5.75, "-05H 45M 00.000S"},
        // Truncation at every stage, never a carry into the field above.
        {false, 1.9999999999, "+01D 59' 59.999\""},
        {false, 12.0 + 34.0 / 60 + 56.789 / 3600, "+12D 34' 56.78"},
        {true, 23.999999, " 23H 59M 59.996S"},
        {false, -359.5, "-359D 30' 00.000\""},
    };
    for (auto& c : cases) {
        std::string got = c.hours ? fmt_h(c.in) : fmt_d(c.in);
        EXPECT_EQ(0u, got.rfind(c.out, 0)) << c.in << " gave " << got;
    }
    // Values that are not numbers print without any undefined conversion.
    EXPECT_EQ(std::string("+nanD 00' 00.000\""), fmt_d(NAN));
    EXPECT_EQ(std::string("-infH 00M 00.000S"), fmt_h(-INFINITY));
    // The unit field of 1e300 is far too wide, but snprintf bounds the write, so the text stays
    // below kText.
    EXPECT_LT(std::string(fmt_d(1e300)).size(), 32u);
}

TEST(Fmt, RingOfFiveBuffersPerFormatter)
{
    const char* p[6];
    // Five calls fill all five buffers of the degree ring, and each must keep its own text.
    for (int i = 0; i < 5; i++)
        p[i] = fmt_d(i);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(std::string("+0") + char('0' + i) + "D 00' 00.000\"", p[i]);
        for (int j = 0; j < i; j++)
            EXPECT_NE(p[i], p[j]);
    }
    const char* h = fmt_h(7);  // the other ring is untouched by fmt_h
    EXPECT_EQ(std::string("+00D 00' 00.000\""), p[0]);
    // The sixth call wraps round to the first buffer, so p[0] now reads +42D while p[1] is
    // untouched.
    p[5] = fmt_d(42);
    EXPECT_EQ(p[0], p[5]);
    EXPECT_EQ(std::string("+42D 00' 00.000\""), p[0]);
    EXPECT_EQ(std::string("+01D 00' 00.000\""), p[1]);
    EXPECT_EQ(std::string(" 07H 00M 00.000S"), h);
}

}  // namespace
