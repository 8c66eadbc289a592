// The align, acs, target and tracker groups and the settings file: the record fields each
// command writes, the DAC, blob-size and track-number clamps, the catalogue trim limits, the
// requests to the manager, and the save-and-reload round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "att/rep.h"
#include "cen/cen.h"
#include "cmd/cmd_test_fixture.h"
#include "plat/paths.h"
#include "plat/testutil.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180;
constexpr double ARCMIN = DEG / 60;

using Requests = std::vector<std::pair<int, int>>;
// Each call takes the whole queue, so a bare call also throws away requests left by commands whose
// queue is not being checked.
Requests requests()
{
    Requests r;
    for (auto& q : cmd_manager().take())
        r.emplace_back(q.request, q.argument);
    return r;
}

TEST_F(CmdTest, AxisAndDacCommandsClamp)
{
    run("reset");  // windows 20', 20', 200'
    struct {
        const char* line;
        int dac;  // element of dac
        int want;
        bool locked;  // the DAC commands set "locked"
    } cases[] = {
        {"yaw set 10'", 1, 4096, false},
        {"yaw adjust 30'", 1, 12287, false},  // adds the clamped increment 8191, the sum unclamped
        {"yaw adjust -1d", 1, 12287 - 8192, false},
        {"pitch set -1d", 0, -8192, false},
        {"pitch set -5'", 0, -2048, false},
        {"roll set 100'", 2, 4096, false},
        {"roll set 0.001\"", 2, 0, false},
        {"dac4 set -5", 3, 0, true},
        {"dac2 set 2.5v", 1, 3412, true},
        {"dac1 set 9000", 0, 8191, true},
        {"dac1 adjust -20000", 0, -8192, true},
        {"dac1 set +100", 0, 100, true},
        {"dac1 adjust -50", 0, 50, true},
        {"dac3 set -1.5v", 2, -2047, true},
        {"dac3 set 0x10", 2, 16, true},
        {"dac3 adjust 1e9v", 2, 8191, true},
        {"dac4 set 5v", 3, 8191, true},
        {"dac4 adjust 1000", 3, 8191, true},
        {"dac4 adjust -9000", 3, 0, true},
    };
    // Rows depend on earlier rows: "dac1 adjust -50" gives 50 only because "dac1 set +100" came
    // just before it. With window 20', "yaw set 10'" is 10/20 of 8192, or 4096. "yaw adjust -1d"
    // adds the clamped -8192 to 12287, giving 4095. The DAC rows clamp the sum itself, to
    // -8192..8191 and 0..8191 for dac4: 8191 + 1000 stays 8191.
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Clearing locked first means the check sees only what this line did.
        zq4m_status_clear(rec.get(), ZQ4M_ST_LOCKED);
        run(c.line);
        EXPECT_EQ(err, "");
        EXPECT_EQ(rec->dac[c.dac], c.want);
        EXPECT_EQ((zq4m_status_get(rec.get()) & ZQ4M_ST_LOCKED) != 0, c.locked);
        if (c.locked) {
            // Only the DAC commands reach the board at once. The axis commands are checked in the
            // record alone.
            EXPECT_EQ(board_dac(b, c.dac), c.want) << "written at once";
        }
    }
    // a window of zero gives no number: the counts are held, never undefined
    rec->yaw_window = 0;
    // With a zero window, 0d still gives 0 and any nonzero angle gives the clamp limit 8191.
    run("yaw set 0d");
    EXPECT_EQ(rec->dac[1], 0);
    run("yaw set 1d");
    EXPECT_EQ(rec->dac[1], 8191);
}

TEST_F(CmdTest, MagnitudeDrivesDac4)
{
    run("reset; magnitude m0 set 1; magnitude window set 8");
    run("magnitude set 5");
    // The expected counts come from the same conversion the command uses, with m0 1 and window 8.
    int want = zq4m_mag2counts(rec.get(), 5.0);
    EXPECT_GT(want, 0);
    EXPECT_EQ(rec->dac[3], want);
    EXPECT_EQ(board_dac(b, 3), want);
    run("magnitude adjust 9");
    // Adjust adds the counts of the increment to the old counts; it does not convert the summed
    // magnitude.
    EXPECT_EQ(rec->dac[3], want + zq4m_mag2counts(rec.get(), 9.0));
}

TEST_F(CmdTest, InhibitSwitchesAndModes)
{
    struct {
        const char* line;
        std::uint32_t sibs;  // after the line, from 0xFF before each
    } cases[] = {
        {"acs on", 0xFD},     {"acs off", 0xFF},     {"hrtb on", 0xFE},   {"pit on", 0xBF},
        {"lis enable", 0xDF}, {"acquire on", 0xEF},  {"listest on", 0xFB}, {"flight off", 0x7F},
        {"flight on", 0xFF},  {"test on", 0x7F},     {"test off", 0xFF},  {"blobmode on", 0xF7},
        {"acs disable", 0xFF}, {"blobmode off", 0xFF},
    };
    // sibs starts at 0xFF for every row, so each row shows only the bits its line changes. An "on"
    // clears a bit: acs on clears bit 1, giving 0xFD. flight off and test on both clear bit 7.
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        rec->sibs = 0xFF;
        run(c.line);
        EXPECT_EQ(rec->sibs, c.sibs);
    }
    run("blobmode on");
    EXPECT_EQ(rec->track_target, 1);
    run("blobmode off");
    EXPECT_EQ(rec->track_target, 0);

    struct {
        const char* on;
        const char* off;
        std::uint32_t bit;
    } bits[] = {
        {"acquire save on", "acquire save off", ZQ4M_ST_ACQ_SAVE},
        {"filename wrap on", "filename wrap off", ZQ4M_ST_FILENAME_WRAP},
        {"mirror mode on", "mirror mode off", ZQ4M_ST_MIRROR_MODE},
        {"gml enable", "gml disable", ZQ4M_ST_GML},
        {"tlm on", "tlm off", ZQ4M_ST_TLM},
        {"inertial enable", "inertial disable", ZQ4M_ST_INERTIAL},
    };
    // Each bit is switched off and then on, which shows the command drives it both ways rather
    // than only setting it.
    for (auto& c : bits) {
        SCOPED_TRACE(c.on);
        run(c.off);
        EXPECT_FALSE(zq4m_status_get(rec.get()) & c.bit);
        run(c.on);
        EXPECT_TRUE(zq4m_status_get(rec.get()) & c.bit);
    }
    // The bit is set beforehand, so "track ccd" must leave it set and "track sky" must clear it.
    zq4m_status_set(rec.get(), ZQ4M_ST_TRACK_CCD);
    run("track ccd");
    EXPECT_TRUE(zq4m_status_get(rec.get()) & ZQ4M_ST_TRACK_CCD);
    run("track sky");
    EXPECT_FALSE(zq4m_status_get(rec.get()) & ZQ4M_ST_TRACK_CCD);
    // None of the mode and switch commands above queue a request for the manager.
    EXPECT_TRUE(requests().empty());
}

TEST_F(CmdTest, BlobAndTrackNumbersClamp)
{
    struct {
        const char* line;
        int* field;
        int want;
    } cases[] = {
        {"blobsize set 8", &rec->blobsize, 14},
        {"blobsize set 0", &rec->blobsize, 7},
        {"blobsize adjust 7", &rec->blobsize, 14},
        {"blobsize set 7", &rec->blobsize, 7},
        {"blobsize set 15", &rec->blobsize, 21},
        {"blobsize set 99999999999", &rec->blobsize, 2147483647 / 7 * 7},
        {"blobflux set 300", &rec->blobflux, 300},
        {"blobflux adjust 0x10", &rec->blobflux, 316},
        {"track start set 40", &rec->track_start, 32},
        {"track start set 0", &rec->track_start, 1},
        {"track start set 5", &rec->track_start, 5},
        {"track start adjust 30", &rec->track_start, 32},
        {"track count set 3", &rec->track_count, 3},
        {"track count adjust 99999999999", &rec->track_count, 32},
        {"track target 40", &rec->track_target, 32},
        {"track target 0", &rec->track_target, 0},
        {"track target 3", &rec->track_target, 3},
        {"tracker set 300", &rec->tracker_id, 300},
        {"head set 2", &rec->head_id, 2},
        {"base set 0x1f", &rec->base_id, 31},
        {"tlm set 5", &rec->tlm_phase, 2},
        {"tlm set 99999999999", &rec->tlm_phase, 2147483647 % 3},
    };
    // Rows share the record and run in order. blobsize rounds up to a multiple of 7 with 7 as the
    // least: 8 gives 14 and 15 gives 21. A value scanned as 2147483647 is rounded down to a
    // multiple of 7, since rounding up would pass the int limit. track start is held to 1..32,
    // track target to 0..32, and tlm set keeps the value modulo 3, so 5 gives 2.
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        run(c.line);
        EXPECT_EQ(err, "");
        EXPECT_EQ(*c.field, c.want);
    }
}

TEST_F(CmdTest, RequestsToTheManager)
{
    struct {
        const char* line;
        Requests want;
    } cases[] = {
        {"gml", {{13, 0}}},
        {"tlm", {{14, 0}}},
        {"acquire", {{15, 0}}},
        {"track", {{16, 0}}},
        {"lis", {{17, 0}}},
        {"pit", {{18, 0}}},
        {"catalog learn", {{17, 65}}},
        {"catalog save", {{17, 66}}},
        {"catalog custom", {{17, 67}}},
        {"catalog normal", {{17, 68}}},
        {"catalog trim 5d", {}},
        {"catalog trim 9d 59' 59\"", {}},
        {"catalog trim 181d", {}},
        {"catalog trim -90d", {}},
        {"catalog trim 10d", {{17, 64}}},
        {"catalog trim 90d", {{17, 64}}},
        {"catalog trim 12h", {{17, 64}}},
        {"block; block", {{10, 0}, {10, 0}}},
        {"frames set 5", {{10, 0}}},
        {"load 300", {{10, 0}}},
        {"shutter set 9", {{10, 0}}},
        {"acquire; noop; track", {{15, 0}, {16, 0}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Setting a known radius before each row lets a rejected trim be seen leaving it alone.
        // 10d and 12h are accepted; 9d 59' 59" and 181d are refused without an error message.
        rec->lis.cat_radius = 0.5;
        run(c.line);
        EXPECT_EQ(err, "");
        EXPECT_EQ(requests(), c.want);
        double radius = rec->lis.cat_radius;
        if (c.want.empty() && std::string(c.line).rfind("catalog trim", 0) == 0) {
            EXPECT_EQ(radius, 0.5) << "ignored without a message";
        }
    }
    run("catalog trim 90d");
    double radius = rec->lis.cat_radius;
    // An accepted trim stores its angle in radians, so 90d becomes pi/2.
    EXPECT_DOUBLE_EQ(radius, PI / 2);
    // This call only drops the trim request so the next checks start from an empty queue.
    requests();

    zq4m_status_clear(rec.get(), ZQ4M_ST_FRAMING);
    run("frames set 5");
    EXPECT_TRUE(zq4m_status_get(rec.get()) & ZQ4M_ST_FRAMING);
    EXPECT_EQ(rec->nframes, 5);
    EXPECT_EQ(board_frames(b), 5);
    run("load 300");
    // load stores 256 for an argument of 300. shutter is held at 7.
    EXPECT_EQ(rec->nframes, 256);
    run("shutter set 9");
    EXPECT_EQ(rec->shutter, 7);
    EXPECT_EQ(board_shutter(b), 7);
    requests();
}

TEST_F(CmdTest, AlignmentShimWindowsAndTarget)
{
    // The sign of "-2d 30'" applies to the whole angle, giving -2.5 degrees. The adjust adds to
    // z1, giving 15 degrees.
    run("align e313 z1 set 10d; align e313 x set -2d 30'; align e313 z2 set 1'; align e313 z1 adjust 5d");
    EXPECT_NEAR(rec->align[0], 15 * DEG, 1e-15);
    EXPECT_NEAR(rec->align[1], -2.5 * DEG, 1e-15);
    EXPECT_NEAR(rec->align[2], ARCMIN, 1e-15);
    run("shim yaw set 1'; shim pitch set 2'; shim roll set 3'; shim roll adjust -1'");
    EXPECT_NEAR(rec->shim[0], ARCMIN, 1e-15);
    EXPECT_NEAR(rec->shim[2], 2 * ARCMIN, 1e-15);
    rec->track_offset[0] = 0.001;
    rec->track_offset[1] = -0.002;
    // shim take copies track_offset[0] and [1] into the yaw and pitch shims and sets roll to zero.
    run("shim take");
    EXPECT_EQ(rec->shim[0], 0.001);
    EXPECT_EQ(rec->shim[1], -0.002);
    EXPECT_EQ(rec->shim[2], 0.0);
    run("shim reset");
    EXPECT_EQ(rec->shim[0] + rec->shim[1] + rec->shim[2], 0.0);
    run("yaw window set 30'; pitch window adjust 10'; roll window set 1d");
    EXPECT_NEAR(rec->yaw_window, 30 * ARCMIN, 1e-15);
    EXPECT_NEAR(rec->roll_window, DEG, 1e-15);
    run("magnitude window set 6.5; magnitude m0 set -1; magnitude m0 adjust 0.25");
    EXPECT_EQ(rec->magnitude_window, 6.5);
    EXPECT_EQ(rec->magnitude_m0, -0.75);
    double focal = rec->focal_length;
    // Both commands succeed, but focal_length keeps its old value.
    run("focal length set 5; track ccd");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rec->focal_length, focal);

    // Hours become radians at pi/12 per hour. Adjusting roll from 90d by -100d gives -10d, with no
    // wrap into 0..360.
    run("target ra set 5h 35m 17.3s; target dec set -5d 23' 28\"; target roll set 90d; target roll adjust -100d");
    EXPECT_NEAR(rec->target_ra, (5 + 35 / 60.0 + 17.3 / 3600) * PI / 12, 1e-15);
    EXPECT_NEAR(rec->target_dec, -(5 + 23 / 60.0 + 28 / 3600.0) * DEG, 1e-15);
    EXPECT_NEAR(rec->target_roll, -10 * DEG, 1e-15);

    run("reset");
    // The reset windows are the 20', 20' and 200' noted at the start of the first test, in
    // radians.
    EXPECT_EQ(rec->align[0] + rec->align[1] + rec->align[2], 0.0);
    EXPECT_EQ(rec->yaw_window, 0.005817764173314432);
    EXPECT_EQ(rec->pitch_window, 0.005817764173314432);
    EXPECT_EQ(rec->roll_window, 0.05817764173314432);
    EXPECT_EQ(rec->magnitude_window, 8.0);
    EXPECT_EQ(rec->magnitude_m0, 0.0);
}

TEST_F(CmdTest, TargetTakeFromTheCurrentAttitude)
{
    struct {
        double e[3];  // 3-1-3 angles of the attitude qr followed by q_trk
        double ra, dec, roll;
    } cases[] = {
        {{2.0, 0.5, 0.3}, 2.0 - PI / 2, PI / 2 - 0.5, 0.3},
        {{1.0, 1.2, -0.3}, 1.0 - PI / 2 + 2 * PI, PI / 2 - 1.2, 2 * PI - 0.3},
    };
    // Expected values follow from the angles: ra is e0 - pi/2, dec is pi/2 - e1 and roll is e2,
    // each wrapped into 0..2pi. In the second case 1.0 - pi/2 is negative, so 2pi is added, and
    // roll -0.3 becomes 2pi - 0.3.
    for (auto& c : cases) {
        // half holds a rotation about z as x, y, z, w with the scalar last. Negating only the
        // first three components gives its inverse.
        double q[4], half[4] = {0, 0, std::sin(0.1), std::cos(0.1)}, inv[4];
        lisEa2q(q, LIS_E313, c.e);
        // qr followed by q_trk gives q: q_trk a turn about z, qr the rest
        inv[0] = -half[0];
        inv[1] = -half[1];
        inv[2] = -half[2];
        inv[3] = half[3];
        double qr[4];
        lisqxq(qr, q, inv);  // q followed by the inverse turn
        std::memcpy(rec->qr, qr, sizeof qr);
        std::memcpy(rec->q_trk, half, sizeof half);
        run("target take");
        EXPECT_NEAR(rec->target_ra, c.ra, 1e-9);
        EXPECT_NEAR(rec->target_dec, c.dec, 1e-9);
        EXPECT_NEAR(rec->target_roll, c.roll, 1e-9);
    }
}

TEST_F(CmdTest, InitSetsTheBoardFromTheRecord)
{
    // frames set writes 3 to the board, then the record is changed to 4. init must write the board
    // from the record, and it zeroes the first DAC.
    run("dac1 set 100; frames set 3");
    rec->nframes = 4;
    run("init");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rec->dac[0], 0);
    EXPECT_EQ(board_dac(b, 0), 0);
    EXPECT_EQ(board_frames(b), 4);
}

TEST_F(CmdTest, SaveThenReloadRestoresToTheFormatsPrecision)
{
    // The settings file lives in home/zq4m under the test root, which must exist before save.
    ASSERT_EQ(std::system(("mkdir -p " + zq4m_test_root() + "/home/zq4m").c_str()), 0);
    run("align e313 z1 set 123d 45' 6.7891\"; align e313 x set -0d 0' 1.2345\"; align e313 z2 set 359.9999d");
    run("shim yaw set -3'; shim pitch set 0.0004\"; shim roll set 1d");
    run("yaw window set 21'; pitch window set 19.5'; roll window set 3d 20' 0.0005\"");
    run("magnitude window set 7.1234567; magnitude m0 set -0.5");
    run("target ra set 23h 59m 59.9999s; target dec set -89d 59' 59.999\"; target roll set 0.5\"");
    run("acquire save off; filename wrap on; base set 77; blobflux set 1234; blobsize set 20");
    zq4m_status_set(rec.get(), ZQ4M_ST_PACKETS);
    EXPECT_EQ(run("save"), "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(zq4m_status_get(rec.get()) & ZQ4M_ST_PACKETS) << "packets bit as it was";
    zq4m_status_clear(rec.get(), ZQ4M_ST_PACKETS);

    std::string text = zq4m_read_file(zq4m_path(ZQ4M_SETTINGS_FILE));
    // Angles are written as signed degrees, minutes and seconds with three decimals. -0d 0'
    // 1.2345" keeps its minus sign as -00D, and 359.9999d becomes 359D 59' 59.640".
    EXPECT_EQ(text.substr(0, text.find("\n\nshim")),
              "align e313 z1 set +123D 45' 06.789\"\nalign e313 x set -00D 00' 01.234\"\n"
              "align e313 z2 set +359D 59' 59.640\"");
    EXPECT_NE(text.find("\n\nmagnitude window set 7.123457\nmagnitude m0 set -0.500000\n\n"), std::string::npos);
    // Right ascension is written with a space in place of a sign, and 59.9999s is written as
    // 59.999S.
    EXPECT_NE(text.find("\n\ntarget ra set  23H 59M 59.999S\ntarget dec set -89D 59' 59.999\"\n"), std::string::npos)
        << text;
    // blobsize 20 was stored as 21 by the rounding rule, and 21 is what is saved.
    EXPECT_EQ(text.substr(text.find("acquire save")),
              "acquire save off\nfilename wrap on\nbase set 77\nblobflux set 1234\nblobsize set 21\n\n");

    // Every field is then changed, so reload has to restore each one from the file rather than
    // leave it as it was.
    zq4813_rec saved = *rec;
    run("reset; shim yaw set 1d; target ra set 1h; target dec set 1d; target roll set 1d; acquire save on");
    run("filename wrap off; base set 1; blobflux set 1; blobsize set 1");
    EXPECT_EQ(run("reload"), "");
    EXPECT_EQ(err, "");
    // The tolerances are one unit of the last written digit: 0.001 arcsecond, and 0.001 second of
    // time in radians.
    const double arcsec = DEG / 3600, msec_arc = 0.001 * arcsec, msec_time = 0.001 / 3600 * PI / 12;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(rec->align[i], saved.align[i], msec_arc) << i;
        EXPECT_NEAR(rec->shim[i], saved.shim[i], msec_arc) << i;
    }
    EXPECT_NEAR(rec->yaw_window, saved.yaw_window, msec_arc);
    EXPECT_NEAR(rec->pitch_window, saved.pitch_window, msec_arc);
    EXPECT_NEAR(rec->roll_window, saved.roll_window, msec_arc);
    EXPECT_NEAR(rec->magnitude_window, saved.magnitude_window, 1e-6);
    EXPECT_NEAR(rec->magnitude_m0, saved.magnitude_m0, 1e-6);
    EXPECT_NEAR(rec->target_ra, saved.target_ra, msec_time);
    EXPECT_NEAR(rec->target_dec, saved.target_dec, msec_arc);
    EXPECT_NEAR(rec->target_roll, saved.target_roll, msec_arc);
    // Of the two bits, only filename wrap comes back on.
    EXPECT_EQ(zq4m_status_get(rec.get()) & (ZQ4M_ST_ACQ_SAVE | ZQ4M_ST_FILENAME_WRAP), ZQ4M_ST_FILENAME_WRAP);
    EXPECT_EQ(rec->base_id, 77);
    EXPECT_EQ(rec->blobflux, 1234);
    EXPECT_EQ(rec->blobsize, 21);

    // reload replays after the rest of its line; a reload inside the file is not followed
    {
        std::ofstream f(zq4m_path(ZQ4M_SETTINGS_FILE), std::ios::app);
        f << "reload\nnoop\n";
    }
    EXPECT_EQ(run("reload; noop"), "noop\nnoop\n");
    EXPECT_EQ(rc, 0);
}

TEST_F(CmdTest, ReloadSkipsAnOverlongLineWholeAndEndsALineAtANulByte)
{
    // The second line is longer than the command buffer: before, its last 80 bytes ran as a
    // command of their own. A NUL byte ends the first line's text; its rest never runs.
    std::string text("noop\0; noop\n", 12);
    text += std::string(1100, 'a') + "; noop\n";
    text += "noop\r\n";
    std::filesystem::create_directories(zq4m_path("/home/zq4m"));
    {
        std::ofstream f(zq4m_path(ZQ4M_SETTINGS_FILE), std::ios::binary);
        f << text;
    }
    // The line with the NUL runs as just "noop" and the overlong second line is dropped whole.
    // "noop\r\n" gives the second noop.
    EXPECT_EQ(run("reload"), "noop\nnoop\n");
    EXPECT_EQ(err, "reload: zq4813.tcl line 2 longer than 1022 bytes, skipped\n");
    EXPECT_EQ(rc, 0);

    // Lines that just fit run; the reader counts lines across skipped ones.
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    char line[16];
    int number = 0;
    std::vector<std::string> got;
    err = capture_fd(2, [&] {
        while (zq4m_settings_line(f, line, sizeof line, &number, "t"))
            got.push_back(line);
    });
    std::fclose(f);
    EXPECT_EQ(got, (std::vector<std::string>{"noop", "noop\r\n"}));
    EXPECT_EQ(number, 3);
    EXPECT_EQ(err, "t: zq4813.tcl line 2 longer than 14 bytes, skipped\n");
}

TEST_F(CmdTest, SaveFailureWritesNothingAndSaysWhy)
{
    zq4m_status_set(rec.get(), ZQ4M_ST_PACKETS);
    std::string out;
    err = capture_fd(2, [&] { EXPECT_EQ(zq4m_cmd_save("/home/zq4m/no/such/dir/zq4813.tcl"), -1); });
    // With packets set, the error text is framed and starts with "QXV" instead of the plain
    // message.
    EXPECT_EQ(err.rfind("QXV", 0), 0u) << "framed while packets is set";
    zq4m_status_clear(rec.get(), ZQ4M_ST_PACKETS);
    err = capture_fd(2, [&] { zq4m_cmd_save("/home/zq4m/no/such/dir/zq4813.tcl"); });
    // The message names the path and is followed by the system error for it.
    EXPECT_EQ(err,
              "can't open save file /home/zq4m/no/such/dir/zq4813.tcl\n"
              "/home/zq4m/no/such/dir/zq4813.tcl: No such file or directory\n");
    unlink(zq4m_path(ZQ4M_SETTINGS_FILE).c_str());
    // A missing settings file is reported on err, yet reload still returns 0.
    run("reload");
    EXPECT_EQ(err, "reload: No such file or directory\n");
    EXPECT_EQ(rc, 0);
}

}  // namespace
