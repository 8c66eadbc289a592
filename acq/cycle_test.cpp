// The acquisition cycle on the board's banks: bank choice, both target arrays, blob mode,
// mirror mode, class states, saved frames, a frame of the real sky against the emulator's
// truth, and the program's usage line.
#include "acq/acq.h"
#include "acq/test_frame.h"
#include "emu/sky.h"
#include "hw/hw_fixture.h"
#include "plat/paths.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <vector>

namespace {

const zq4m_geometry G = ZQ4M_GEOMETRY;

// Runs cycles on the fixture's record and its two mapped bank windows.
class AcqCycle : public HwBanks {
protected:
    void load(int bank, const std::uint8_t* image, std::size_t n = ZQ4M_IMAGE_SIZE)
    {
        load_bank(bank, image, n);
    }
    int cycle() { return zq4m_acq_cycle(rec.get(), rama, ramb); }
    // True when all n bytes are zero; used to show that unused targets and untouched copies stay
    // cleared.
    static bool all_zero(const void* p, std::size_t n)
    {
        const auto* c = static_cast<const std::uint8_t*>(p);
        for (std::size_t i = 0; i < n; ++i)
            if (c[i])
                return false;
        return true;
    }
    // De-interlaced pixel of the record copy (where the boxes are copied).
    int boxed(const std::uint8_t* copy, int x, int y) { return copy[(G.y0 + y) * G.line_bytes + G.x0 + x]; }
};

// Directory below the test root where the saved grab files are looked for.
std::string home() { return zq4m_test_root() + "/home/zq4m"; }

}  // namespace

TEST_F(AcqCycle, PeakModeFillsBothArrays)
{
    test_frame f;
    f.star(100, 100, 120);
    f.star(400, 300, 200);
    f.star(600, 50, 80);
    load(ZQ4M_BOARD_RAMA, f.data());
    // A stray progress value, to show that the cycle ends by setting it back to idle.
    rec->acq_result = 7;
    ASSERT_EQ(cycle(), 3);
    EXPECT_EQ(rec->nacq, 3);
    EXPECT_EQ(rec->acq_result, ZQ4M_ACQ_IDLE);
    // The expected order by 3 x 3 excess: amplitude 200 first, then 120, then 80.
    const int want[3][2] = {{400, 300}, {100, 100}, {600, 50}};  // by excess
    for (int i = 0; i < 3; ++i) {
        const zq4m_target& t = rec->targets_acq[i];
        EXPECT_EQ(t.state, ZQ4M_TS_MEASURED) << i;
        EXPECT_EQ(t.x, want[i][0]);
        EXPECT_EQ(t.y, want[i][1]);
        EXPECT_EQ(+t.dx, 0.0);
        EXPECT_EQ(+t.dy, 0.0);
        EXPECT_EQ(std::memcmp(&rec->targets_trk[i], &t, sizeof t), 0) << i;
    }
    EXPECT_EQ(rec->targets_acq[0].flux, test_frame::star_excess(200));
    // The 29 entries after the three candidates stay zeroed in both arrays.
    EXPECT_TRUE(all_zero(&rec->targets_acq[3], sizeof(zq4m_target) * 29));
    EXPECT_TRUE(all_zero(&rec->targets_trk[3], sizeof(zq4m_target) * 29));
    // The copy: tagged, interlaced, with de-interlaced boxes around the candidates.
    const std::uint8_t* copy = rec->rama_image;
    const std::uint32_t st = zq4m_status_get(rec.get());
    // Bytes 10, 12 and 13 of the copy hold the top, second-lowest and lowest bytes of the status
    // word.
    EXPECT_EQ(copy[10], st >> 24);
    EXPECT_EQ(copy[12], (st >> 8) & 0xFF);
    EXPECT_EQ(copy[13], st & 0xFF);
    // A pixel far from every star keeps the background of 20 at its interlaced place.
    EXPECT_EQ(copy[zq4m_xy_offset(G, 650, 400)], 20);
    // Inside the box the star's peak of 20 + 200 appears at its de-interlaced place; eight pixels
    // away the box holds only background.
    EXPECT_EQ(boxed(copy, 400, 300), 220);
    EXPECT_EQ(boxed(copy, 392, 292), 20);
    EXPECT_TRUE(all_zero(rec->ramb_image, ZQ4M_IMAGE_SIZE));
}

TEST_F(AcqCycle, TrackBSelectsBankB)
{
    test_frame stars, empty;
    stars.star(200, 200, 100);
    load(ZQ4M_BOARD_RAMA, empty.data());
    load(ZQ4M_BOARD_RAMB, stars.data());
    // Without track_b the cycle reads bank A, which is empty, and finds nothing.
    EXPECT_EQ(cycle(), 0);
    zq4m_status_set(rec.get(), ZQ4M_ST_TRACK_B);
    // The A copy is cleared, so that the final check can prove the second cycle never wrote to it.
    std::memset(rec->rama_image, 0, ZQ4M_IMAGE_SIZE);
    ASSERT_EQ(cycle(), 1);
    EXPECT_EQ(rec->targets_acq[0].x, 200);
    EXPECT_EQ(boxed(rec->ramb_image, 200, 200), 120);
    EXPECT_TRUE(all_zero(rec->rama_image, ZQ4M_IMAGE_SIZE));
}

TEST_F(AcqCycle, BlobModeKeepsTheBestBlob)
{
    // Clearing the bit in sibs alone is enough to select blob mode.
    rec->sibs &= ~ZQ4M_SIBS_BLOBMODE;
    test_frame f;
    const int amp[5] = {100, 120, 200, 150, 90};
    for (int k = 0; k < 5; ++k)
        f.star(101 + 70 * k, 199, amp[k]);  // tile centres of size 7
    load(ZQ4M_BOARD_RAMA, f.data());
    ASSERT_EQ(cycle(), 1);
    const zq4m_target& t = rec->targets_acq[0];
    EXPECT_EQ(t.state, ZQ4M_TS_MEASURED);
    EXPECT_EQ(t.x, 241);
    EXPECT_EQ(t.y, 199);
    EXPECT_NEAR(+t.dx, 0.0, 1e-12);
    EXPECT_EQ(t.flux, test_frame::star_excess(200));
    // The blob measurement leaves peak at 0.
    EXPECT_EQ(t.peak, 0);
    EXPECT_EQ(std::memcmp(&rec->targets_trk[0], &t, sizeof t), 0);
    EXPECT_TRUE(all_zero(&rec->targets_acq[1], sizeof(zq4m_target)));
    EXPECT_TRUE(all_zero(&rec->targets_trk[1], sizeof(zq4m_target)));
}

TEST_F(AcqCycle, MirrorModeFlipsRowsAfterMeasuring)
{
    test_frame f;
    f.star(300, 100, 120);
    // The extra 30 in the row below shifts the centroid down, giving dy > 0.
    f.set(300, 101, f.at(300, 101) + 30);  // an uneven star: dy > 0
    load(ZQ4M_BOARD_RAMA, f.data());
    ASSERT_EQ(cycle(), 1);
    const double dy = rec->targets_acq[0].dy;
    ASSERT_GT(dy, 0.0);
    zq4m_status_set(rec.get(), ZQ4M_ST_MIRROR_MODE);
    ASSERT_EQ(cycle(), 1);
    for (const zq4m_target* t : {&rec->targets_acq[0], &rec->targets_trk[0]}) {
        EXPECT_EQ(t->state, ZQ4M_TS_MEASURED);
        // Row 100 mirrored in the 460-row frame: 460 - 100 = 360, in both arrays.
        EXPECT_EQ(t->y, 360);
        EXPECT_EQ(+t->dy, -dy);
        EXPECT_EQ(t->x, 300);
    }
}

TEST_F(AcqCycle, ClassesOverrideTheMeasuredState)
{
    struct {
        int dx, state;
    } cases[] = {{4, ZQ4M_TS_PAIRED}, {6, ZQ4M_TS_CROWDED}, {8, ZQ4M_TS_MEASURED}};
    for (const auto& c : cases) {
        test_frame f;
        f.star(300, 200, 120);
        f.set(300 + c.dx, 200, 40);  // a bright pixel that is no candidate itself
        load(ZQ4M_BOARD_RAMA, f.data());
        ASSERT_EQ(cycle(), 1);
        EXPECT_EQ(rec->targets_acq[0].state, c.state) << c.dx;
        EXPECT_EQ(rec->targets_trk[0].state, c.state) << c.dx;
        // The measurement itself ran: the photometry of the star is there.
        EXPECT_EQ(rec->targets_acq[0].flux, test_frame::star_excess(120)) << c.dx;
    }
}

TEST_F(AcqCycle, EmptyFrameClearsTheTargets)
{
    test_frame f, empty;
    f.star(300, 200, 120);
    load(ZQ4M_BOARD_RAMA, f.data());
    ASSERT_EQ(cycle(), 1);
    // The second cycle, on an empty frame, must clear the target found by the first.
    load(ZQ4M_BOARD_RAMA, empty.data());
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(rec->nacq, 0);
    EXPECT_TRUE(all_zero(rec->targets_acq, sizeof rec->targets_acq));
    EXPECT_TRUE(all_zero(rec->targets_trk, sizeof rec->targets_trk));
    // A bank that could not be mapped counts as a frame without stars.
    load(ZQ4M_BOARD_RAMA, f.data());
    // A null A window without track_b: no copy, no detection, and the progress word still returns
    // to idle.
    EXPECT_EQ(zq4m_acq_cycle(rec.get(), nullptr, ramb), 0);
    EXPECT_EQ(rec->acq_result, ZQ4M_ACQ_IDLE);
}

TEST_F(AcqCycle, SavedFrames)
{
    std::filesystem::create_directories(home());
    std::vector<std::uint8_t> image(ZQ4M_IMAGE_SIZE, 7);
    zq4m_status_set(rec.get(), ZQ4M_ST_FILENAME_WRAP);
    acq_saves = 0;
    for (int k = 0; k < 17; ++k) {
        image[5 * 910] = static_cast<std::uint8_t>(k);
        EXPECT_EQ(acq_save(rec.get(), image.data()), 0);
    }
    std::string f0 = zq4m_read_file(home() + "/acq.00.grab");
    ASSERT_EQ(f0.size(), static_cast<std::size_t>(ZQ4M_GRAB_SIZE));
    // In the grab file each 912-byte line starts with two bytes, so that pixel sits at 5 * 912 +
    // 2.
    EXPECT_EQ(f0[5 * 912 + 2], 16) << "the 17th save overwrites acq.00";
    EXPECT_EQ(zq4m_read_file(home() + "/acq.15.grab")[5 * 912 + 2], 15);
    // Those two bytes hold the line number high byte first: 300 is 0x01, 0x2C.
    EXPECT_EQ(static_cast<std::uint8_t>(f0[300 * 912]), 0x01);
    EXPECT_EQ(static_cast<std::uint8_t>(f0[300 * 912 + 1]), 0x2C);
    EXPECT_EQ(static_cast<std::uint8_t>(f0[524 * 912 + 1]), 524 & 0xFF);

    // A cycle with acq_save and without filename-wrap: a time-stamped file of the tagged copy.
    for (const auto& e : std::filesystem::directory_iterator(home()))
        std::filesystem::remove(e.path());
    zq4m_status_clear(rec.get(), ZQ4M_ST_FILENAME_WRAP);
    zq4m_status_set(rec.get(), ZQ4M_ST_ACQ_SAVE);
    test_frame f;
    load(ZQ4M_BOARD_RAMA, f.data());
    cycle();
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(home())) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.rfind("zq4m.", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 9), ".acq.grab") << name;
        std::string data = zq4m_read_file(e.path().string());
        ASSERT_EQ(data.size(), static_cast<std::size_t>(ZQ4M_GRAB_SIZE));
        // Bytes 2 to 25 of the file match the first 24 bytes of the tagged copy.
        EXPECT_EQ(std::memcmp(data.data() + 2, rec->rama_image, 24), 0) << "the tag is saved";
        ++files;
    }
    EXPECT_EQ(files, 1);

    // No directory: reported, and the cycle goes on.
    std::filesystem::remove_all(home());
    zq4m_status_set(rec.get(), ZQ4M_ST_FILENAME_WRAP);
    acq_saves = 0;
    f.star(300, 200, 120);
    load(ZQ4M_BOARD_RAMA, f.data());
    int n = -1;
    std::string err = capture_fd(2, [&] { n = cycle(); });
    EXPECT_EQ(n, 1);
    EXPECT_NE(err.find("zq4m_acq: can't open save file /home/zq4m/acq.00.grab\n"), std::string::npos) << err;
}

TEST_F(AcqCycle, RealSkyAgainstTruth)
{
    static emu_catalog cat;
    char err[256];
    ASSERT_GT(emu_catalog_load(&cat, ZQ4M_EMU_CATALOG, err, sizeof err), 0) << err;
    emu_work* w = emu_work_create();
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    // Degrees to radians, for the pointing matrix.
    constexpr double D2R = 3.14159265358979323846 / 180.0;
    // A few fields: Orion, Cygnus in the Milky Way, a sparse one near the pole.
    const double fields[][2] = {{84, -1}, {305, 40}, {180, 80}};
    double ss = 0.0;
    int measured = 0;
    for (const auto& fd : fields) {
        emu_view v;
        std::memset(&v, 0, sizeof v);
        emu_pointing_matrix(v.A, fd[0] * D2R, fd[1] * D2R, 0.3);
        // Rendered with the record's own exposure settings, so the frame matches what the detector
        // expects.
        v.exp = emu_exposure{rec->nframes, rec->shutter, rec->gain, rec->flux_ref};
        v.noise = EMU_NOISE_DEFAULT;
        v.seed = 7;
        emu_render(w, &cat, &v, frame.data(), truth.get());
        load(ZQ4M_BOARD_RAMA, frame.data(), frame.size());
        int n = cycle();
        EXPECT_GT(n, 0) << fd[0];
        for (int i = 0; i < n; ++i) {
            const zq4m_target& t = rec->targets_acq[i];
            // Paired and crowded targets are left out of the comparison with the truth.
            if (t.state != ZQ4M_TS_MEASURED)
                continue;
            double best = 1e9;
            for (int k = 0; k < truth->n; ++k)
                best = std::min(best, std::hypot(t.x + t.dx - truth->star[k].x, t.y + t.dy - truth->star[k].y));
            EXPECT_LT(best, 1.0) << "target " << i << " matches no star";
            ss += best * best;
            ++measured;
        }
    }
    emu_work_destroy(w);
    ASSERT_GT(measured, 10);
    // Over more than 10 measured targets, the root-mean-square error must stay under a quarter of
    // a pixel.
    EXPECT_LT(std::sqrt(ss / measured), 0.25) << measured << " measured";
}

TEST(AcqProgram, HelpPrintsUsage)
{
    std::string out = zq4m_test_root() + "/help.txt";
    // The usage goes to stderr, which is redirected into the file that is then compared.
    std::string cmd = std::string(ZQ4M_ACQ_PROGRAM) + " -help 2>" + out;
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(zq4m_read_file(out), "\t-verbose\n");
}
