// The tracking cycle on the board's banks: the selection window, the three attitude paths,
// prediction, the states that are never tracked, the target offset, mirror mode, the work
// cycle's magnitude, DAC 4 and lock, rendered frames of the real sky against truth, and the
// program's usage line.
#include "trk/trk.h"

#include "acq/acq.h"
#include "acq/test_frame.h"
#include "att/model.h"
#include "att/rep.h"
#include "att/vec.h"
#include "emu/sky.h"
#include "hw/hw_fixture.h"
#include "cen/cen.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <vector>

namespace {

// Board geometry shared by do_track and boxed, so boxed reads the pixels the tracker writes.
const zq4m_geometry G = ZQ4M_GEOMETRY;
// Camera model that rotate_pixel uses to map pixels to directions and back.
constexpr lis_camera CAM = LIS_CAMERA;

// Fixture over the board banks: rec is the shared record, and rama and ramb are the bank windows
// handed to do_track. Each case sets its own targets and frame.
class Trk : public HwBanks {
protected:
    void load(const std::uint8_t* image, std::size_t n = ZQ4M_IMAGE_SIZE, int bank = ZQ4M_BOARD_RAMA)
    {
        load_bank(bank, image, n);
    }
    // Target i as acquisition leaves it: reference and current record alike.
    void target(int i, double x, double y, int state = ZQ4M_TS_MEASURED, int flux = 400)
    {
        // Zeroed first, so every field this helper does not set starts at 0.
        zq4m_target t;
        std::memset(&t, 0, sizeof t);
        // The position is split into a whole pixel and a fraction: 300.6 gives x 300 and dx 0.6.
        // floor keeps the fraction in 0..1 for negative values too.
        t.x = static_cast<int>(std::floor(x));
        t.y = static_cast<int>(std::floor(y));
        t.dx = x - t.x;
        t.dy = y - t.y;
        t.flux = flux;
        t.state = state;
        rec->targets_acq[i] = t;
        rec->targets_trk[i] = t;
        // nacq covers the highest index set so far, whatever order the targets are set in.
        rec->nacq = std::max(rec->nacq, i + 1);
    }
    int track(int* flux = nullptr)
    {
        // Starts at -1 so a caller can tell when do_track left flux_out alone.
        int f = -1;
        int r = do_track(&f, rec.get(), rama, ramb, G);
        if (flux)
            *flux = f;
        return r;
    }
    void q_trk(double* q) const
    {
        for (int i = 0; i < 4; ++i)
            q[i] = rec->q_trk[i];
    }
    void set_q_trk(const double* q)
    {
        for (int i = 0; i < 4; ++i)
            rec->q_trk[i] = q[i];
    }
    // Reads the record's copy of bank A at image pixel (x, y), offset by the geometry origin, to
    // see where boxes were drawn.
    int boxed(int x, int y) const { return rec->rama_image[(G.y0 + y) * G.line_bytes + G.x0 + x]; }
};

// Two quaternions of the same rotation (the sign of q is free).
void expect_same_rotation(const double* q, const double* want, double tol)
{
    // Compares rotation matrices rather than quaternions because q and -q give the same matrix.
    // The conversion works on local copies.
    double A[9], B[9], qa[4], qb[4];
    std::memcpy(qa, q, sizeof qa);
    std::memcpy(qb, want, sizeof qb);
    lisq2A(A, qa);
    lisq2A(B, qb);
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(A[k], B[k], tol) << "element " << k;
}

// Where a pixel goes under the rotation A (reference -> current), through the camera model.
void rotate_pixel(const double* A, double x, double y, double* ox, double* oy)
{
    double v[3], w[3];
    // Pixel to direction, rotate, direction to pixel, with one camera model both ways. An identity
    // A returns the same pixel.
    lisPix2Dir(&CAM, x, y, v);
    mv(w, A, v);
    lisDir2Pix(&CAM, w, ox, oy);
}

}  // namespace

// Traced cases: start 16, count 8, g 20 gives s 15, whose window 15..22 passes entry 19, so it
// slides back to 12. Start 6, count 4, g 8 slides from 5 to 4. Start 40, count 99 clamp to 32 and
// 32, and g 10 shrinks the window to s 0, n 10. Start -4, count 0 clamp to 1 and 1, giving s 0, n
// 1.
TEST(TrackWindow, SelectsAndSlides)
{
    struct {
        int start, count, g, s, n;
    } cases[] = {
        {1, 8, 5, 0, 5},    {1, 8, 20, 0, 8},  {16, 8, 20, 12, 8}, {1, 8, 8, 0, 8},   {2, 8, 8, 0, 8},
        {3, 4, 8, 2, 4},    {5, 4, 8, 4, 4},   {6, 4, 8, 4, 4},    {1, 1, 1, 0, 1},   {32, 32, 32, 0, 32},
        {32, 1, 3, 2, 1},   // clamped settings below
        {0, 8, 5, 0, 5},    {-4, 0, 3, 0, 1},  {40, 99, 10, 0, 10},
    };
    for (const auto& c : cases) {
        // Set to -1 so an output the function does not write shows as a mismatch.
        int s = -1, n = -1;
        zq4m_track_window(c.start, c.count, c.g, &s, &n);
        EXPECT_EQ(s, c.s) << c.start << " " << c.count << " " << c.g;
        EXPECT_EQ(n, c.n) << c.start << " " << c.count << " " << c.g;
    }
}

TEST_F(Trk, OneTargetFormula)
{
    test_frame f;
    f.star(301, 200, 120);
    load(f.data());
    target(0, 300, 200);
    int flux = 0;
    // One good target gives result 1 and that target's flux. Its star was drawn one pixel right of
    // the reference, so x becomes 301.
    ASSERT_EQ(track(&flux), 1);
    EXPECT_EQ(rec->track_result, 1);
    EXPECT_EQ(flux, test_frame::star_excess(120));
    EXPECT_EQ(rec->targets_trk[0].x, 301);
    // One pixel right is c = 0.0084 mm, so the second angle is -c/f with the divisor 50. The other
    // angles are zero, and the quaternion must match to the last bit.
    const double theta[3] = {0.0, -0.0084 / 50, 0.0};
    double want[4], q[4];
    lisEa2q(want, LIS_E123, theta);
    q_trk(q);
    for (int k = 0; k < 4; ++k)
        EXPECT_DOUBLE_EQ(q[k], want[k]);

    // One row down: theta1 = +0.0098 / 50.
    test_frame f2;
    f2.star(300, 201, 120);
    load(f2.data());
    target(0, 300, 200);
    ASSERT_EQ(track(), 1);
    // One row down is d = 0.0098 mm, so the first angle is +d/50: positive, where the x move gave
    // a negative angle.
    const double theta2[3] = {0.0098 / 50, 0.0, 0.0};
    lisEa2q(want, LIS_E123, theta2);
    q_trk(q);
    for (int k = 0; k < 4; ++k)
        EXPECT_DOUBLE_EQ(q[k], want[k]);
}

TEST_F(Trk, QMethodRecoversAKnownRotation)
{
    // Stars drawn at whole pixels now (measured exactly there); their reference positions are
    // where the inverse rotation puts them.
    const double theta[3] = {3e-4, -2e-4, 1.5e-3};
    // R turns reference directions into current ones, so its inverse Rt finds where each star
    // drawn at cur came from.
    double R[9], Rt[9], want[4];
    lisEa2A(R, LIS_E123, theta);
    lisEa2q(want, LIS_E123, theta);
    mInv(Rt, R);
    const int cur[6][2] = {{60, 50}, {650, 80}, {370, 230}, {120, 400}, {700, 420}, {400, 120}};
    test_frame f;
    for (int k = 0; k < 6; ++k) {
        double rx, ry;
        rotate_pixel(Rt, cur[k][0], cur[k][1], &rx, &ry);
        target(k, rx, ry);
        f.star(cur[k][0], cur[k][1], 100);
    }
    load(f.data());
    // Six good targets go through the q-method, whose result is the number of targets used.
    ASSERT_EQ(track(), 6);
    EXPECT_EQ(rec->track_result, 6);
    double q[4];
    q_trk(q);
    expect_same_rotation(q, want, 5e-7);

    // The same through the least-squares path (a plane fit: good to a fraction of the roll).
    for (int k = 0; k < 6; ++k) {
        double rx, ry;
        rotate_pixel(Rt, cur[k][0], cur[k][1], &rx, &ry);
        target(k, rx, ry);
    }
    // The TRACK_CCD status bit selects the least-squares path, which returns 1 rather than a
    // count. The plane fit gets the roll only approximately, hence the looser tolerance.
    zq4m_status_set(rec.get(), ZQ4M_ST_TRACK_CCD);
    ASSERT_EQ(track(), 1);
    q_trk(q);
    expect_same_rotation(q, want, 2e-5);
}

TEST_F(Trk, LeastSquaresShift)
{
    // Every star one pixel right of its reference: c = 0.0084 mm, theta2 = -0.0084 / 50.
    const int cur[4][2] = {{100, 100}, {600, 120}, {200, 380}, {500, 300}};
    test_frame f;
    for (int k = 0; k < 4; ++k) {
        target(k, cur[k][0] - 1, cur[k][1]);
        f.star(cur[k][0], cur[k][1], 100);
    }
    load(f.data());
    zq4m_status_set(rec.get(), ZQ4M_ST_TRACK_CCD);
    ASSERT_EQ(track(), 1);
    const double theta[3] = {0.0, -0.0084 / 50, 0.0};
    double want[4], q[4];
    lisEa2q(want, LIS_E123, theta);
    q_trk(q);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(q[k], want[k], 1e-12);
}

TEST_F(Trk, WindowPicksTheTargetsAndTheLead)
{
    // Five good targets; track_start 3, count 2: entries 2 and 3, lead = target 2, whose
    // star moved one pixel in x; the others did not move.
    test_frame f;
    for (int k = 0; k < 5; ++k) {
        // Targets lie 120 pixels apart and only target 2's star moves. Brightness rises by 10 per
        // index, so the returned flux identifies the lead.
        target(k, 100 + 120 * k, 200);
        f.star(100 + 120 * k + (k == 2 ? 1 : 0), 200, 100 + 10 * k);
    }
    load(f.data());
    // Settings are 1-based, so track_start 3 picks entry 2. With track_count 1 only target 2 is
    // used, through the one-target formula.
    rec->track_start = 3;
    rec->track_count = 1;
    int flux = 0;
    ASSERT_EQ(track(&flux), 1);
    // Target 2 was drawn at 100 + 20 = 120, so star_excess(120) shows it was the lead.
    EXPECT_EQ(flux, test_frame::star_excess(120));
    double q[4], want[4];
    const double theta[3] = {0.0, -0.0084 / 50, 0.0};
    lisEa2q(want, LIS_E123, theta);
    q_trk(q);
    for (int k = 0; k < 4; ++k)
        EXPECT_DOUBLE_EQ(q[k], want[k]);
    // With a window of two, entries 2 and 3 go to the q-method, which returns 2. The targets are
    // reset first because the previous cycle rewrote targets_trk.
    rec->track_count = 2;
    for (int k = 0; k < 5; ++k)
        target(k, 100 + 120 * k, 200);
    EXPECT_EQ(track(), 2) << "q-method over two pairs";
}

TEST_F(Trk, LostTargetsArePredicted)
{
    // The previous rotation moves the reference (300, 200) to about ten pixels right.
    const double theta[3] = {0.0, -10 * 0.0084 / 50, 0.0};
    double A[9], q[4];
    lisEa2A(A, LIS_E123, theta);
    lisEa2q(q, LIS_E123, theta);
    double px, py;
    rotate_pixel(A, 300, 200, &px, &py);
    // Rounded to draw the star, and asserted so the predicted position really is x 310.
    const int x = static_cast<int>(px + 0.5), y = static_cast<int>(py + 0.5);
    ASSERT_EQ(x, 310);
    test_frame f;
    f.star(x, y, 120);
    load(f.data());
    // A faint target is searched at the position predicted from q_trk. Once found there, it
    // becomes measured and is boxed at the predicted pixel.
    target(0, 300, 200, ZQ4M_TS_FAINT);
    set_q_trk(q);
    ASSERT_EQ(track(), 1);
    EXPECT_EQ(rec->targets_trk[0].state, ZQ4M_TS_MEASURED);
    EXPECT_EQ(rec->targets_trk[0].x, x);
    EXPECT_EQ(boxed(x, y), 140);

    // A prediction off the array keeps the rounded reference position.
    test_frame empty;
    load(empty.data());
    target(0, 300.6, 200.4, ZQ4M_TS_NOT_MAX);
    // 0.1 rad throws the prediction off the array. The target keeps its reference 300.6, 200.4
    // rounded to 301, 200 and is not measured, and with no good target the result is 0.
    const double far[3] = {0.0, -0.1, 0.0};
    lisEa2q(q, LIS_E123, far);
    set_q_trk(q);
    EXPECT_EQ(track(), 0);
    EXPECT_EQ(rec->targets_trk[0].x, 301);
    EXPECT_EQ(rec->targets_trk[0].y, 200);
    EXPECT_NE(rec->targets_trk[0].state, ZQ4M_TS_MEASURED);
}

TEST_F(Trk, StatesNeverTrackedAndSticky)
{
    test_frame f;
    f.star(300, 200, 120);
    f.star(500, 300, 120);
    f.star(100, 100, 120);
    load(f.data());
    // Edge, paired and crowded targets are never good whatever their stars show. Two passes show
    // these states persist from cycle to cycle.
    target(0, 300, 200, ZQ4M_TS_EDGE);
    target(1, 500, 300, ZQ4M_TS_PAIRED);
    target(2, 100, 100, ZQ4M_TS_CROWDED);
    // The peak is zeroed so the later check proves the cycle measured it again.
    rec->targets_trk[2].peak = 0;
    for (int frame = 0; frame < 2; ++frame) {
        EXPECT_EQ(track(), 0);
        EXPECT_EQ(rec->track_result, 0);
        EXPECT_EQ(rec->targets_trk[0].state, ZQ4M_TS_EDGE);
        // Paired and crowded targets get boxes; an edge target does not.
        EXPECT_EQ(boxed(300, 200), 0) << "an edge target is never boxed";
        EXPECT_EQ(rec->targets_trk[1].state, ZQ4M_TS_PAIRED);
        EXPECT_EQ(rec->targets_trk[2].state, ZQ4M_TS_CROWDED);
        EXPECT_EQ(rec->targets_trk[2].peak, 140) << "boxed and refreshed";
        EXPECT_EQ(boxed(500, 300), 140);
    }
    double q[4];
    q_trk(q);
    // Without an attitude, q_trk is reset to the identity, with the scalar part last.
    EXPECT_EQ(q[3], 1.0);
}

TEST_F(Trk, TargetOffset)
{
    test_frame f;
    f.star(300, 200, 120);
    load(f.data());
    // The current record's fractions are zeroed, so the expected offset can only come from the
    // reference position 300.5, 200.25.
    target(0, 300.5, 200.25);
    rec->targets_trk[0].dx = rec->targets_trk[0].dy = 0.0;
    // track_target 1 asks for the first target's offset. The expected values scale the reference's
    // distance from row 230 and column 370 by each axis's pitch over 50: the row term goes to
    // element 0 and the column term to element 1.
    rec->track_target = 1;
    ASSERT_EQ(track(), 1);
    EXPECT_DOUBLE_EQ(rec->track_offset[0], (230 - 200.25) * 0.0098 / 50);
    EXPECT_DOUBLE_EQ(rec->track_offset[1], (300.5 - 370) * 0.0084 / 50);
    // track_target 0 zeroes both offsets.
    rec->track_target = 0;
    ASSERT_EQ(track(), 1);
    EXPECT_EQ(rec->track_offset[0], 0.0);
    EXPECT_EQ(rec->track_offset[1], 0.0);
}

TEST_F(Trk, MirrorModeBoxesTheImageRow)
{
    test_frame f;
    f.star(300, 200, 120);
    // Extra light on the row below pulls the image centroid past row 200.
    f.set(300, 201, f.at(300, 201) + 30);  // image dy > 0
    load(f.data());
    // In mirror mode the stored row 260 is image row 200 mirrored, so measuring and boxing happen
    // at image row 200 while t.y stays 260.
    target(0, 300, 260);  // stored mirrored: image row 200
    zq4m_status_set(rec.get(), ZQ4M_ST_MIRROR_MODE);
    ASSERT_EQ(track(), 1);
    const zq4m_target& t = rec->targets_trk[0];
    EXPECT_EQ(t.state, ZQ4M_TS_MEASURED);
    EXPECT_EQ(t.y, 260);
    // The fraction flips sign with the mirroring: below in the image means above in the stored
    // rows.
    EXPECT_LT(+t.dy, 0.0);
    EXPECT_EQ(boxed(300, 200), 140);
    EXPECT_EQ(boxed(300, 260), 0);
}

TEST_F(Trk, BlobModeTracksOnce)
{
    // Clearing the blob-mode bit gives a single centroid pass around the old position.
    rec->sibs &= ~ZQ4M_SIBS_BLOBMODE;
    test_frame f;
    f.star(301, 200, 200);
    load(f.data());
    target(0, 300, 200);
    ASSERT_EQ(track(), 1);
    // The whole pixel stays at the old 300 while the fraction carries the one-pixel move.
    EXPECT_EQ(rec->targets_trk[0].x, 300) << "one pass: recentred on the old position only";
    EXPECT_NEAR(rec->targets_trk[0].x + rec->targets_trk[0].dx, 301.0, 1e-12);
}

TEST_F(Trk, WorkCycleLockAndMagnitude)
{
    // A known zero point, so the expected magnitude follows from zq4m_flux2mag.
    rec->magnitude_m0 = 2.0;
    test_frame f;
    f.star(300, 200, 120);
    load(f.data());
    target(0, 300, 200);
    ASSERT_EQ(zq4m_trk_cycle(rec.get(), rama, ramb), 1);
    EXPECT_TRUE(zq4m_status_get(rec.get()) & ZQ4M_ST_LOCKED);
    const double m = zq4m_flux2mag(rec.get(), test_frame::star_excess(120));
    EXPECT_DOUBLE_EQ(rec->magnitude, m);
    // dac[3] is DAC 4 counted from 0 and holds the counts for the magnitude.
    EXPECT_EQ(rec->dac[3], zq4m_mag2counts(rec.get(), m));
    EXPECT_EQ(rec->q_acs[3], 1.0);

    // Nothing good: no lock, magnitude 8, DAC 4 at its counts, identity.
    test_frame empty;
    load(empty.data());
    // q_trk is spoiled first, so the checks below show the cycle put back the identity.
    rec->q_trk[0] = 0.1;
    EXPECT_EQ(zq4m_trk_cycle(rec.get(), rama, ramb), 0);
    EXPECT_FALSE(zq4m_status_get(rec.get()) & ZQ4M_ST_LOCKED);
    EXPECT_EQ(rec->magnitude, 8.0);
    EXPECT_EQ(rec->dac[3], 2048);
    EXPECT_EQ(rec->q_trk[0], 0.0);
    EXPECT_EQ(rec->q_trk[3], 1.0);
    EXPECT_EQ(rec->dac[0], 0);

    // No bank window at all: no attitude either.
    load(f.data());
    target(0, 300, 200);
    // With a null bank A window do_track gives no attitude, even with target and star in place.
    EXPECT_EQ(zq4m_trk_cycle(rec.get(), nullptr, ramb), 0);
}

TEST_F(Trk, RealSkyRotationSinceAcquisition)
{
    static emu_catalog cat;
    char err[256];
    ASSERT_GT(emu_catalog_load(&cat, ZQ4M_EMU_CATALOG, err, sizeof err), 0) << err;
    emu_work* w = emu_work_create();
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    constexpr double D2R = 3.14159265358979323846 / 180.0;
    constexpr double R2AS = 180.0 / 3.14159265358979323846 * 3600.0;
    // Fields given as right ascension and declination in degrees, converted to radians for the
    // pointing matrix.
    const double fields[][2] = {{84, -1}, {305, 40}, {10, -60}};
    for (const auto& fd : fields) {
        zq4m_init(rec.get());
        zq4m_status_clear(rec.get(), ZQ4M_ST_ACQ_SAVE);
        emu_view v;
        std::memset(&v, 0, sizeof v);
        emu_pointing_matrix(v.A, fd[0] * D2R, fd[1] * D2R, 0.5);
        // The renderer's exposure is taken from the record's settings as zq4m_init left them.
        v.exp = emu_exposure{rec->nframes, rec->shutter, rec->gain, rec->flux_ref};
        v.noise = EMU_NOISE_DEFAULT;
        v.seed = 11;
        double A0[9];
        std::memcpy(A0, v.A, sizeof A0);
        emu_render(w, &cat, &v, frame.data(), truth.get());
        load(frame.data(), frame.size());
        // Acquisition must return more than 1 before tracking can begin.
        ASSERT_GT(zq4m_acq_cycle(rec.get(), rama, ramb), 1) << fd[0];
        // A turn of about one pixel in x, half a pixel in y and a little roll, over 5 frames.
        for (int k = 1; k <= 5; ++k) {
            // The turn grows linearly with k, so frame 5 has five times frame 1's angles.
            const double phi[3] = {4e-5 * k, -3e-5 * k, 2e-4 * k};
            emu_rotate(v.A, A0, phi);
            v.seed = 11 + k;
            emu_render(w, &cat, &v, frame.data(), truth.get());
            load(frame.data(), frame.size());
            // A result above 1 means the q-method ran on several targets.
            ASSERT_GT(zq4m_trk_cycle(rec.get(), rama, ramb), 1) << fd[0] << " frame " << k;
            double q[4], A[9], E[9], A0t[9], T[9];
            q_trk(q);
            lisq2A(A, q);
            mInv(A0t, A0);
            // T is the camera's turn since acquisition (v.A times the inverse of A0). E = A T^-1
            // is the identity when q_trk's matrix equals T.
            mm(T, v.A, A0t);
            mInv(A0t, T);
            mm(E, A, A0t);
            // Small-angle errors come from E's antisymmetric part, in arcseconds: 15 is allowed
            // about axes 1 and 2, and 300 about axis 3.
            EXPECT_LT(std::fabs(0.5 * (E[5] - E[7]) * R2AS), 15.0) << fd[0] << " frame " << k;
            EXPECT_LT(std::fabs(0.5 * (E[6] - E[2]) * R2AS), 15.0) << fd[0] << " frame " << k;
            EXPECT_LT(std::fabs(0.5 * (E[1] - E[3]) * R2AS), 300.0) << fd[0] << " frame " << k;
            EXPECT_TRUE(zq4m_status_get(rec.get()) & ZQ4M_ST_LOCKED);
        }
    }
    emu_work_destroy(w);
}

TEST(TrkProgram, HelpPrintsUsage)
{
    // The usage goes to stderr, which is captured in a file under the test root.
    std::string out = zq4m_test_root() + "/help.txt";
    std::string cmd = std::string(ZQ4M_TRK_PROGRAM) + " help 2>" + out;
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // help lists only the -verbose keyword, and the program ends with 0.
    EXPECT_EQ(zq4m_read_file(out), "\t-verbose\n");
}
