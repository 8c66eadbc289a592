// The renderer against the camera model and the tracker's photometry, measured directly on
// the rendered frame.
#include "emu/sky.h"

#include "att/model.h"
#include "att/vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double D2R = 3.14159265358979323846 / 180.0;

const emu_catalog* real_catalog()
{
    static emu_catalog* cat = [] {
        auto* c = new emu_catalog;
        char err[256];
        if (emu_catalog_load(c, ZQ4M_EMU_CATALOG, err, sizeof err) < 0)
            ADD_FAILURE() << err;
        return c;
    }();
    return cat;
}

struct work_deleter {
    void operator()(emu_work* w) const { emu_work_destroy(w); }
};
using work_ptr = std::unique_ptr<emu_work, work_deleter>;

emu_view make_view(double ra, double dec, double roll, int frames, int shutter, int gain, emu_noise nz)
{
    emu_view v;
    std::memset(&v, 0, sizeof v);
    emu_pointing_matrix(v.A, ra * D2R, dec * D2R, roll * D2R);
    v.exp = emu_exposure{frames, shutter, gain, 17.232};
    v.noise = nz;
    v.seed = 42;
    return v;
}

constexpr emu_noise QUIET = {0.9, 16.0, 0.0, 0.0};  // quantisation is the only noise

int px(const std::vector<std::uint8_t>& f, int x, int y) { return f[emu_pixel_offset(x, y)]; }

// The light of a star above the background of 16 over the pixels within hx, hy of its rounded
// position: the sum, first moments (pixel coordinates), second moments about (x0, y0) and
// the brightest pixel.
struct light {
    double sum = 0, sx = 0, sy = 0, sxx = 0, syy = 0;
    int peak = 0;
};
light light_around(const std::vector<std::uint8_t>& f, double x0, double y0, int hx, int hy)
{
    light l;
    int cx = static_cast<int>(std::lround(x0)), cy = static_cast<int>(std::lround(y0));
    for (int y = cy - hy; y <= cy + hy; y++)
        for (int x = cx - hx; x <= cx + hx; x++) {
            int val = px(f, x, y);
            l.peak = std::max(l.peak, val);
            double d = val - 16.0;
            l.sum += d;
            l.sx += d * x;
            l.sy += d * y;
            l.sxx += d * (x - x0) * (x - x0);
            l.syy += d * (y - y0) * (y - y0);
        }
    return l;
}

// Stars of the truth list with no other rendered star within radius pixels, away from the edges.
std::vector<int> isolated(const emu_truth& t, double radius = 12)
{
    std::vector<int> out;
    for (int i = 0; i < t.n; i++) {
        const emu_truth_star& s = t.star[i];
        if (s.x < 12 || s.x > EMU_NX - 13 || s.y < 12 || s.y > EMU_NY - 13)
            continue;
        bool alone = true;
        for (int j = 0; j < t.n && alone; j++)
            if (j != i && std::hypot(t.star[j].x - s.x, t.star[j].y - s.y) < radius)
                alone = false;
        if (alone)
            out.push_back(i);
    }
    return out;
}

}  // namespace

TEST(EmuCatalog, RealListLoads)
{
    const emu_catalog* c = real_catalog();
    ASSERT_EQ(c->n, 41411);
    // Sirius, the brightest, where the list says.
    bool found = false;
    for (int i = 0; i < c->n; i++) {
        if (c->star[i].hip == 32349) {
            found = true;
            EXPECT_NEAR(c->star[i].ra, 101.2872 * D2R, 1e-12);
            EXPECT_NEAR(c->star[i].dec, -16.7161 * D2R, 1e-12);
            EXPECT_FLOAT_EQ(c->star[i].mag, -1.44f);
        }
    }
    EXPECT_TRUE(found);
}

TEST(EmuCatalog, MalformedListsNameTheLine)
{
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"# c\n1 10 20 5\n2 10 20\n", "t.txt:3: expected 4 fields"},
        {"1 10 20 5\n2 360 20 5\n", "t.txt:2: bad right ascension \"360\""},
        {"1 10 95 5\n", "t.txt:1: bad declination"},
        {"1 10 20 five\n", "t.txt:1: bad magnitude \"five\""},
        {"1 10 20 nan\n", "t.txt:1: bad magnitude"},
        {"1x 10 20 5\n", "t.txt:1: bad star number \"1x\""},
        {"5 10 20 5\n\n5 11 20 5\n", "t.txt:3: star 5 out of order"},
        {"# only comments\n\n", "t.txt:2: no stars"},
        {"1 10 20 5 7\n", "t.txt:1: expected 4 fields"},
        {"1 10 20 5\n2 1\x7f" "0 20 5\n", "t.txt:2: byte 0x7F at column 4 is not text"},
    };
    auto cat = std::make_unique<emu_catalog>();
    for (const auto& c : cases) {
        char err[256] = "";
        EXPECT_EQ(emu_catalog_parse(cat.get(), c.text, std::strlen(c.text), "t.txt", err, sizeof err), -1) << c.text;
        EXPECT_NE(std::string(err).find(c.want), std::string::npos) << "got: " << err;
        EXPECT_EQ(cat->n, 0);
    }
    char err[256] = "";
    EXPECT_EQ(emu_catalog_load(cat.get(), "/nonexistent/stars.txt", err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("/nonexistent/stars.txt: can't open"), std::string::npos) << err;
    // No size limit would let a device fill the memory: the reader stops past its limit.
    EXPECT_EQ(emu_catalog_load(cat.get(), "/dev/zero", err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("/dev/zero: larger than 32 MiB"), std::string::npos) << err;
    EXPECT_EQ(emu_catalog_load(cat.get(), "/", err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("/: can't read: Is a directory"), std::string::npos) << err;
    static const char nul[] = "1 10 20 5\n2 10 20 5\0 9\n";
    EXPECT_EQ(emu_catalog_parse(cat.get(), nul, sizeof nul - 1, "t.txt", err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("t.txt:2: byte 0x00 at column 10 is not text"), std::string::npos) << err;
    const char* good = "1 10 20 5\r\n3 0 -90 -1.5 # comment after\n";
    EXPECT_EQ(emu_catalog_parse(cat.get(), good, std::strlen(good), "t.txt", err, sizeof err), 2) << err;
}

TEST(EmuPhotometry, TrackerTables)
{
    struct {
        int gain;
        double factor;
    } gains[] = {{0, 8.117}, {90, 8.232}, {100, 8.956}, {120, 15.166}, {160, 51.540},
                 {200, 146.208}, {250, 174.776}, {255, 174.776}, {300, 174.776}};
    for (const auto& g : gains)
        EXPECT_DOUBLE_EQ(emu_gain_factor(g.gain), g.factor) << g.gain;
    emu_exposure e{30, 0, 0, 17.232};
    EXPECT_DOUBLE_EQ(emu_exposure_time(&e), 1.0);
    e.frames = 3;
    EXPECT_DOUBLE_EQ(emu_exposure_time(&e), 0.1);
    e.shutter = 7;
    EXPECT_DOUBLE_EQ(emu_exposure_time(&e), 1e-4);
    // flux_ref - 2.5 log10(G flux / t) inverted: 30 frames, gain 0, flux 1000 is
    // flux_ref - 2.5 log10(8117).
    emu_exposure e30{30, 0, 0, 17.232};
    EXPECT_NEAR(emu_star_flux(&e30, 17.232 - 2.5 * std::log10(8117.0)), 1000.0, 1e-9);
}

TEST(EmuCamera, PointingAndModel)
{
    // The pointing direction lands on the optical centre, for any roll.
    for (double roll : {0.0, 37.0, -120.0}) {
        double A[9], v[3], vc[3], x, y;
        double ra = 83.8 * D2R, dec = -5.4 * D2R;
        emu_pointing_matrix(A, ra, dec, roll * D2R);
        v[0] = std::cos(dec) * std::cos(ra);
        v[1] = std::cos(dec) * std::sin(ra);
        v[2] = std::sin(dec);
        for (int i = 0; i < 3; i++)
            vc[i] = A[3 * i] * v[0] + A[3 * i + 1] * v[1] + A[3 * i + 2] * v[2];
        EXPECT_NEAR(vc[2], 1.0, 1e-15);
        ASSERT_EQ(emu_project(&EMU_CAMERA, vc, &x, &y), 1);
        EXPECT_NEAR(x, 370.0, 1e-9);
        EXPECT_NEAR(y, 230.0, 1e-9);
        double ra2, dec2, roll2;
        emu_matrix_pointing(A, &ra2, &dec2, &roll2);
        EXPECT_NEAR(ra2, ra, 1e-12);
        EXPECT_NEAR(dec2, dec, 1e-12);
        EXPECT_NEAR(roll2, roll * D2R, 1e-12);
    }
    // Off-axis: a pinhole, x = 370 + fl tan(theta) / 8.4 um along the camera x axis.
    double off = std::atan(0.84 / 50.0);
    double vc[3] = {std::sin(off), 0, std::cos(off)}, x, y;
    ASSERT_EQ(emu_project(&EMU_CAMERA, vc, &x, &y), 1);
    EXPECT_NEAR(x, 470.0, 1e-9);
    EXPECT_NEAR(y, 230.0, 1e-9);
    // Strictly inside the array: column 0 and column 739 are outside.
    double in = std::atan(369.8 * 0.0084 / 50.0), out = std::atan(370.2 * 0.0084 / 50.0);
    double vin[3] = {-std::sin(in), 0, std::cos(in)}, vout[3] = {-std::sin(out), 0, std::cos(out)};
    EXPECT_EQ(emu_project(&EMU_CAMERA, vin, &x, &y), 1);
    EXPECT_NEAR(x, 0.2, 1e-9);
    EXPECT_EQ(emu_project(&EMU_CAMERA, vout, &x, &y), 0);
    // The quaternion is the matrix's (scalar last, scalar >= 0).
    double A[9], q[4];
    emu_pointing_matrix(A, 200 * D2R, 60 * D2R, 10 * D2R);
    emu_matrix_quaternion(q, A);
    EXPECT_GE(q[3], 0.0);
    double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    EXPECT_NEAR(n, 1.0, 1e-12);
    double B[9] = {q[3] * q[3] - q[0] * q[0] - q[1] * q[1] - q[2] * q[2] + 2 * q[0] * q[0],
                   2 * q[0] * q[1] + 2 * q[3] * q[2], 2 * q[0] * q[2] - 2 * q[3] * q[1],
                   2 * q[1] * q[0] - 2 * q[3] * q[2],
                   q[3] * q[3] - q[0] * q[0] - q[1] * q[1] - q[2] * q[2] + 2 * q[1] * q[1],
                   2 * q[1] * q[2] + 2 * q[3] * q[0], 2 * q[2] * q[0] + 2 * q[3] * q[1],
                   2 * q[2] * q[1] - 2 * q[3] * q[0],
                   q[3] * q[3] - q[0] * q[0] - q[1] * q[1] - q[2] * q[2] + 2 * q[2] * q[2]};
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(B[i], A[i], 1e-12) << i;
}

// Every isolated star's intensity-weighted centre, measured on the bank bytes, lies on the
// true position; and the true position is the gnomonic projection of the catalogue direction.
TEST(EmuRender, StarsLandWhereTheCameraModelPutsThem)
{
    struct {
        double ra, dec, roll;
    } pointings[] = {{84.0, -1.0, 0.0}, {56.75, 24.1, 30.0}, {280.0, 38.0, -75.0}, {10.0, 89.0, 120.0}};
    const emu_catalog* cat = real_catalog();
    work_ptr w(emu_work_create());
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    int measured = 0;
    for (const auto& p : pointings) {
        emu_view v = make_view(p.ra, p.dec, p.roll, 30, 0, 0, QUIET);
        int n = emu_render(w.get(), cat, &v, frame.data(), truth.get());
        ASSERT_GT(n, 5);
        ASSERT_EQ(n, truth->n);
        for (int i : isolated(*truth)) {
            const emu_truth_star& s = truth->star[i];
            // Independent projection: camera-frame direction, pinhole on the 8.4 x 9.8 um grid.
            const emu_star* cs = nullptr;
            for (int k = 0; k < cat->n && !cs; k++)
                if (cat->star[k].hip == s.hip)
                    cs = &cat->star[k];
            ASSERT_NE(cs, nullptr);
            double vc[3];
            for (int r = 0; r < 3; r++)
                vc[r] = v.A[3 * r] * cs->v[0] + v.A[3 * r + 1] * cs->v[1] + v.A[3 * r + 2] * cs->v[2];
            EXPECT_NEAR(s.x, 370.0 + 50.0 * vc[0] / vc[2] / 0.0084, 1e-6);
            EXPECT_NEAR(s.y, 230.0 + 50.0 * vc[1] / vc[2] / 0.0098, 1e-6);
            // And the tracker's own projection of the star, from its camera-frame angles.
            lisStar ls{};
            ls.number = s.hip;
            ls.ra = r2r(vAlpha(vc));
            ls.dec = vDelta(vc);
            lisTarget spot{};
            ASSERT_EQ(lisApplyModel(&spot, &ls, 1, 50.0, 8.4, 9.8, 740, 460), 1);
            EXPECT_EQ(spot.id, s.hip);
            EXPECT_NEAR(spot.x, s.x, 1e-4);
            EXPECT_NEAR(spot.y, s.y, 1e-4);
            // Centre of light over 11 x 11 pixels, background known.
            light l = light_around(frame, s.x, s.y, 5, 5);
            if (l.peak >= 255 || l.sum < 150)
                continue;  // saturated, or too faint for the quantisation
            EXPECT_NEAR(l.sx / l.sum, s.x, 0.03) << "HIP " << s.hip << " mag " << s.mag;
            EXPECT_NEAR(l.sy / l.sum, s.y, 0.03) << "HIP " << s.hip << " mag " << s.mag;
            measured++;
        }
    }
    EXPECT_GE(measured, 40);
}

// The tracker's photometry on the rendered frame: excess over the 7 x 7 box above the mean of
// its border, magnitude = flux_ref - 2.5 log10(G * E / t).
TEST(EmuRender, MagnitudesReadBack)
{
    struct {
        int frames, shutter, gain;
        double G;
        emu_noise noise;
        double tol;
    } cases[] = {
        // frames, shutter, gain, the tracker's gain factor, noise, tolerance (magnitudes)
        {3, 0, 0, 8.117, QUIET, 0.06},
        {30, 0, 0, 8.117, QUIET, 0.06},
        {30, 0, 100, 8.956, QUIET, 0.06},
        {10, 0, 160, 51.540, QUIET, 0.08},
        {10, 0, 120, 15.166, QUIET, 0.08},
        {3, 0, 0, 8.117, EMU_NOISE_DEFAULT, 0.2},
        {30, 0, 0, 8.117, EMU_NOISE_DEFAULT, 0.2},
    };
    const emu_catalog* cat = real_catalog();
    work_ptr w(emu_work_create());
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    for (const auto& c : cases) {
        int checked = 0;
        for (double ra : {84.0, 56.75, 266.0, 201.0, 120.0}) {
            emu_view v = make_view(ra, ra == 84.0 ? -1.0 : -20.0, 0.0, c.frames, c.shutter, c.gain, c.noise);
            emu_render(w.get(), cat, &v, frame.data(), truth.get());
            double t = c.shutter == 0 ? c.frames / 30.0 : 1.0 / 125.0;
            for (int i : isolated(*truth)) {
                const emu_truth_star& s = truth->star[i];
                int cx = static_cast<int>(std::lround(s.x)), cy = static_cast<int>(std::lround(s.y));
                double all = 0, border = 0;
                int peak = 0;
                for (int y = -3; y <= 3; y++)
                    for (int x = -3; x <= 3; x++) {
                        int val = px(frame, cx + x, cy + y);
                        all += val;
                        peak = std::max(peak, val);
                        if (std::abs(x) == 3 || std::abs(y) == 3)
                            border += val;
                    }
                double E = all - 49.0 * border / 24.0;
                // Noise spreads the reading: the noisy cases look at brighter stars.
                if (peak >= 255 || E < (c.noise.read_noise > 0 ? 800 : 300))
                    continue;
                double m = 17.232 - 2.5 * std::log10(c.G * E / t);
                EXPECT_NEAR(m, s.mag, c.tol) << "HIP " << s.hip << " frames " << c.frames << " gain " << c.gain;
                checked++;
            }
        }
        EXPECT_GE(checked, 3) << "frames " << c.frames << " shutter " << c.shutter << " gain " << c.gain;
    }
}

TEST(EmuRender, SameSeedSameFrame)
{
    const emu_catalog* cat = real_catalog();
    work_ptr w1(emu_work_create()), w2(emu_work_create());
    auto t1 = std::make_unique<emu_truth>(), t2 = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> a(EMU_FRAME_BYTES), b(EMU_FRAME_BYTES), c(EMU_FRAME_BYTES);
    emu_view v = make_view(84.0, -1.0, 15.0, 3, 0, 0, EMU_NOISE_DEFAULT);
    v.rate[0] = 0.2 * D2R;
    v.nhot = 1;
    v.hot[0] = emu_hot{100, 100, 80};
    emu_render(w1.get(), cat, &v, a.data(), t1.get());
    // A different frame in between, on the same working storage, leaves nothing behind.
    emu_view other = make_view(10.0, 10.0, 0.0, 30, 0, 0, QUIET);
    emu_render(w1.get(), cat, &other, c.data(), t2.get());
    emu_render(w1.get(), cat, &v, c.data(), t2.get());
    emu_render(w2.get(), cat, &v, b.data(), t2.get());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(t1->n, t2->n);
    v.seed = 43;
    emu_render(w2.get(), cat, &v, b.data(), t2.get());
    EXPECT_NE(a, b);
    // Outside the active area the bank holds 0.
    for (int line = 0; line < EMU_FRAME_LINES; line++)
        for (int col = 0; col < EMU_LINE_BYTES; col++) {
            int r = line < EMU_FIELD_LINES ? 2 * line : 2 * (line - EMU_FIELD_LINES) + 1;
            int x = col - EMU_X0, y = r - EMU_Y0;
            bool active_here = y >= 0 && y < EMU_NY && x >= 0 && x < EMU_NX;
            // An active row runs on into the first 40 bytes of the next stored line.
            bool active_prev = col < 40 && y - 2 >= 0 && y - 2 < EMU_NY;
            if (!active_here && !active_prev) {
                ASSERT_EQ(a[line * EMU_LINE_BYTES + col], 0) << line << " " << col;
            }
        }
}

TEST(EmuRender, NoiseAndHotPixels)
{
    // An empty sky (a catalogue of one star far away): background level and spread as set.
    auto cat = std::make_unique<emu_catalog>();
    const char* one = "1 0 -89 5\n";
    char err[128];
    ASSERT_EQ(emu_catalog_parse(cat.get(), one, std::strlen(one), "one", err, sizeof err), 1);
    work_ptr w(emu_work_create());
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    emu_noise nz = {0.9, 40.0, 3.0, 2.0};  // sigma^2 = 40 / 2 + 9 = 29
    emu_view v = make_view(0, 60, 0, 3, 0, 0, nz);
    v.nhot = 2;
    v.hot[0] = emu_hot{5, 7, 50};
    v.hot[1] = emu_hot{700, 400, 255};
    EXPECT_EQ(emu_render(w.get(), cat.get(), &v, frame.data(), truth.get()), 0);
    double s = 0, ss = 0;
    int n = 0;
    for (int y = 20; y < EMU_NY; y++)
        for (int x = 0; x < EMU_NX; x++) {
            double p = px(frame, x, y);
            if (x == 700 && y == 400)
                continue;
            s += p;
            ss += p * p;
            n++;
        }
    double mean = s / n, var = ss / n - mean * mean;
    EXPECT_NEAR(mean, 40.0, 0.1);
    EXPECT_NEAR(var, 29.0 + 1.0 / 12, 1.0);
    EXPECT_GE(px(frame, 5, 7), 60);
    EXPECT_EQ(px(frame, 700, 400), 255);
    // Rows do not repeat one another (the background pool is sampled at random places).
    int same = 0;
    for (int y = 1; y < EMU_NY; y++)
        same += std::memcmp(&frame[emu_pixel_offset(0, y)], &frame[emu_pixel_offset(0, y - 1)], EMU_NX) == 0;
    EXPECT_EQ(same, 0);
}

// A body rate smears the stars along their motion; the centre of the trail stays at the
// true (mid-exposure) position.
TEST(EmuRender, RateSmearsAboutTheTruePosition)
{
    const emu_catalog* cat = real_catalog();
    work_ptr w(emu_work_create());
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    emu_view v = make_view(84.0, -1.0, 0.0, 30, 0, 0, QUIET);
    // About the camera y axis: stars run along x; 0.05 deg/s over 1 s is about 5.2 pixels.
    v.rate[1] = 0.05 * D2R;
    emu_render(w.get(), cat, &v, frame.data(), truth.get());
    int measured = 0;
    for (int i : isolated(*truth, 24)) {
        const emu_truth_star& s = truth->star[i];
        light l = light_around(frame, s.x, s.y, 9, 6);
        if (l.peak >= 255 || l.sum < 300)
            continue;
        EXPECT_NEAR(l.sx / l.sum, s.x, 0.05);
        EXPECT_NEAR(l.sy / l.sum, s.y, 0.05);
        EXPECT_GT(l.sxx / l.sum, 2.0 * l.syy / l.sum) << "trail along x";
        measured++;
    }
    EXPECT_GE(measured, 3);
}
