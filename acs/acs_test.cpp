// Tests of the ACS attitude output: composition of q_acs, the three error forms and the DAC
// scaling with its clamp and its zero-window rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "att/rep.h"
#include "lib/zq4813.h"
#include "acs/acs.h"

namespace {

constexpr double kPi = std::numbers::pi;

alignas(64) std::uint8_t storage[ZQ4813_SIZE];

struct AcsTest : ::testing::Test {
    zq4813_rec* r = reinterpret_cast<zq4813_rec*>(storage);
    void SetUp() override { zq4m_init(r); }

    void set_q(double* dst, const double* q)
    {
        for (int i = 0; i < 4; ++i)
            dst[i] = q[i];
    }
    // Quaternion of Euler angles of a sequence.
    static void ea2q(double* q, int type, double a, double b, double c)
    {
        const double ang[3] = {a, b, c};
        lisEa2q(q, type, ang);
    }
    void expect_angles(double a, double b, double c, double tol = 1e-12)
    {
        EXPECT_NEAR(r->acs_angles[0], a, tol);
        EXPECT_NEAR(r->acs_angles[1], b, tol);
        EXPECT_NEAR(r->acs_angles[2], c, tol);
    }
    // q_acs equals q up to the sign of a quaternion.
    void expect_q_acs(const double* q, double tol = 1e-12)
    {
        double s = (q[3] * r->q_acs[3] + q[0] * r->q_acs[0] + q[1] * r->q_acs[1] + q[2] * r->q_acs[2]) < 0 ? -1 : 1;
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(r->q_acs[i], s * q[i], tol) << "element " << i;
    }
};

TEST_F(AcsTest, IdentityGivesIdentityAndZeroOutputs)
{
    r->dac[0] = r->dac[1] = r->dac[2] = 77;
    r->acs_angles[0] = 1.0;
    EXPECT_EQ(zq4m_zq4m2acs(r), 0);
    const double id[4] = {0, 0, 0, 1};
    expect_q_acs(id);
    EXPECT_GE(r->q_acs[3], 0.0);
    expect_angles(0, 0, 0);
    EXPECT_EQ(r->dac[0], 0);
    EXPECT_EQ(r->dac[1], 0);
    EXPECT_EQ(r->dac[2], 0);
    EXPECT_EQ(r->dac[3], 0) << "DAC 4 belongs to the tracker";
}

// C = N S T L: identification first, then tracking, shim, alignment. Checked against the
// quaternion product, which composes the same rotations by another route.
TEST_F(AcsTest, AcsQuaternionComposesIdentificationTrackingShimAlignment)
{
    double qr[4], qt[4], qs[4], qn[4];
    ea2q(qr, LIS_E313, 1.1, 0.7, -0.4);
    ea2q(qt, LIS_E123, 0.01, -0.02, 0.03);
    r->shim[0] = 0.002;
    r->shim[1] = -0.003;
    r->shim[2] = 0.004;
    r->align[0] = 0.3;
    r->align[1] = 1.2;
    r->align[2] = -0.8;
    ea2q(qs, LIS_E123, r->shim[0], r->shim[1], r->shim[2]);
    ea2q(qn, LIS_E313, r->align[0], r->align[1], r->align[2]);
    set_q(r->qr, qr);
    set_q(r->q_trk, qt);

    zq4m_zq4m2acs(r);

    double q[4];
    lisqxq(q, qr, qt);
    lisqxq(q, q, qs);
    lisqxq(q, q, qn);
    expect_q_acs(q);
    EXPECT_GE(r->q_acs[3], 0.0);
}

// Form c: a rotation of one yaw window about x since acquisition shows as -yaw_window on
// theta1 and saturates DAC 2 at -8191 (not -8192).
TEST_F(AcsTest, RotationOfOneWindowSaturatesAtMinus8191)
{
    double qt[4];
    ea2q(qt, LIS_E123, r->yaw_window, 0, 0);
    set_q(r->q_trk, qt);
    zq4m_zq4m2acs(r);
    expect_angles(-r->yaw_window, 0, 0);
    EXPECT_EQ(r->dac[1], -8191);
    EXPECT_EQ(r->dac[0], 0);
    EXPECT_EQ(r->dac[2], 0);
}

TEST_F(AcsTest, HalfWindowsGiveHalfScaleOnTheirOwnDac)
{
    struct Case {
        int axis;       // Euler angle index of the error
        int dac;        // DAC index that carries it
        double scale;   // fraction of the window
        int expect;
    } cases[] = {
        {1, 0, 0.5, 4096},   // pitch on DAC 1
        {1, 0, -0.5, -4096},
        {0, 1, 0.2501, 2048}, // yaw on DAC 2 (2048.8 truncated)
        {2, 2, -0.5, -4096}, // roll on DAC 3
        {2, 2, 3.0, 8191},   // beyond the window saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis << " scale " << c.scale);
        zq4m_init(r);
        const double win[3] = {r->yaw_window, r->pitch_window, r->roll_window};
        double ang[3] = {0, 0, 0};
        ang[c.axis] = c.scale * win[c.axis];
        // Form c reports the inverse of the tracking rotation; a single-axis rotation inverts
        // by negating its angle.
        double qt[4];
        ea2q(qt, LIS_E123, -ang[0], -ang[1], -ang[2]);
        set_q(r->q_trk, qt);
        zq4m_zq4m2acs(r);
        expect_angles(ang[0], ang[1], ang[2], 1e-15);
        EXPECT_EQ(r->dac[c.dac], c.expect);
        for (int d = 0; d < 3; ++d) {
            if (d != c.dac) {
                EXPECT_EQ(r->dac[d], 0) << "dac " << d;
            }
        }
    }
}

// The alignment expresses the camera's rotation in spacecraft axes: with the camera turned a
// quarter turn about z on its mount, a rotation about the camera's x axis appears on the
// spacecraft's y axis.
TEST_F(AcsTest, AlignmentMovesTheErrorToTheSpacecraftAxis)
{
    r->align[0] = kPi / 2;
    double qt[4];
    ea2q(qt, LIS_E123, 0.001, 0, 0);
    set_q(r->q_trk, qt);
    zq4m_zq4m2acs(r);
    EXPECT_NEAR(r->acs_angles[0], 0.0, 1e-12);
    EXPECT_NEAR(std::fabs(r->acs_angles[1]), 0.001, 1e-12);
    EXPECT_NEAR(r->acs_angles[2], 0.0, 1e-12);
    EXPECT_EQ(r->dac[1], 0);
    EXPECT_NE(r->dac[0], 0);
}

// Error forms: which of a (inertial pointing), b (star offset) and c (rotation since
// acquisition) applies for each combination of inertial, lis_stage and track_target.
TEST_F(AcsTest, ErrorFormFollowsInertialStageAndTarget)
{
    // Commanded target and an identification that found the spacecraft elsewhere.
    const double ra = 0.5, dec = 0.2, roll = 0.1;
    const double off0 = 0.0007, off1 = -0.0004;
    enum Form { A, B, C };
    struct Case {
        bool inertial;
        int lis_stage;
        int track_target;
        Form form;
    } cases[] = {
        {true, 2, 0, A},  {true, 2, 3, A},   // track_target has no effect while inertial
        {true, 3, 0, C},  {true, 3, 3, C},   // inertial without an identification: form c
        {true, 0, 0, C},  {false, 2, 0, C},  // identification alone does not select form a
        {false, 0, 1, B}, {false, 2, 5, B},  {false, 0, 0, C},
        {false, 0, -1, C},
    };
    // The record of a case: its inputs, the target attitude and the offsets.
    auto set_case = [&](const Case& c) {
        zq4m_init(r);
        if (c.inertial)
            zq4m_status_set(r, ZQ4M_ST_INERTIAL);
        r->lis_stage = c.lis_stage;
        r->track_target = c.track_target;
        r->target_ra = ra;
        r->target_dec = dec;
        r->target_roll = roll;
        r->track_offset[0] = off0;
        r->track_offset[1] = off1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "inertial " << c.inertial << " lis_stage " << c.lis_stage
                                        << " track_target " << c.track_target);
        set_case(c);
        // The identification put the camera exactly on the target attitude, and nothing has
        // moved since: form a sees no error at all.
        double qg[4];
        ea2q(qg, LIS_E313, ra + kPi / 2, kPi / 2 - dec, roll);
        set_q(r->qr, qg);
        zq4m_zq4m2acs(r);
        switch (c.form) {
        case A:
        case C: expect_angles(0, 0, 0); break;
        case B: expect_angles(off0, off1, 0); break;
        }
    }
    // The same cases with the identification at the identity attitude: form a now reports the
    // whole target attitude, forms b and c are unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "qr identity; inertial " << c.inertial << " lis_stage "
                                        << c.lis_stage << " track_target " << c.track_target);
        set_case(c);
        zq4m_zq4m2acs(r);
        double G[9], ang[3];
        const double e[3] = {ra + kPi / 2, kPi / 2 - dec, roll};
        lisEa2A(G, LIS_E313, e);
        lisA2Ea(LIS_E123, ang, G);
        switch (c.form) {
        case A: expect_angles(ang[0], ang[1], ang[2]); break;
        case B: expect_angles(off0, off1, 0); break;
        case C: expect_angles(0, 0, 0); break;
        }
    }
}

// Form a measures the error from the present attitude: the tracking rotation since the
// identification is undone, the target stays fixed.
TEST_F(AcsTest, InertialErrorIncludesTrackingSinceIdentification)
{
    zq4m_status_set(r, ZQ4M_ST_INERTIAL);
    r->lis_stage = 2;
    r->target_ra = 1.0;
    r->target_dec = -0.3;
    double qg[4];
    ea2q(qg, LIS_E313, 1.0 + kPi / 2, kPi / 2 + 0.3, 0);
    set_q(r->qr, qg);
    double qt[4];
    ea2q(qt, LIS_E123, 0, 0.7501 * r->pitch_window, 0);
    set_q(r->q_trk, qt);
    zq4m_zq4m2acs(r);
    expect_angles(0, -0.7501 * r->pitch_window, 0);
    EXPECT_EQ(r->dac[0], -6144);
}

TEST(AcsDac, ScalingTruncationClampAndZeroWindow)
{
    const double w = kPi / 540;
    struct Case {
        double angle, window;
        int expect;
    } cases[] = {
        {0.0, w, 0},
        {w / 2, w, 4096},
        {-w / 2, w, -4096},
        {w, w, 8191},                  // 8192 clamps to 8191
        {-w, w, -8191},                // -8192 clamps to -8191, not -8192
        {10 * w, w, 8191},
        {-10 * w, w, -8191},
        {1.9 / 8192 * w, w, 1},        // truncation toward zero
        {-1.9 / 8192 * w, w, -1},      // toward zero, not down
        {0.001, -w, -1408},             // a negative window flips the sign
        {0.01, -w, -8191},
        {1e300, 1e-300, 8191},         // overflow to infinity saturates
        // Zero window: a non-zero error saturates by its sign, no error stays 0.
        {0.001, 0.0, 8191},
        {-0.001, 0.0, -8191},
        {0.0, 0.0, 0},
        {-0.001, -0.0, 8191},
        {std::nan(""), w, 0},          // an undefined angle commands nothing
        {INFINITY, w, 8191},
        {-INFINITY, w, -8191},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zq4m_acs_dac(c.angle, c.window), c.expect) << "angle " << c.angle << " window " << c.window;
}

TEST_F(AcsTest, ZeroWindowsThroughTheRecord)
{
    r->yaw_window = 0.0;
    r->pitch_window = 0.0;
    r->roll_window = 0.0;
    double qt[4];
    ea2q(qt, LIS_E123, 0.001, 0, 0);
    set_q(r->q_trk, qt);
    zq4m_zq4m2acs(r);
    EXPECT_EQ(r->dac[1], -8191);
    EXPECT_EQ(r->dac[0], 0);
    EXPECT_EQ(r->dac[2], 0);
}

}  // namespace
