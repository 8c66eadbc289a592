// The tracker's least-squares attitude update against motions made with its own model.
#include "trk/trk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "att/rep.h"

namespace {

// ---- least squares ------------------------------------------------------------------------

struct LlsFixture : ::testing::Test {
    // SetUp zeroes the record and starts q_trk at all 0.5, so any identity seen afterwards was
    // written by zq4m_lls.
    std::unique_ptr<zq4813_rec> rec = std::make_unique<zq4813_rec>();
    void SetUp() override
    {
        std::memset(rec.get(), 0, sizeof(zq4813_rec));
        rec->focal_length = 50;
        rec->q_trk[0] = rec->q_trk[1] = rec->q_trk[2] = 0.5;
        rec->q_trk[3] = 0.5;
    }
    void place(zq4m_target& t, double x, double y)
    {
        // Splits a real position into the integer pixel and the fraction, which zq4m_lls adds back
        // as x + dx.
        t.x = static_cast<int>(std::floor(x));
        t.y = static_cast<int>(std::floor(y));
        t.dx = x - t.x;
        t.dy = y - t.y;
    }
    // Reference positions of a few spread targets; current ones moved by the fit's own model.
    void move_all(double a, double b, double c, double d, int n)
    {
        for (int k = 0; k < n; k++) {
            double x = 50 + 83.5 * k + 7.25 * (k % 3), y = 40 + 47.75 * k - 11.5 * (k % 2);
            place(rec->targets_acq[k], x, y);
            double u = (x - 370) * 0.0084, w = (y - 230) * 0.0098;
            double U = a * u + b * w + c, W = a * w - b * u + d;
            place(rec->targets_trk[k], U / 0.0084 + 370, W / 0.0098 + 230);
        }
    }
    void expect_q(const double* want, double tol)
    {
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(want[i], rec->q_trk[i], tol) << i;
    }
};

TEST_F(LlsFixture, NoMotionGivesTheIdentity)
{
    // With a = 1 and b, c, d = 0, the angles are {0, 0, atan2(0, 1) = 0}, which gives the
    // identity.
    move_all(1, 0, 0, 0, 5);
    int list[5] = {0, 1, 2, 3, 4};
    EXPECT_EQ(1, zq4m_lls(rec.get(), list, 0, 5));
    double one[4] = {0, 0, 0, 1};
    expect_q(one, 1e-14);
}

TEST_F(LlsFixture, OnePixelShiftInX)
{
    move_all(1, 0, 0, 0, 4);
    // One pixel in x gives c = 0.0084 mm, so with focal length 50 the angles are {0, -0.0084/50,
    // 0}.
    for (int k = 0; k < 4; k++)
        rec->targets_trk[k].x += 1;
    int list[4] = {0, 1, 2, 3};
    EXPECT_EQ(1, zq4m_lls(rec.get(), list, 0, 4));
    double want[4], ang[3] = {0, -0.0084 / 50, 0};
    lisEa2q(want, LIS_E123, ang);
    expect_q(want, 1e-14);
}

TEST_F(LlsFixture, RecoversRotationScaleAndShift)
{
    struct { double a, b, c, d; } cases[] = {
        {1, 0.002, 0.05, -0.03}, {0.9999, -0.01, -0.2, 0.1}, {std::cos(0.3), std::sin(0.3), 0, 0},
    };
    // Read from index 1, the eleven entries hold the out-of-range 99 and ten valid targets, which
    // give 20 rows.
    int list[12] = {-1, 0, 1, 2, 99, 3, 4, 5, 6, 7, 8, 9};
    for (auto& c : cases) {
        move_all(c.a, c.b, c.c, c.d, 10);
        rec->focal_length = 47.5;
        // Entries outside the target tables are skipped; the list is read from position 1.
        EXPECT_EQ(1, zq4m_lls(rec.get(), list, 1, 11));
        double want[4], ang[3] = {c.d / 47.5, -c.c / 47.5, std::atan2(c.b, c.a)};
        lisEa2q(want, LIS_E123, ang);
        expect_q(want, 1e-12);
    }
}

TEST_F(LlsFixture, TwoTargetsDetermineTheFit)
{
    move_all(1.0001, -0.003, 0.02, 0.01, 2);
    int list[2] = {0, 1};
    EXPECT_EQ(1, zq4m_lls(rec.get(), list, 0, 2));
    double want[4], ang[3] = {0.01 / 50, -0.02 / 50, std::atan2(-0.003, 1.0001)};
    lisEa2q(want, LIS_E123, ang);
    expect_q(want, 1e-12);
}

TEST_F(LlsFixture, TooFewTargetsOrADegenerateSystem)
{
    move_all(1, 0.01, 0.1, 0.1, 3);
    // Only target 0 is in range, so there are 2 rows, below the 4 needed.
    int list[3] = {0, 40, -2};
    double one[4] = {0, 0, 0, 1};
    EXPECT_EQ(0, zq4m_lls(rec.get(), list, 0, 3));
    expect_q(one, 0);
    rec->q_trk[0] = 0.5;
    // A count of 0 yields no rows.
    EXPECT_EQ(0, zq4m_lls(rec.get(), list, 0, 0));
    expect_q(one, 0);

    // Every target on the optical centre: the first column of the normal matrix is zero.
    for (int k = 0; k < 2; k++) {
        place(rec->targets_acq[k], 370, 230);
        place(rec->targets_trk[k], 370, 230);
    }
    int two[2] = {0, 1};
    rec->q_trk[0] = 0.5;
    testing::internal::CaptureStderr();
    // u = w = 0 for every target, so the normal matrix is singular and ludcmp reports it on
    // stderr.
    EXPECT_EQ(0, zq4m_lls(rec.get(), two, 0, 2));
    EXPECT_EQ("ludcmp: singular matrix\n", testing::internal::GetCapturedStderr());
    expect_q(one, 0);

    move_all(1, 0, 0, 0, 3);
    // A zero focal length is rejected before any fit.
    rec->focal_length = 0;
    rec->q_trk[0] = 0.5;
    EXPECT_EQ(0, zq4m_lls(rec.get(), two, 0, 2));
    expect_q(one, 0);
}

}  // namespace
