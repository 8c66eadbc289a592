// Centroiding and photometry: the edge, threshold and plateau limits, the peak search, the
// centroid arithmetic, blob mode and the magnitude conversions.
#include "cen/cen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const zq4m_geometry G = ZQ4M_GEOMETRY;

// A de-interlaced image buffer of the size of a bank copy.
struct Img {
    std::vector<std::uint8_t> b = std::vector<std::uint8_t>(ZQ4M_IMAGE_SIZE, 0);
    explicit Img(int bg = 20) { fill(bg); }
    void fill(int v)
    {
        for (int y = -G.y0; y < G.frame_lines - G.y0; ++y)
            for (int x = -G.x0; x < G.line_bytes - G.x0; ++x)
                set(x, y, v);
    }
    std::uint8_t& at(int x, int y) { return b[static_cast<std::size_t>((G.y0 + y) * G.line_bytes + G.x0 + x)]; }
    void set(int x, int y, int v) { at(x, y) = static_cast<std::uint8_t>(v); }
    void add(int x, int y, int v) { set(x, y, at(x, y) + v); }
    // A star of total excess e over a flat background: centre +c, 8 neighbours +k each, the
    // rest spread over the 16 pixels of the second ring (1 count each first, in scan order).
    void star(int x, int y, int c, int k, int ring)
    {
        add(x, y, c);
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                if (i || j)
                    add(x + j, y + i, k);
        while (ring > 0) {
            for (int i = -2; i <= 2 && ring > 0; ++i)
                for (int j = -2; j <= 2 && ring > 0; ++j)
                    if (std::abs(i) == 2 || std::abs(j) == 2) {
                        add(x + j, y + i, 1);
                        --ring;
                    }
        }
    }
    const std::uint8_t* data() const { return b.data(); }
};

zq4m_target target_at(int x, int y, int state = 0)
{
    zq4m_target t;
    std::memset(&t, 0, sizeof t);
    t.x = x;
    t.y = y;
    t.state = state;
    return t;
}

std::unique_ptr<zq4813_rec> record()
{
    auto r = std::make_unique<zq4813_rec>();
    zq4m_init(r.get());
    return r;
}

}  // namespace

// ---- peak mode -----------------------------------------------------------------------------------

TEST(Track6, EdgeLimits)
{
    struct {
        int x, y, state;
    } cases[] = {
        {9, 200, ZQ4M_TS_MEASURED}, {8, 200, ZQ4M_TS_EDGE},   {731, 200, ZQ4M_TS_MEASURED},
        {732, 200, ZQ4M_TS_EDGE},   {300, 9, ZQ4M_TS_MEASURED}, {300, 8, ZQ4M_TS_EDGE},
        {300, 451, ZQ4M_TS_MEASURED}, {300, 452, ZQ4M_TS_EDGE},
    };
    for (const auto& c : cases) {
        Img im;
        im.star(c.x, c.y, 100, 20, 0);
        zq4m_target t = target_at(c.x, c.y);
        t.dx = 0.7;  // an old measurement is cleared whatever the outcome
        EXPECT_EQ(zq4m_track6(&t, im.data(), G, 100), c.state) << c.x << "," << c.y;
        EXPECT_EQ(t.state, c.state);
        EXPECT_EQ(t.x, c.x);
        EXPECT_EQ(t.y, c.y);
        if (c.state == ZQ4M_TS_EDGE) {
            EXPECT_EQ(+t.dx, 0.0);
            EXPECT_EQ(t.peak, 0) << "an edge target is not read";
        }
    }
}

TEST(Track6, ExcessLimits)
{
    // Flat background 20: b = 20, sigma = 0, so only the excess decides.
    struct {
        int c, k, ring, min_excess, state;
    } cases[] = {
        {220, 150, 80, 100, ZQ4M_TS_MEASURED},  // exactly 1500
        {220, 150, 81, 100, ZQ4M_TS_BRIGHT},    // 1501
        {60, 5, 0, 100, ZQ4M_TS_MEASURED},      // exactly 100
        {59, 5, 0, 100, ZQ4M_TS_FAINT},         // 99 in tracking
        {59, 5, 0, 50, ZQ4M_TS_MEASURED},       // 99 at acquisition
        {42, 1, 0, 50, ZQ4M_TS_MEASURED},       // exactly 50 at acquisition
        {41, 1, 0, 50, ZQ4M_TS_FAINT},          // 49
    };
    for (const auto& c : cases) {
        Img im;
        im.star(300, 200, c.c, c.k, c.ring);
        zq4m_target t = target_at(300, 200);
        EXPECT_EQ(zq4m_track6(&t, im.data(), G, c.min_excess), c.state)
            << c.c << " " << c.k << " " << c.ring << " " << c.min_excess;
        if (c.state == ZQ4M_TS_MEASURED)
            EXPECT_EQ(t.flux, c.c + 8 * c.k + c.ring);
        else
            EXPECT_EQ(t.flux, 0);
    }
}

TEST(Track6, MeasuredRecord)
{
    Img im;
    im.star(300, 200, 220, 150, 80);
    zq4m_target t = target_at(298, 203);  // the search finds the peak 2 left, 3 up
    ASSERT_EQ(zq4m_track6(&t, im.data(), G, 100), ZQ4M_TS_MEASURED);
    EXPECT_EQ(t.x, 300);
    EXPECT_EQ(t.y, 200);
    EXPECT_EQ(t.peak, 240);
    EXPECT_EQ(t.amplitude, 220);
    EXPECT_EQ(t.background, 20);
    EXPECT_EQ(t.flux, 1500);
    EXPECT_DOUBLE_EQ(+t.fwhm, std::sqrt(1500 * 0.15915494309189535 / 220) * 2.35482);
    // The working box around the peak is stored.
    EXPECT_EQ(t.box[24], 240);
    EXPECT_EQ(t.box[0], 20);
    EXPECT_EQ(t.box[3 * 7 + 4], 170);
    // Symmetric image: no offset.
    EXPECT_DOUBLE_EQ(+t.dx, 0.0);
    EXPECT_DOUBLE_EQ(+t.dy, 0.0);
}

TEST(Track6, CentroidCross)
{
    // Centre +100, right neighbour +50: the x sum runs over 5 columns of the 3 middle rows,
    // the y sum over 5 rows of the 3 middle columns; the background is 20 exactly.
    Img im;
    im.add(300, 200, 100);
    im.add(301, 200, 50);
    im.add(300, 199, 10);  // one pixel above (makes test c pass and shifts y)
    im.add(302, 202, 30);  // outside both crosses' rows/columns: ignored by the centroid
    zq4m_target t = target_at(300, 200);
    ASSERT_EQ(zq4m_track6(&t, im.data(), G, 50), ZQ4M_TS_MEASURED);
    EXPECT_DOUBLE_EQ(+t.dx, 50.0 / 160.0);
    EXPECT_DOUBLE_EQ(+t.dy, -10.0 / 160.0);
    EXPECT_EQ(t.flux, 190);
}

TEST(Track6, RejectionStates)
{
    // A noisy border: alternating 18/22 gives b = 20, sigma ~2, T3 = 26, T4 = 28.
    auto noisy = [](Img& im, int x, int y) {
        for (int i = -3; i <= 3; ++i)
            for (int j = -3; j <= 3; ++j)
                if (std::abs(i) == 3 || std::abs(j) == 3)
                    im.set(x + j, y + i, ((i + j) & 1) ? 18 : 22);
    };
    {
        SCOPED_TRACE("plateau");
        Img im;
        im.star(300, 200, 100, 30, 0);
        im.set(301, 200, 120);
        im.set(300, 200, 120);
        zq4m_target t = target_at(300, 200);
        EXPECT_EQ(zq4m_track6(&t, im.data(), G, 50), ZQ4M_TS_NOT_MAX);
        EXPECT_EQ(t.x, 300);
        EXPECT_EQ(t.peak, 120) << "box and peak come from the input position";
        EXPECT_EQ(t.flux, 0);
    }
    {
        SCOPED_TRACE("single hot pixel: nothing in the rows above and below");
        Img im;
        noisy(im, 300, 200);
        im.set(300, 200, 200);
        im.set(299, 200, 120);
        im.set(301, 200, 120);
        zq4m_target t = target_at(300, 200);
        EXPECT_EQ(zq4m_track6(&t, im.data(), G, 50), ZQ4M_TS_NO_NEIGHBOUR);
        im.set(299, 201, 26);  // one pixel below at T3 exactly
        t = target_at(300, 200);
        EXPECT_EQ(zq4m_track6(&t, im.data(), G, 50), ZQ4M_TS_MEASURED);
    }
    {
        SCOPED_TRACE("below the local threshold");
        Img im;
        noisy(im, 300, 200);
        im.set(300, 200, 27);  // T4 = 28
        im.set(300, 201, 26);
        zq4m_target t = target_at(300, 200);
        EXPECT_EQ(zq4m_track6(&t, im.data(), G, 0), ZQ4M_TS_BELOW_THRESHOLD);
        im.set(300, 200, 28);
        t = target_at(300, 200);
        EXPECT_EQ(zq4m_track6(&t, im.data(), G, 0), ZQ4M_TS_MEASURED);
    }
}

TEST(Track6, SearchReachesFivePixels)
{
    for (int off : {5, 6}) {
        Img im;
        im.star(300, 200, 100, 20, 0);
        im.star(300 + off, 200 - 1, 150, 20, 0);
        zq4m_target t = target_at(300, 200);
        ASSERT_EQ(zq4m_track6(&t, im.data(), G, 50), ZQ4M_TS_MEASURED) << off;
        EXPECT_EQ(t.x, off == 5 ? 305 : 300) << off;
    }
}

TEST(Track6, PairedAndCrowdedAreSticky)
{
    for (int st : {ZQ4M_TS_PAIRED, ZQ4M_TS_CROWDED}) {
        Img im;
        im.star(302, 200, 100, 20, 0);
        zq4m_target t = target_at(300, 200, st);
        for (int frame = 0; frame < 3; ++frame) {
            EXPECT_EQ(zq4m_track6(&t, im.data(), G, 100), st);
            EXPECT_EQ(t.state, st);
            EXPECT_EQ(t.x, 300);
            EXPECT_EQ(t.y, 200);
            EXPECT_EQ(t.peak, 120);
            EXPECT_EQ(t.box[3 * 7 + 5], 120);
            EXPECT_EQ(t.flux, 0);
        }
    }
}

// ---- blob mode -------------------------------------------------------------------------------------

TEST(TrackBlob, EdgeUsesHalfSize)
{
    // Size 10: cells of 2 x 2, a 14 x 14 box, but the edge test uses h = 5.
    struct {
        int x, y, state;
    } cases[] = {{5, 200, ZQ4M_TS_FAINT}, {4, 200, ZQ4M_TS_EDGE},   {735, 200, ZQ4M_TS_FAINT},
                 {736, 200, ZQ4M_TS_EDGE}, {300, 455, ZQ4M_TS_FAINT}, {300, 456, ZQ4M_TS_EDGE}};
    Img im;
    for (const auto& c : cases) {
        zq4m_target t = target_at(c.x, c.y);
        EXPECT_EQ(zq4m_track_blob(&t, im.data(), G, 10, 1), c.state) << c.x << "," << c.y;
    }
}

TEST(TrackBlob, FluxCentroidAndCells)
{
    Img im;
    // A 3 x 3 spot of +40 at (300, 200) and +40 more on its right column.
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j)
            im.add(300 + j, 200 + i, j == 1 ? 80 : 40);
    zq4m_target t = target_at(301, 199);
    t.dx = -0.8;  // recentre on x + dx, y + dy = (300.2, 199.3) -> (300, 199)
    t.dy = 0.3;
    ASSERT_EQ(zq4m_track_blob(&t, im.data(), G, 7, 480), ZQ4M_TS_MEASURED);
    EXPECT_EQ(t.x, 300);
    EXPECT_EQ(t.y, 199);
    EXPECT_EQ(t.flux, 480);
    EXPECT_DOUBLE_EQ(+t.dx, 120.0 / 480.0);
    EXPECT_DOUBLE_EQ(+t.dy, 1.0);
    EXPECT_EQ(t.peak, 0);
    EXPECT_EQ(t.background, 20);
    EXPECT_EQ(t.amplitude, 0);
    // Cells of the box around the input (301, 199): 1 x 1 cells for size 7.
    EXPECT_EQ(t.box[3 * 7 + 3], 100);

    // The flux limit: equal passes, one more fails and keeps the input position.
    zq4m_target u = target_at(301, 199);
    u.dx = -0.8;
    u.dy = 0.3;
    EXPECT_EQ(zq4m_track_blob(&u, im.data(), G, 7, 481), ZQ4M_TS_FAINT);
    EXPECT_EQ(u.x, 301);
    EXPECT_EQ(u.y, 199);
    EXPECT_DOUBLE_EQ(+u.dx, -0.8);
    EXPECT_DOUBLE_EQ(+u.dy, 0.3);
    EXPECT_EQ(u.flux, 480);
}

TEST(TrackBlob, CellMeansOfLargerSizes)
{
    Img im;
    im.set(300, 200, 120);  // one bright pixel in a 2 x 2 cell: mean 45
    zq4m_target t = target_at(300, 200);
    // size 14: c = 2, n = 14, box from (293, 193); pixel (300, 200) is in cell (3, 3).
    ASSERT_EQ(zq4m_track_blob(&t, im.data(), G, 14, 1), ZQ4M_TS_MEASURED);
    EXPECT_EQ(t.box[3 * 7 + 3], (120 + 3 * 20) / 4);
    EXPECT_EQ(t.box[0], 20);
    EXPECT_EQ(t.flux, 100);
}

TEST(TrackBlob, StickyStatesAndAbsurdSizes)
{
    Img im;
    im.star(300, 200, 100, 20, 0);
    zq4m_target t = target_at(300, 200, ZQ4M_TS_CROWDED);
    EXPECT_EQ(zq4m_track_blob(&t, im.data(), G, 7, 1), ZQ4M_TS_CROWDED);
    EXPECT_EQ(t.peak, 120);
    // Sizes no setting should hold stay inside the buffer.
    for (int size : {0, -7, 700, 100000}) {
        zq4m_target u = target_at(370, 230);
        int st = zq4m_track_blob(&u, im.data(), G, size, 1);
        EXPECT_TRUE(st == ZQ4M_TS_EDGE || st == ZQ4M_TS_MEASURED || st == ZQ4M_TS_FAINT) << size;
    }
}

// ---- photometry ---------------------------------------------------------------------------------------

TEST(Photometry, Tables)
{
    const int shutter[8] = {0, 125, 250, 500, 1000, 2000, 4000, 10000};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(zq4m_shuttertab[static_cast<std::size_t>(i)], shutter[i]);
    struct {
        int g;
        double f;
    } gains[] = {{0, 8.117},   {90, 8.232},    {100, 8.956},   {110, 9.679},   {120, 15.166}, {130, 20.653},
                 {150, 33.299}, {160, 51.540}, {180, 88.021}, {200, 146.208}, {210, 175.301}, {250, 174.776},
                 {255, 174.776}};
    for (const auto& c : gains)
        EXPECT_DOUBLE_EQ(zq4m_gaintab[static_cast<std::size_t>(c.g)], c.f) << c.g;
    for (int g = 0; g < 256; ++g) {
        double v = zq4m_gaintab[static_cast<std::size_t>(g)] * 1000.0;
        EXPECT_NEAR(v, std::round(v), 1e-6) << "three decimals at " << g;
    }
    EXPECT_DOUBLE_EQ(zq4m_gain_factor(-3), 8.117);
    EXPECT_DOUBLE_EQ(zq4m_gain_factor(999), 174.776);
}

TEST(Photometry, FluxToMagnitude)
{
    auto r = record();
    r->nframes = 30;
    EXPECT_DOUBLE_EQ(zq4m_flux2mag(r.get(), 1000), 17.232 - 2.5 * std::log10(8117.0));
    r->shutter = 3;  // 1/500 s
    r->gain = 200;
    EXPECT_NEAR(zq4m_flux2mag(r.get(), 10), 17.232 - 2.5 * std::log10(146.208 * 10 * 500), 1e-12);
    // The inverse used by the emulator.
    double m = zq4m_flux2mag(r.get(), 777);
    EXPECT_NEAR(zq4m_flux_of(r->flux_ref, r->gain, r->nframes, r->shutter, m), 777.0, 1e-9);
    // No flux at all stays finite.
    EXPECT_TRUE(std::isfinite(zq4m_flux2mag(r.get(), 0)));
}

TEST(Photometry, MagnitudeToCounts)
{
    auto r = record();
    r->magnitude_m0 = 2.0;
    r->magnitude_window = 8.0;
    struct {
        double m;
        int counts;
    } cases[] = {{-5.0, 8191}, {2.0, 8191}, {6.0, 4096}, {10.0, 0}, {14.0, 0}, {3.0, 7168}, {9.999, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(zq4m_mag2counts(r.get(), c.m), c.counts) << c.m;
    EXPECT_EQ(zq4m_mag2counts(r.get(), std::nan("")), 0);
    r->magnitude_window = 0.0;
    EXPECT_EQ(zq4m_mag2counts(r.get(), 2.0), 0);
    EXPECT_EQ(zq4m_mag2counts(r.get(), 1.0), 8191);
    EXPECT_EQ(zq4m_mag2counts(r.get(), 3.0), 0);
}

// A bank that could not be attached gives no box: the target box says so and leaves the copy
// as it was, so no centroider reads its older bytes as this frame's.
TEST(TargetBox, NoBankNoBox)
{
    Img img(33);
    const std::vector<std::uint8_t> before = img.b;
    const zq4m_frozen_bank none{nullptr, ZQ4M_RAMA_PAGE, "rama", img.b.data()};
    for (bool peak_mode : {true, false}) {
        EXPECT_EQ(zq4m_target_box(none, G, 300, 200, peak_mode, 7), -1) << (peak_mode ? "peak" : "blob");
        EXPECT_TRUE(img.b == before);
    }
}
