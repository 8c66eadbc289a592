// Camera model, least-squares update and LU solver. Pixel geometry is checked against the
// pinhole written out as similar triangles: a pixel at (x_mm, y_mm) in the focal plane sees
// the direction (x_mm, y_mm, fl).
#include "att/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>

#include "att/rep.h"
#include "att/vec.h"

namespace {

constexpr double kPi = std::numbers::pi;
const lis_camera* const cam = &LIS_CAMERA;

// Builds a spot whose unnamed fields, pad included, are zero.
lisTarget spot(float x, float y, int index = 0, int id = 0, int bright = 0)
{
    lisTarget t{};
    t.index = index;
    t.id = id;
    t.x = x;
    t.y = y;
    t.bright = static_cast<std::int16_t>(bright);
    return t;
}

TEST(CameraModel, CentreAndOneHundredPixelsRight)
{
    lisTarget s[2] = {spot(370, 230, 4, 9, -3), spot(470, 230)};
    lisStar st[2];
    // The non-zero fill shows that lisRemoveModel really writes the pad bytes as zero.
    std::memset(st, 0xAB, sizeof st);
    ASSERT_EQ(2, lisRemoveModel(st, s, 2, 50, 8.4, 9.8, 740, 460));
    // Array elements of the packed record hold 4-aligned doubles: compare copies.
    double ra0 = st[0].ra, dec0 = st[0].dec, ra1 = st[1].ra, dec1 = st[1].dec;
    // The centre pixel gives r = 0 and atan2(0, 0) = 0, so alpha is 0 and delta is exactly pi/2.
    EXPECT_EQ(0, ra0);
    EXPECT_EQ(kPi / 2, dec0);
    EXPECT_EQ(4, st[0].index);
    EXPECT_EQ(9, st[0].number);
    EXPECT_EQ(-3, st[0].bright);
    EXPECT_EQ(0, st[0].pad[0]);
    EXPECT_EQ(0, st[0].pad[1]);
    EXPECT_EQ(0, ra1);
    // 100 pixels at 8.4 um is 0.84 mm from the centre along +x, 50 mm behind the lens.
    EXPECT_DOUBLE_EQ(kPi / 2 - std::atan(0.84 / 50), dec1);
}

TEST(CameraModel, PixelToDirectionIsThePinhole)
{
    // A coarse grid with quarter-pixel offsets, so that no point lands on a pixel centre.
    for (int y = 0; y < 460; y += 23) {
        for (int x = 0; x < 740; x += 37) {
            double fx = x + 0.25, fy = y + 0.75, v[3];
            lisPix2Dir(cam, fx, fy, v);
            double p[3] = {(fx - 370) * 0.0084, (fy - 230) * 0.0098, 50};
            vUnit(p, p);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(p[k], v[k], 1e-15) << x << "," << y;
            double a, d;
            lisPix2Ad(cam, fx, fy, &a, &d);
            // atan2 can return negatives; this checks that alpha is folded into [0, 2*pi).
            EXPECT_GE(a, 0);
            EXPECT_LT(a, 2 * kPi);
        }
    }
}

TEST(CameraModel, DirectionToPixelIsThePinhole)
{
    std::mt19937_64 g(21);
    // The half field is 370 * 0.0084 / 50 ≈ 0.062 in x and 230 * 0.0098 / 50 ≈ 0.045 in y. The
    // ranges go a little past both, so kept and dropped directions are both drawn.
    std::uniform_real_distribution<double> ux(-0.07, 0.07), uy(-0.05, 0.05);
    for (int i = 0; i < 2000; i++) {
        double v[3] = {ux(g), uy(g), 1}, x, y;
        vScale(v, v, 3.5);  // any length
        int r = lisDir2Pix(cam, v, &x, &y);
        // Similar triangles: the tangent times 50 mm, over the pitch in mm, plus the centre.
        double wx = 370 + 50 * v[0] / v[2] / 0.0084, wy = 230 + 50 * v[1] / v[2] / 0.0098;
        ASSERT_GE(r, 0);
        EXPECT_NEAR(wx, x, 1e-9);
        EXPECT_NEAR(wy, y, 1e-9);
        // Kept only strictly inside 0 < x < 739 and 0 < y < 459.
        EXPECT_EQ(wx > 0 && wx < 739 && wy > 0 && wy < 459 ? 1 : 0, r) << wx << "," << wy;
    }
    // z = -1 lies behind the camera and z = 0 on the focal plane. Both return -1 and leave x and y
    // at -7.
    double axis[3] = {0, 0, 1}, back[3] = {0.1, 0, -1}, side[3] = {1, 0, 0}, x = -7, y = -7;
    EXPECT_EQ(1, lisDir2Pix(cam, axis, &x, &y));
    EXPECT_EQ(370, x);
    EXPECT_EQ(230, y);
    x = y = -7;
    EXPECT_EQ(-1, lisDir2Pix(cam, back, &x, &y));
    EXPECT_EQ(-1, lisDir2Pix(cam, side, &x, &y));
    EXPECT_EQ(-7, x);
    // Outside the field radius, although in front of the camera: dropped, position given.
    double wide[3] = {0.2, 0.2, 1};
    EXPECT_EQ(0, lisDir2Pix(cam, wide, &x, &y));
    EXPECT_NEAR(370 + 50 * 0.2 / 0.0084, x, 1e-9);
}

TEST(CameraModel, ApplyUndoesRemoveInsideTheArray)
{
    lisTarget in[64];
    int n = 0;
    // 0.5 and 738.9 (458.9 for rows) lie just inside the strict bounds, so all 48 spots come back.
    float xs[] = {0.5f, 1, 100.25f, 369.5f, 370, 512.125f, 738, 738.9f};
    float ys[] = {0.5f, 1, 229.75f, 230, 457.5f, 458.9f};
    for (float x : xs)
        for (float y : ys)
            in[n] = spot(x, y, n, 1000 + n, n), n++;
    lisStar st[64];
    ASSERT_EQ(n, lisRemoveModel(st, in, n, 50, 8.4, 9.8, 740, 460));
    lisTarget out[64];
    ASSERT_EQ(n, lisApplyModel(out, st, n, 50, 8.4, 9.8, 740, 460));
    for (int i = 0; i < n; i++) {
        // The relative tolerance allows for the float positions that lisApplyModel writes.
        EXPECT_NEAR(in[i].x, out[i].x, 1e-4 * std::max(1.0f, in[i].x)) << i;
        EXPECT_NEAR(in[i].y, out[i].y, 1e-4 * std::max(1.0f, in[i].y)) << i;
        EXPECT_EQ(1000 + i, out[i].id);
        EXPECT_EQ(i, out[i].bright);
    }
}

TEST(CameraModel, ApplyDropsTheBorderAndKeepsTheOrder)
{
    // The first four lie on the border (column 0 or 739, row 0 or 459) and are dropped, which
    // leaves 77 then 78.
    lisTarget in[] = {spot(0, 100), spot(739, 100), spot(200, 0), spot(200, 459),
                      spot(10, 20, 0, 77, 5), spot(700, 400, 0, 78, 6)};
    lisStar st[6];
    lisRemoveModel(st, in, 6, 50, 8.4, 9.8, 740, 460);
    lisTarget out[6];
    for (auto& o : out)
        o.index = -5;
    ASSERT_EQ(2, lisApplyModel(out, st, 6, 50, 8.4, 9.8, 740, 460));
    EXPECT_EQ(77, out[0].id);
    EXPECT_EQ(78, out[1].id);
    EXPECT_EQ(5, out[0].bright);
    EXPECT_EQ(-5, out[0].index);  // never written
    EXPECT_NEAR(10, out[0].x, 1e-4);
    EXPECT_NEAR(400, out[1].y, 1e-4);

    // dec = pi/2 is the boresight, so the result is exactly the centre pixel.
    lisStar bore{};
    bore.dec = kPi / 2;
    ASSERT_EQ(1, lisApplyModel(out, &bore, 1, 50, 8.4, 9.8, 740, 460));
    EXPECT_EQ(370.0f, out[0].x);
    EXPECT_EQ(230.0f, out[0].y);
}

// ---- LU ---------------------------------------------------------------------------------------

TEST(Lu, SolvesSystemsOfEverySize)
{
    std::mt19937_64 g(22);
    std::uniform_real_distribution<double> u(-1, 1);
    // The sizes run from 1 up to the largest allowed, 32.
    for (int n : {1, 2, 3, 4, 7, 32}) {
        double a[32 * 32], lu[32 * 32], x[32], b[32];
        int perm[32];
        for (int i = 0; i < n * n; i++)
            a[i] = lu[i] = u(g) * (i % 5 == 0 ? 1e3 : 1);
        for (int i = 0; i < n; i++)
            b[i] = u(g);
        // Leading zeros in b exercise the first-non-zero skip in zq4m_lubksb.
        if (n > 2)
            b[0] = b[1] = 0;  // leading zeros of the right-hand side are skipped
        for (int i = 0; i < n; i++)
            x[i] = b[i];
        ASSERT_NE(0, zq4m_ludcmp(lu, n, perm));
        zq4m_lubksb(lu, n, perm, x);
        for (int i = 0; i < n; i++) {
            double s = 0;
            for (int j = 0; j < n; j++)
                s += a[n * i + j] * x[j];
            // The residual is checked against the unfactored matrix a.
            EXPECT_NEAR(b[i], s, 1e-9) << "n " << n << " row " << i;
        }
    }
}

TEST(Lu, ParityAndSingularRows)
{
    // Column 0 pivots on row 1, one swap, so parity is -1. 2y = 4 and 3x = 9 give x = 3, y = 2.
    double swap[4] = {0, 2, 3, 0}, b[2] = {4, 9};
    int perm[32];
    EXPECT_EQ(-1, zq4m_ludcmp(swap, 2, perm));
    zq4m_lubksb(swap, 2, perm, b);
    EXPECT_DOUBLE_EQ(3, b[0]);
    EXPECT_DOUBLE_EQ(2, b[1]);
    double diag[4] = {2, 0, 0, 5};
    EXPECT_EQ(1, zq4m_ludcmp(diag, 2, perm));

    // The zero middle row fails the scaling pass.
    double zero_row[9] = {1, 2, 3, 0, 0, 0, 4, 5, 6};
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, zq4m_ludcmp(zero_row, 3, perm));
    EXPECT_EQ("ludcmp: singular matrix\n", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    // 33 is rejected before the 9-element array is read.
    EXPECT_EQ(0, zq4m_ludcmp(zero_row, 33, perm));
    EXPECT_EQ("ludcmp: bad size (33)\n", testing::internal::GetCapturedStderr());
}

}  // namespace
