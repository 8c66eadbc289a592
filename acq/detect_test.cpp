// Star detection: the peak tests at their limits, ranking with ties and overflow, the ring and
// pair classes, the blob grid, its threshold and its truncating sum.
#include "acq/acq.h"
#include "acq/test_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

const zq4m_geometry G = ZQ4M_GEOMETRY;

struct found {
    int n;
    int pos[ZQ4M_ACQ_MAX];
    int cls[ZQ4M_ACQ_MAX];
    int x(int i) const
    {
        int x, y;
        zq4m_offset_xy(G, pos[i], &x, &y);
        return x;
    }
    int y(int i) const
    {
        int x, y;
        zq4m_offset_xy(G, pos[i], &x, &y);
        return y;
    }
};

found peaks(const test_frame& f, int min_excess = 50)
{
    found r{};
    r.n = zq4m_acquire6(r.pos, r.cls, f.data(), G, min_excess);
    return r;
}

found blobs(const test_frame& f, int size)
{
    found r{};
    r.n = zq4m_acquire_blob(r.pos, r.cls, f.data(), G, size);
    return r;
}

}  // namespace

TEST(Detect, BorderBackgroundAndPositions)
{
    test_frame f;
    zq4m_background b = zq4m_border_background(f.data(), G);
    EXPECT_EQ(b.n, 2396);
    EXPECT_DOUBLE_EQ(b.mean, 20.0);
    EXPECT_NEAR(b.sigma, 2.0 * std::sqrt(2396.0 / 2395.0), 1e-12);
    // Offsets and pixels convert both ways, in both fields.
    for (auto [x, y] : {std::pair{0, 0}, {739, 459}, {5, 1}, {300, 200}, {17, 333}}) {
        int px, py;
        zq4m_offset_xy(G, zq4m_xy_offset(G, x, y), &px, &py);
        EXPECT_EQ(px, x);
        EXPECT_EQ(py, y);
    }
    EXPECT_EQ(zq4m_xy_offset(G, 0, 1), (263 + 20) * 910 + 210);
    // A flat frame: sigma 0, no strict maximum, nothing found.
    test_frame flat(20, false);
    EXPECT_EQ(peaks(flat).n, 0);
}

TEST(Detect, NeighbourRowsRejectHotPixels)
{
    test_frame f;
    f.set(300, 200, 200);
    f.set(299, 200, 100);  // its own row does not count
    f.set(301, 200, 100);
    EXPECT_EQ(peaks(f).n, 0);
    f.set(301, 201, 25);  // below T3 = 26
    EXPECT_EQ(peaks(f).n, 0);
    f.set(301, 201, 26);
    found r = peaks(f);
    ASSERT_EQ(r.n, 1);
    EXPECT_EQ(r.x(0), 300);
    EXPECT_EQ(r.y(0), 200);
}

TEST(Detect, PlateauGivesNothing)
{
    test_frame f;
    f.star(300, 200, 80);
    f.star(301, 200, 80);  // two equal maxima side by side
    EXPECT_EQ(f.at(300, 200), f.at(301, 200));
    EXPECT_EQ(peaks(f).n, 0);
    f.set(301, 200, f.at(301, 200) + 1);
    EXPECT_EQ(peaks(f).n, 1);
}

TEST(Detect, ExcessAndThresholdLimits)
{
    struct {
        int centre, neighbour, min_excess;
        bool found;
    } cases[] = {
        {220, 160, 50, true},   // 3x3 excess exactly 1500
        {221, 160, 50, false},  // 1501
        {44, 0, 50, true},      // 44 + 6 below = 50
        {43, 0, 50, false},     // 49
        {43, 0, 49, true},
        {7, 0, 0, false},       // peak 27 < T4 = 28
        {8, 0, 0, true},        // peak exactly T4
    };
    for (const auto& c : cases) {
        test_frame f;
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                f.set(300 + j, 200 + i, 20 + c.neighbour);
        f.set(300, 200, 20 + c.centre);
        if (c.neighbour == 0)
            f.set(300, 201, 26);
        found r = peaks(f, c.min_excess);
        EXPECT_EQ(r.n, c.found ? 1 : 0) << c.centre << " " << c.neighbour << " " << c.min_excess;
    }
}

TEST(Detect, RankingTiesAndOverflow)
{
    test_frame f;
    std::vector<int> E(40), order(40);
    for (int k = 0; k < 40; ++k) {
        int a = 40 + ((k * 13) % 20) * 4;  // repeating amplitudes: ties
        f.star(40 + 85 * (k % 8), 40 + 90 * (k / 8), a);
        E[static_cast<std::size_t>(k)] = test_frame::star_excess(a);
    }
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return E[a] > E[b]; });
    found r = peaks(f);
    ASSERT_EQ(r.n, 32);
    for (int i = 0; i < 32; ++i) {
        int k = order[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.x(i), 40 + 85 * (k % 8)) << i;
        EXPECT_EQ(r.y(i), 40 + 90 * (k / 8)) << i;
        EXPECT_EQ(r.cls[i], ZQ4M_CLASS_SINGLE);
    }
}

TEST(Detect, RingAndPairClasses)
{
    // A hot pixel (>= T4, but not a candidate itself) at a given offset from a star.
    struct {
        int dx, dy, cls;
    } ring[] = {
        {4, 0, ZQ4M_CLASS_PAIRED},  {0, -4, ZQ4M_CLASS_PAIRED}, {-4, 4, ZQ4M_CLASS_PAIRED},
        {5, 0, ZQ4M_CLASS_CROWDED}, {6, -6, ZQ4M_CLASS_CROWDED}, {7, 0, ZQ4M_CLASS_SINGLE},
        {3, 3, ZQ4M_CLASS_SINGLE},  // inside the central 7 x 7: not looked at
    };
    for (const auto& c : ring) {
        test_frame f;
        f.star(300, 200, 100);
        f.set(300 + c.dx, 200 + c.dy, 28);  // exactly T4
        found r = peaks(f);
        ASSERT_EQ(r.n, 1) << c.dx << "," << c.dy;
        EXPECT_EQ(r.cls[0], c.cls) << c.dx << "," << c.dy;
    }
    {
        test_frame f;
        f.star(300, 200, 100);
        f.set(304, 200, 27);  // one below T4: not bright
        EXPECT_EQ(peaks(f).cls[0], ZQ4M_CLASS_SINGLE);
    }

    // Two candidates: within 5 in x and in y both are crowded, whatever the rings said.
    struct {
        int dx, dy, cls;
    } pair[] = {
        {5, 5, ZQ4M_CLASS_CROWDED},
        {4, 0, ZQ4M_CLASS_CROWDED},   // ring class 11, then the pair rule
        {6, 0, ZQ4M_CLASS_CROWDED},   // no pair, but each sees the other in its outer ring
        {-6, 5, ZQ4M_CLASS_CROWDED},
        {7, 7, ZQ4M_CLASS_CROWDED},   // the other's corner pixel at (6, 6)
        {8, 0, ZQ4M_CLASS_SINGLE},
        {8, 8, ZQ4M_CLASS_SINGLE},
    };
    for (const auto& c : pair) {
        test_frame f;
        f.star(300, 200, 100);
        f.star(300 + c.dx, 200 + c.dy, 60);
        found r = peaks(f);
        ASSERT_EQ(r.n, 2) << c.dx << "," << c.dy;
        EXPECT_EQ(r.cls[0], c.cls) << c.dx << "," << c.dy;
        EXPECT_EQ(r.cls[1], c.cls) << c.dx << "," << c.dy;
    }
    {
        // A faint candidate 3 rows below, inside the star's central 7 x 7: the star's rings see
        // nothing bright, so only the pair rule makes it crowded.
        test_frame f;
        f.star(300, 200, 100);
        f.set(300, 203, 80);
        f.set(300, 204, 26);  // the faint one's neighbour row (below T4)
        found r = peaks(f);
        ASSERT_EQ(r.n, 2);
        EXPECT_EQ(r.y(1), 203);
        EXPECT_EQ(r.cls[0], ZQ4M_CLASS_CROWDED);
        EXPECT_EQ(r.cls[1], ZQ4M_CLASS_CROWDED);
    }
}

TEST(Detect, BlobGrid)
{
    // All zero: every tile's excess 0 equals the mean 0: the first 32 tiles in scan order.
    test_frame zero(0, false);
    found r = blobs(zero, 7);
    ASSERT_EQ(r.n, 32);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(r.x(i), 3 + 7 * i);
        EXPECT_EQ(r.y(i), 3);
        EXPECT_EQ(r.cls[i], ZQ4M_CLASS_SINGLE);
    }

    // Background 10: the last tile centre is (731, 451); columns past 734 belong to no tile.
    test_frame f(10, false);
    f.set(731, 451, 30);  // tile excess 20
    f.set(737, 200, 255);  // right of the last tile column
    f.set(400, 456, 255);  // below the last tile row
    f.set(101, 101, 20);  // excess exactly the mean 10: a candidate
    f.set(108, 101, 19);  // 9: not
    r = blobs(f, 7);
    ASSERT_EQ(r.n, 2);
    EXPECT_EQ(r.x(0), 731);
    EXPECT_EQ(r.y(0), 451);
    EXPECT_EQ(r.x(1), 101);
    EXPECT_EQ(r.y(1), 101);

    EXPECT_EQ(blobs(f, 0).n, 0);
}

TEST(Detect, BlobSumTruncatesEveryPixel)
{
    // Border of alternating 0 and 1: mean 0.5. A tile of 1s sums +0.5 per pixel, but every
    // step truncates toward zero, so its excess stays 0 (below the mean); a tile of 2s gains
    // one count per pixel.
    test_frame f(0, false);
    for (int y = 0; y < G.height; ++y)
        for (int x = 0; x < G.width; ++x)
            if (y == 0 || y == G.height - 1 || x == 0 || x == G.width - 1)
                f.set(x, y, (x + y) & 1);
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j) {
            f.set(206 + j, 101 + i, 1);
            f.set(101 + j, 101 + i, 2);
        }
    found r = blobs(f, 7);
    ASSERT_EQ(r.n, 1);
    EXPECT_EQ(r.x(0), 101);
    EXPECT_EQ(r.y(0), 101);
}
