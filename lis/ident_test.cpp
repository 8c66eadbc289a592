// Triangle identification: builder, voting, match table, pruning, the transform, a whole
// run on a synthetic sky, and learning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "att/rep.h"
#include "att/vec.h"
#include "lis/lis.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180.0;

// Builds a target with only the pixel position set; every other field is value-initialised to
// zero.
lisTarget spot(float x, float y)
{
    lisTarget t{};
    t.x = x;
    t.y = y;
    return t;
}

// One function-local static vote table shared by every test that calls vt(). The cases below
// expect each lisMakeVtab call to overwrite it entirely, because a case that casts no vote checks
// zeros after a case that did. LisMatch clears it itself with memset.
lis_vtab& vt()
{
    static lis_vtab v;
    return v;
}

// Angle between the two rotations, radians.
double q_angle(const double* a, const double* b)
{
    // Taking the absolute value treats q and -q as the same rotation. Clamping to 1 keeps rounding
    // from pushing acos outside its domain. For example, two identical unit quaternions give d = 1
    // and an angle of 0.
    double d = std::fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
    return 2.0 * std::acos(std::min(1.0, d));
}

}  // namespace

TEST(LisBuilder, OneFatTriangleNoneFromCollinearOrThinOrCoincidentSpots)
{
    lisTriangle t[4];
    // Pixels are 8.4 x 9.8 um: these make an equilateral triangle on the focal plane.
    const double h = 100.0 * 8.4 / 9.8 * std::sqrt(3.0) / 2.0;
    lisTarget eq[3] = {spot(100, 100), spot(200, 100), spot(150, static_cast<float>(100 + h))};
    ASSERT_EQ(lisMakeTargetTriangles(t, 4, 8.4, 9.8, eq, 3), 1);
    // s and m hold S/L and M/L scaled by 65536, so an equilateral triangle gives both close to the
    // top of the range.
    EXPECT_GT(t[0].s, 65400);
    EXPECT_GT(t[0].m, 65400);
    lisTarget line[3] = {spot(0, 0), spot(10, 10), spot(30, 30)};
    EXPECT_EQ(lisMakeTargetTriangles(t, 4, 8.4, 9.8, line, 3), 0);
    // Sides 1, 1.05, 2.0 (S/L 0.5 but S + M < 1.1 L): too close to collinear.
    lisTarget flat[3] = {spot(0, 0), spot(200, 0), spot(100, 0.2f)};
    // Square unit pixels, so the sides are plain pixel distances.
    EXPECT_EQ(lisMakeTargetTriangles(t, 4, 1, 1, flat, 3), 0);
    lisTarget same[3] = {spot(5, 5), spot(5, 5), spot(5, 5)};
    // All three sides are zero length.
    EXPECT_EQ(lisMakeTargetTriangles(t, 4, 8.4, 9.8, same, 3), 0);
}

TEST(LisBuilder, VerticesAreOppositeTheirSides)
{
    // Right triangle with legs 3 and 4 (square pixels): S/L 0.6, M/L 0.8, S + M = 1.4 L.
    lisTarget s[3] = {spot(0, 0), spot(300, 0), spot(0, 400)};
    lisTriangle t;
    ASSERT_EQ(lisMakeTargetTriangles(&t, 1, 1, 1, s, 3), 1);
    EXPECT_EQ(t.vs, 2);  // opposite the side 0-1 of length 3
    EXPECT_EQ(t.vm, 1);  // opposite 0-2, length 4
    EXPECT_EQ(t.vl, 0);  // opposite 1-2, length 5
    // 65536 * 0.6 = 39321.6; the expected 39321 shows the field is truncated, not rounded.
    EXPECT_EQ(t.s, static_cast<int>(65536 * 0.6));
    EXPECT_EQ(t.m, static_cast<int>(65536 * 0.8));
}

TEST(LisBuilder, RatioOfOneIsStoredAsTheLargestField)
{
    // A ratio of exactly 1 would scale to 65536, one past what a 16-bit field holds, so it is
    // stored as LIS_RATIO_MAX instead.
    EXPECT_EQ(lis_ratio_field(1.0), LIS_RATIO_MAX);
    EXPECT_EQ(lis_ratio_field(0.5), 32768);
    // 32767.9 just below 32768 truncates to 32767. Negative and NaN inputs both give 0.
    EXPECT_EQ(lis_ratio_field(32767.9 / 65536.0), 32767);
    EXPECT_EQ(lis_ratio_field(-0.1), 0);
    EXPECT_EQ(lis_ratio_field(std::nan("")), 0);
}

TEST(LisBuilder, ThirtyTwoSpotsGiveEveryAdmissibleTriangleUpToTheCapacity)
{
    std::mt19937 g(7);
    std::uniform_real_distribution<float> ux(0, 740), uy(0, 460);
    std::vector<lisTarget> s;
    for (int i = 0; i < 32; ++i)
        s.push_back(spot(ux(g), uy(g)));
    // Static because the capacity equals C(32,3) = 4960 triangles, as checked at the end of this
    // test.
    static lisTriangle t[LIS_MAX_CAM_TRIANGLES];
    int n = lisMakeTargetTriangles(t, LIS_MAX_CAM_TRIANGLES, 8.4, 9.8, s.data(), 32);
    // Independent count of the admissible triangles.
    int want = 0;
    for (int i = 0; i < 32; ++i)
        for (int j = i + 1; j < 32; ++j)
            for (int k = j + 1; k < 32; ++k) {
                // Scales x and y by the same pixel pitches the builder is given, so distances are
                // on the focal plane.
                auto d = [&](int a, int b) { return std::hypot(8.4 * (s[a].x - s[b].x), 9.8 * (s[a].y - s[b].y)); };
                double e[3] = {d(i, j), d(i, k), d(j, k)};
                std::sort(e, e + 3);
                // Dividing both rules by L: the short side must be at least 0.2 L, and S + M must
                // be at least 1.1 L.
                want += e[0] / e[2] >= 0.2 && e[0] / e[2] >= 1.1 - e[1] / e[2];
            }
    EXPECT_EQ(n, want);
    EXPECT_LE(n, 4960);
    // With capacity 100 below the admissible count, the builder fills exactly the capacity and
    // reports that.
    EXPECT_EQ(lisMakeTargetTriangles(t, 100, 8.4, 9.8, s.data(), 32), 100);
    // A grid of 32 spots where every triple is admissible is impossible, but the capacity is
    // exactly the number of triples: no count can pass it.
    EXPECT_EQ(32 * 31 * 30 / 6, LIS_MAX_CAM_TRIANGLES);
}

TEST(LisVote, ToleranceIs128InclusiveOnBothRatios)
{
    struct Case {
        int ds, dm;
        bool votes;
    } cases[] = {{0, 0, true},      {128, 0, true},   {-128, 0, true},  {129, 0, false}, {-129, 0, false},
                 {0, 128, true},    {0, -128, true},  {0, 129, false},  {0, -129, false}, {128, 128, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ds " << c.ds << " dm " << c.dm);
        // Aggregate order is the three vertex indices, then m, then s, so the fourth sky value
        // takes dm and the fifth takes ds.
        lisTriangle cam{0, 1, 2, 30000, 20000};
        lisTriangle sky{7, 8, 9, static_cast<std::uint16_t>(30000 + c.dm), static_cast<std::uint16_t>(20000 + c.ds)};
        int total = lisMakeVtab(vt(), &sky, 1, &cam, 1);
        // A matching pair casts one vote per corresponding vertex, hence 3. The table is indexed
        // [spot][star].
        EXPECT_EQ(total, c.votes ? 3 : 0);
        EXPECT_EQ(vt()[0][7], c.votes ? 1 : 0);
        EXPECT_EQ(vt()[1][8], c.votes ? 1 : 0);
        EXPECT_EQ(vt()[2][9], c.votes ? 1 : 0);
        EXPECT_EQ(vt()[0][8], 0) << "only corresponding vertices vote";
    }
}

TEST(LisVote, TheWindowMovesForwardThroughBothSortedTables)
{
    // Sky triangles across the ratio range; camera triangles at some of them.
    std::vector<lisTriangle> sky;
    for (int i = 0; i < 1000; ++i)
        sky.push_back(lisTriangle{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i + 1),
                                  static_cast<std::uint16_t>(i + 2), static_cast<std::uint16_t>(40000 + (i % 7) * 1000),
                                  static_cast<std::uint16_t>(13000 + 50 * i)});
    // Also sorted by s. Camera triangle 0 matches sky triangle 0 exactly (s 13000, m 40000). Sky
    // triangle 1 is within 128 on s (13050) but 1000 off on m (41000), so it casts nothing.
    std::vector<lisTriangle> cam = {{0, 1, 2, 40000, 13000}, {3, 4, 5, 43000, 23000}, {6, 7, 8, 41000, 50000}};
    int total = lisMakeVtab(vt(), sky.data(), 1000, cam.data(), 3);
    // Brute force over every pair.
    int want = 0;
    for (const auto& c : cam)
        for (const auto& t : sky)
            want += 3 * (std::abs(t.s - c.s) <= 128 && std::abs(t.m - c.m) <= 128);
    EXPECT_EQ(total, want);
    EXPECT_GT(want, 0);
}

TEST(LisVote, TheIndexGivesTheSameVotesAsTheWindow)
{
    std::mt19937 g(3);
    std::uniform_int_distribution<int> ratio(0, 65535), star(0, 39999), spot(0, 31);
    static lisTriangle sky[50000];
    for (auto& t : sky) {
        int a = ratio(g), b = ratio(g);
        // The larger draw goes to m, so m >= s as in built triangles.
        t = lisTriangle{static_cast<std::uint16_t>(star(g)), static_cast<std::uint16_t>(star(g)),
                        static_cast<std::uint16_t>(star(g)), static_cast<std::uint16_t>(std::max(a, b)),
                        static_cast<std::uint16_t>(std::min(a, b))};
    }
    // Ratios at the ends of the range and on bucket borders too.
    sky[0].s = 0;
    sky[1].s = 65535;
    sky[1].m = 65535;
    sky[2].s = 128;
    sky[3].s = 255;
    // Both the window scan and the index are fed tables sorted by s.
    auto by_s = [](const lisTriangle& a, const lisTriangle& b) { return a.s < b.s; };
    std::sort(sky, sky + 50000, by_s);
    std::vector<lisTriangle> cam(600);
    for (auto& t : cam) {
        // Each camera ratio is offset by ratio % 300 - 150, i.e. -150..149, from a random sky
        // triangle. Some pairs fall inside the ±128 tolerance and others just outside; clamping
        // keeps the values in 16-bit range.
        const lisTriangle& near = sky[std::uniform_int_distribution<int>(0, 49999)(g)];
        t = lisTriangle{static_cast<std::uint16_t>(spot(g)), static_cast<std::uint16_t>(spot(g)),
                        static_cast<std::uint16_t>(spot(g)),
                        static_cast<std::uint16_t>(std::clamp(near.m + ratio(g) % 300 - 150, 0, 65535)),
                        static_cast<std::uint16_t>(std::clamp(near.s + ratio(g) % 300 - 150, 0, 65535))};
    }
    cam[0].s = 0;
    cam[1].s = 65535;
    cam[1].m = 65535;
    std::sort(cam.begin(), cam.end(), by_s);
    // A second static table for the window scan, so its result can be compared byte for byte with
    // the indexed one.
    static lis_vtab scan;
    int want = lisMakeVtab(scan, sky, 50000, cam.data(), 600);
    lis_index_triangles(sky, 50000);
    EXPECT_TRUE(lis_indexed(sky, 50000));
    // The index answers for the count it was built with; asking with 49999 reports not indexed.
    EXPECT_FALSE(lis_indexed(sky, 49999));
    int got = lisMakeVtabIndexed(vt(), sky, cam.data(), 600);
    EXPECT_EQ(got, want);
    EXPECT_GT(want, 1000);
    // Compares every vote cell, not just the totals.
    EXPECT_EQ(std::memcmp(scan, vt(), sizeof scan), 0);
}

TEST(LisVote, CountsSaturateAt255AndStarsPastTheTableAreNotCounted)
{
    // 300 identical sky triangles whose third vertex is star 65535, which has no cell in the
    // table.
    std::vector<lisTriangle> sky(300, lisTriangle{5, 6, 65535, 30000, 20000});
    lisTriangle cam{0, 1, 2, 30000, 20000};
    // The returned total still counts all 3 × 300 votes, including the 300 for star 65535, even
    // though cells stop at 255.
    EXPECT_EQ(lisMakeVtab(vt(), sky.data(), 300, &cam, 1), 900);
    EXPECT_EQ(vt()[0][5], 255);
    EXPECT_EQ(vt()[1][6], 255);
}

TEST(LisMatch, BestStarPerSpotLowestNumberOnTiesSortedByVotes)
{
    std::memset(vt(), 0, sizeof(lis_vtab));
    vt()[0][10] = 4;
    vt()[0][3] = 4;  // tie: star 3 wins
    vt()[1][20] = 9;
    vt()[1][39999] = 200;  // beyond the star count given: not looked at
    vt()[3][7] = 4;
    lisMatch x[32];
    // Star count 30000 and spot count 4. Spot 2 has no votes, so only three matches come back.
    // Spots 0 and 3 tie at 4 votes, and spot 0 is expected first.
    int n = lisMakeXtab(x, nullptr, 30000, nullptr, 4, vt());
    ASSERT_EQ(n, 3);
    EXPECT_EQ(x[0].star, 20);
    EXPECT_EQ(x[0].spot, 1);
    EXPECT_EQ(x[0].votes, 9);
    EXPECT_EQ(x[1].star, 3);
    EXPECT_EQ(x[1].spot, 0);
    EXPECT_EQ(x[2].star, 7);
    EXPECT_EQ(x[2].spot, 3);
}

TEST(LisPrune, NeedsThreeConsistentPartnersAndIgnoresClosePairs)
{
    // Stars on the equator 1 degree apart, spots at the matching focal-plane distances
    // (50 mm * 1 degree = 0.8727 mm = 103.9 pixels of 8.4 um).
    const double pix = 50.0 * D2R / 0.0084;
    lisStar stars[6];
    lisTarget spots[6];
    for (int i = 0; i < 6; ++i) {
        // lisStar fields run index, number, ra, dec, bright, then a pair.
        stars[i] = lisStar{i, i, i * D2R, 0.0, 0, {0, 0}};
        // Spots lie on one row, pix apart, mirroring the 1-degree star spacing.
        spots[i] = spot(static_cast<float>(10 + i * pix), 100);
    }
    // Spot 5 sits where it doesn't belong.
    spots[5].y = 300;
    lisMatch x[6];
    for (int i = 0; i < 6; ++i)
        x[i] = lisMatch{i, i, 10};
    // The return is 6 although one match is voided: voiding sets votes to 0 rather than removing
    // the entry.
    EXPECT_EQ(lisPruneXtab(x, 6, stars, 6, spots, 6, 50.0, 8.4, 9.8), 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(x[i].votes, 10) << i;
    // Spot 5 is 200 rows off, so its distances to the others disagree with the star separations.
    EXPECT_EQ(x[5].votes, 0);

    // Four matches: each has three partners, but with one voided beforehand each of the rest
    // has only two and all are voided, even though those partners would survive alone.
    for (int i = 0; i < 6; ++i)
        x[i] = lisMatch{i, i, i < 3 ? 10 : 0};
    // Only matches 0 to 2 start with votes, so each has at most two live partners and all end at
    // zero.
    lisPruneXtab(x, 6, stars, 6, spots, 6, 50.0, 8.4, 9.8);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(x[i].votes, 0) << i;

    // Stars less than 0.1 degree apart count neither way: four matches on two such pairs.
    lisStar close[4] = {{0, 0, 0.0, 0.0, 0, {0, 0}},
                        {1, 1, 0.09 * D2R, 0.0, 0, {0, 0}},
                        {2, 2, 5 * D2R, 0.0, 0, {0, 0}},
                        {3, 3, 5.09 * D2R, 0.0, 0, {0, 0}}};
    // Neighbouring spots in each pair are 0.09 degree apart on the focal plane, matching their
    // stars.
    lisTarget cs[4] = {spot(0, 0), spot(static_cast<float>(0.09 * pix), 0), spot(static_cast<float>(5 * pix), 0),
                       spot(static_cast<float>(5.09 * pix), 0)};
    for (int i = 0; i < 4; ++i)
        x[i] = lisMatch{i, i, 5};
    // Each match has one excluded close partner and only two far ones, short of the three needed.
    lisPruneXtab(x, 4, close, 4, cs, 4, 50.0, 8.4, 9.8);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(x[i].votes, 0) << "two partners each, the close pairs not counted";
}

TEST(LisXform, CameraDirectionsReturnToTheCatalogue)
{
    const double ra = 1.2, dec = -0.4, roll = 0.7;
    const double e[3] = {ra + PI / 2, PI / 2 - dec, roll};
    double A[9];
    lisEa2A(A, LIS_E313, e);
    lisStar s[3];
    const double cat[3][2] = {{ra, dec}, {ra + 0.03, dec - 0.02}, {ra - 0.05, dec + 0.04}};
    for (int i = 0; i < 3; ++i) {
        double v[3], w[3];
        vInit(v, cat[i][0], cat[i][1]);
        mv(w, A, v);
        s[i] = lisStar{i, 100 + i, vAlpha(w), vDelta(w), static_cast<std::int16_t>(i), {0, 0}};
    }
    EXPECT_NEAR(s[0].dec, PI / 2, 1e-12) << "the pointing is the boresight";
    // Undoes the rotation given the same ra, dec and roll. number and bright must pass through
    // untouched.
    lisRemoveXform(s, 3, ra, dec, roll);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(s[i].ra, cat[i][0], 1e-12);
        EXPECT_NEAR(s[i].dec, cat[i][1], 1e-12);
        EXPECT_EQ(s[i].number, 100 + i);
        EXPECT_EQ(s[i].bright, i);
    }
}

namespace {

// A synthetic sky: n random stars in a cap, the catalogue triangles of all their admissible
// triples (sides as angles), loaded into the tables; and the spots of a pointing.
struct SyntheticSky : testing::Test {
    std::unique_ptr<zq4813_rec> rec = std::make_unique<zq4813_rec>();
    // Each test starts from a freshly initialised record.
    void SetUp() override { zq4m_init(rec.get()); }

    // Writes the global star and triangle tables that the runs below read.
    void make_sky(int n, double ra0, double dec0, double radius, unsigned seed)
    {
        std::mt19937 g(seed);
        std::uniform_real_distribution<double> u(0, 1);
        n_sky_stars = 0;
        double c0[3];
        vInit(c0, ra0, dec0);
        while (n_sky_stars < n) {
            // Rejection sampling in the cube gives uniform directions. Points outside the unit
            // ball, or too near the centre to normalise well, are redrawn.
            double v[3] = {2 * u(g) - 1, 2 * u(g) - 1, 2 * u(g) - 1};
            double r = vMod(v);
            if (r > 1 || r < 0.1)
                continue;
            vUnit(v, v);
            // Keeps only stars within radius of the cap centre.
            if (std::acos(std::clamp(vDot(v, c0), -1.0, 1.0)) > radius)
                continue;
            // Catalogue numbers start at 5000 so they differ from table indices.
            sky_stars[n_sky_stars] = lisStar{n_sky_stars, 5000 + n_sky_stars, vAlpha(v), vDelta(v), 0, {0, 0}};
            ++n_sky_stars;
        }
        n_sky_triangles = 0;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                for (int k = j + 1; k < n; ++k) {
                    auto d = [&](int a, int b) {
                        double va[3], vb[3];
                        vInit(va, sky_stars[a].ra, sky_stars[a].dec);
                        vInit(vb, sky_stars[b].ra, sky_stars[b].dec);
                        return std::acos(std::clamp(vDot(va, vb), -1.0, 1.0));
                    };
                    double e[3] = {d(i, j), d(i, k), d(j, k)};
                    // e[0] = d(i,j) is opposite k, e[1] = d(i,k) is opposite j, and e[2] = d(j,k)
                    // is opposite i. Swapping v alongside e keeps each vertex opposite its side
                    // after sorting.
                    int v[3] = {k, j, i};
                    for (int p = 0; p < 3; ++p)
                        for (int q = p + 1; q < 3; ++q)
                            if (e[q] < e[p]) {
                                std::swap(e[p], e[q]);
                                std::swap(v[p], v[q]);
                            }
                    // Same admissibility rules as the builder, plus a largest side of at most 8
                    // degrees.
                    if (e[2] > 8 * D2R || e[0] / e[2] < 0.2 || e[0] / e[2] < 1.1 - e[1] / e[2])
                        continue;
                    // Fields are vs, vm, vl, then m = M/L and s = S/L, as the builder stores them.
                    sky_triangles[n_sky_triangles++] =
                        lisTriangle{static_cast<std::uint16_t>(v[0]), static_cast<std::uint16_t>(v[1]),
                                    static_cast<std::uint16_t>(v[2]), lis_ratio_field(e[1] / e[2]),
                                    lis_ratio_field(e[0] / e[2])};
                }
        std::sort(sky_triangles, sky_triangles + n_sky_triangles,
                  [](const lisTriangle& a, const lisTriangle& b) { return a.s < b.s; });
        // The index is built only after sorting by s.
        lis_index_triangles(sky_triangles, n_sky_triangles);
    }

    // Puts the stars the camera sees at the pointing into targets_acq; returns the count.
    int look(double ra, double dec, double roll, double* q_true)
    {
        // Same Euler convention as the transform test, so the pointing lands on the boresight.
        const double e[3] = {ra + PI / 2, PI / 2 - dec, roll};
        double A[9];
        lisEa2A(A, LIS_E313, e);
        // The true attitude is returned for comparison with the run's answer.
        lisA2q(q_true, A);
        // Static to keep LIS_MAX_STARS-sized arrays off the stack.
        static lisStar cam[LIS_MAX_STARS];
        static lisTarget sp[LIS_MAX_STARS];
        for (int i = 0; i < n_sky_stars; ++i) {
            double v[3], w[3];
            vInit(v, sky_stars[i].ra, sky_stars[i].dec);
            mv(w, A, v);
            // Camera-frame star i keeps index i, so projected spot order follows sky star order.
            cam[i] = lisStar{i, i, vAlpha(w), vDelta(w), 0, {0, 0}};
        }
        const lis_camera& c = LIS_CAMERA;
        int n = lisApplyModel(sp, cam, n_sky_stars, c.fl, c.px, c.py, c.nx, c.ny);
        // At most 32 spots go into the record.
        n = std::min(n, 32);
        rec->nacq = n;
        for (int i = 0; i < n; ++i) {
            zq4m_target& t = rec->targets_acq[i];
            // Integer pixel plus fractional remainder in dx, dy; x + dx reconstructs the projected
            // position.
            t.x = static_cast<int>(sp[i].x);
            t.y = static_cast<int>(sp[i].y);
            t.dx = sp[i].x - t.x;
            t.dy = sp[i].y - t.y;
            t.flux = 1000;
            // Cycles through three states the run treats as usable.
            t.state = i % 3 == 0 ? ZQ4M_TS_MEASURED : i % 3 == 1 ? ZQ4M_TS_PAIRED : ZQ4M_TS_CROWDED;
            // -1 marks the spot as not yet identified.
            t.star = -1;
        }
        return n;
    }
};

}  // namespace

TEST_F(SyntheticSky, ARunIdentifiesTheStarsAndTheAttitude)
{
    make_sky(150, 2.0, 0.5, 9 * D2R, 11);
    double qt[4];
    int seen = look(2.0, 0.5, 0.3, qt);
    ASSERT_GE(seen, 6);
    // A spot that is no star, and one whose state makes it unusable.
    rec->targets_acq[seen] = rec->targets_acq[0];
    rec->targets_acq[seen].x += 57;
    rec->targets_acq[seen].state = ZQ4M_TS_EDGE;
    rec->nacq = seen + 1;
    double q[4];
    testing::internal::CaptureStdout();
    int r = do_lis(q, "t", rec.get());
    std::string out = testing::internal::GetCapturedStdout();
    // At least four spots must be identified, and ngood must agree with the return.
    EXPECT_GE(r, 4) << out;
    EXPECT_EQ(rec->lis.ngood, r);
    EXPECT_LT(q_angle(q, qt), 1e-5) << out;
    EXPECT_EQ(rec->lis.lis_busy, 0);
    EXPECT_GT(rec->lis.n_cam_triangles, 0);
    // The reported target count is seen, not seen + 1, so the edge spot was excluded before
    // triangles were made.
    EXPECT_NE(out.find("t: n_cam_targets: " + std::to_string(seen) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t: Q: ngood: " + std::to_string(r) + "\n"), std::string::npos) << out;
    // Every identified spot names its star: spot i is sky star i's projection order.
    int named = 0;
    // Reprojects each named star with the true attitude and expects its pixel x within 1e-3 of the
    // spot.
    for (int i = 0; i < seen; ++i)
        if (rec->targets_acq[i].star >= 0) {
            ++named;
            double v[3], w[3], A[9];
            lisq2A(A, qt);
            const lisStar& s = sky_stars[rec->targets_acq[i].star];
            vInit(v, s.ra, s.dec);
            mv(w, A, v);
            double x, y;
            ASSERT_EQ(lisDir2Pix(&LIS_CAMERA, w, &x, &y), 1);
            EXPECT_NEAR(x, rec->targets_acq[i].x + rec->targets_acq[i].dx, 1e-3);
            EXPECT_GT(rec->targets_acq[i].votes, 0);
        }
    EXPECT_EQ(named, r);
    EXPECT_EQ(rec->targets_acq[seen].star, -1) << "the unusable spot is left alone";
}

TEST_F(SyntheticSky, FewerThanThreeSpotsGiveNoAnswer)
{
    make_sky(40, 0.0, 0.0, 5 * D2R, 3);
    double qt[4], q[4];
    look(0.0, 0.0, 0.0, qt);
    // Only two spots remain, too few for a triangle.
    rec->nacq = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(do_lis(q, "t", rec.get()), -1);
    testing::internal::GetCapturedStdout();
    // A failed run leaves the triangle, match and good counters at zero.
    EXPECT_EQ(rec->lis.n_cam_triangles, 0);
    EXPECT_EQ(rec->lis.nxtabs, 0);
    EXPECT_EQ(rec->lis.ngood, 0);
}

TEST_F(SyntheticSky, LearnedPatternIdentifiesItsOwnPointing)
{
    // An empty sky learns what the camera sees at the commanded target, then identifies it.
    make_sky(60, 4.0, -1.2, 4 * D2R, 5);
    double qt[4];
    int seen = look(4.0, -1.2, -0.5, qt);
    ASSERT_GE(seen, 5);
    // Empties the catalogue so that everything identified afterwards comes from learning.
    n_sky_stars = n_sky_triangles = 0;
    // The commanded attitude that learning uses to place the seen spots on the sky.
    rec->target_ra = 4.0;
    rec->target_dec = -1.2;
    rec->target_roll = -0.5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lis_learn("t", rec.get()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n_sky_stars, seen);
    EXPECT_EQ(sky_stars[0].number, 300000);
    EXPECT_EQ(sky_stars[0].bright, 1000 + 8000);
    // Catalogue sizes are checked as 28 bytes per learned star and 10 per triangle. The CRCs must
    // match recomputation over the tables as they now stand.
    EXPECT_EQ(rec->lis.scat_size, seen * 28);
    EXPECT_EQ(rec->lis.scat_crc, lis_scat_crc(sky_stars, n_sky_stars));
    EXPECT_EQ(rec->lis.tcat_crc, lis_tcat_crc(sky_triangles, n_sky_triangles));
    EXPECT_EQ(rec->lis.tcat_size, n_sky_triangles * 10);
    EXPECT_TRUE(std::is_sorted(sky_triangles, sky_triangles + n_sky_triangles,
                               [](const lisTriangle& a, const lisTriangle& b) { return a.s < b.s; }));
    EXPECT_EQ(rec->lis.lis_busy, 0);
    EXPECT_EQ(rec->lis_stage, 0);
    double q[4];
    testing::internal::CaptureStdout();
    // The learned catalogue alone must give the true attitude back.
    EXPECT_GE(do_lis(q, "t", rec.get()), 4);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(q_angle(q, qt), 1e-5);
}

TEST_F(SyntheticSky, LearningPastACapacityChangesNothing)
{
    make_sky(60, 1.0, 0.2, 4 * D2R, 9);
    double qt[4];
    int seen = look(1.0, 0.2, 0.0, qt);
    ASSERT_GE(seen, 3);
    // One star more than fits once the seen spots are added.
    n_sky_stars = LIS_MAX_STARS - seen + 1;
    const int nt = n_sky_triangles;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lis_learn("t", rec.get()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("t: learn: no room"), std::string::npos) << err;
    // A refused learn leaves both counts and the busy and stage flags as they were.
    EXPECT_EQ(n_sky_stars, LIS_MAX_STARS - seen + 1);
    EXPECT_EQ(n_sky_triangles, nt);
    EXPECT_EQ(rec->lis.lis_busy, 0);
    EXPECT_EQ(rec->lis_stage, 0);
    n_sky_stars = 60;
    // One triangle slot short of capacity is not enough for the learned spots, so learning fails
    // again and changes nothing.
    n_sky_triangles = LIS_MAX_TRIANGLES - 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lis_learn("t", rec.get()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(n_sky_stars, 60);
    EXPECT_EQ(n_sky_triangles, LIS_MAX_TRIANGLES - 1);
}
