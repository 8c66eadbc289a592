// Scenario files: every keyword read into its setting, every fault refused with its line.
#include "emu/scenario.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "plat/testutil.h"

namespace {
// The same conversion the reader uses, so the expected radians match the stored ones.
constexpr double D2R = 3.14159265358979323846 / 180.0;

// All messages are named "scn", so they start "scn:<line>:". The buffer starts empty, so a
// successful parse hands back an empty err.
int parse(emu_scenario* s, const char* text, std::string* err)
{
    char buf[512] = "";
    int r = emu_scenario_parse(s, text, std::strlen(text), "scn", buf, sizeof buf);
    *err = buf;
    return r;
}
}  // namespace

TEST(EmuScenario, EveryKeyword)
{
    const char* text =
        "# a full scenario\n"
        "seed 0x10\n"
        "pointing 83.8 -5.4 12   # Orion\n"
        "rate 0.01 -0.02 0.5\n"
        "jitter 3.6\n"
        "psf 1.2\n"
        "background 20\n"
        "read_noise 2.5\n"
        "electrons 3\n"
        "flux_ref 17.5\n"
        "hot 10 20 99\n"
        "hot_random 4 60\n"
        "duration 12.5\n"
        "\n"
        "stop 5 2.5\n"
        "dibs 1.5 0xfb\n"
        "adc 0.5 9 1.25\n"
        "temp 3 41.5 35\n"
        "lose 1.5 11 3\n";
    auto s = std::make_unique<emu_scenario>();
    std::string err;
    ASSERT_EQ(parse(s.get(), text, &err), 0) << err;
    // The seed was written as hex 0x10.
    EXPECT_EQ(s->seed, 16u);
    EXPECT_DOUBLE_EQ(s->ra, 83.8 * D2R);
    EXPECT_DOUBLE_EQ(s->dec, -5.4 * D2R);
    EXPECT_DOUBLE_EQ(s->roll, 12 * D2R);
    EXPECT_DOUBLE_EQ(s->rate[0], 0.01 * D2R);
    EXPECT_DOUBLE_EQ(s->rate[1], -0.02 * D2R);
    EXPECT_DOUBLE_EQ(s->rate[2], 0.5 * D2R);
    // 3.6 arcseconds is 0.001 degree.
    EXPECT_DOUBLE_EQ(s->jitter, 0.001 * D2R);
    EXPECT_DOUBLE_EQ(s->noise.psf_sigma, 1.2);
    EXPECT_DOUBLE_EQ(s->noise.background, 20);
    EXPECT_DOUBLE_EQ(s->noise.read_noise, 2.5);
    EXPECT_DOUBLE_EQ(s->noise.electrons, 3);
    EXPECT_DOUBLE_EQ(s->flux_ref, 17.5);
    EXPECT_DOUBLE_EQ(s->duration, 12.5);
    // One fixed pixel plus four random ones. The fixed one comes first because random pixels are
    // placed after all lines are read.
    ASSERT_EQ(s->nhot, 5);
    EXPECT_EQ(s->hot[0].x, 10);
    EXPECT_EQ(s->hot[0].y, 20);
    EXPECT_EQ(s->hot[0].level, 99);
    // Random pixels take the hot_random level and land inside the active area.
    for (int i = 1; i < 5; i++) {
        EXPECT_EQ(s->hot[i].level, 60);
        EXPECT_LT(s->hot[i].x, EMU_NX);
        EXPECT_LT(s->hot[i].y, EMU_NY);
    }
    // Events in time order; equal times keep the file's order.
    ASSERT_EQ(s->nevents, 5);
    EXPECT_EQ(s->event[0].kind, EMU_EV_ADC);
    EXPECT_EQ(s->event[0].a, 9);
    EXPECT_DOUBLE_EQ(s->event[0].v, 1.25);
    EXPECT_EQ(s->event[1].kind, EMU_EV_DIBS);
    EXPECT_EQ(s->event[1].a, 0xfb);
    EXPECT_EQ(s->event[2].kind, EMU_EV_LOSE);
    EXPECT_EQ(s->event[2].a, 11);
    EXPECT_EQ(s->event[2].b, 3);
    // The processor's 41.5 goes into v and the board's 35 into a.
    EXPECT_EQ(s->event[3].kind, EMU_EV_TEMP);
    EXPECT_DOUBLE_EQ(s->event[3].v, 41.5);
    EXPECT_EQ(s->event[3].a, 35);
    EXPECT_EQ(s->event[4].kind, EMU_EV_STOP);
    EXPECT_DOUBLE_EQ(s->event[4].t, 5.0);
    EXPECT_DOUBLE_EQ(s->event[4].v, 2.5);
    EXPECT_EQ(s->event[4].line, 15);

    // Random hot pixels follow the seed, wherever the seed line stands.
    auto s2 = std::make_unique<emu_scenario>();
    // Same seed value 16, written last and in decimal, with the hot lines swapped: the random
    // pixels must land where they did in s.
    ASSERT_EQ(parse(s2.get(), "hot_random 4 60\nhot 10 20 99\nseed 16\n", &err), 0) << err;
    ASSERT_EQ(s2->nhot, 5);
    EXPECT_EQ(s2->hot[0].x, 10);
    for (int i = 1; i < 5; i++) {
        EXPECT_EQ(s2->hot[i].x, s->hot[i].x);
        EXPECT_EQ(s2->hot[i].y, s->hot[i].y);
    }
    // s2 is reused, and parse overwrites it whole. With seed 17 its four random pixels sit at
    // indices 0..3 and are compared with s's at 1..4. At least one must differ.
    ASSERT_EQ(parse(s2.get(), "hot_random 4 60\nseed 17\n", &err), 0) << err;
    bool differ = false;
    for (int i = 0; i < 4; i++)
        differ |= s2->hot[i].x != s->hot[i + 1].x || s2->hot[i].y != s->hot[i + 1].y;
    EXPECT_TRUE(differ);
}

// An empty text is not an error: it yields emu_scenario_defaults.
TEST(EmuScenario, EmptyTextGivesTheDefaults)
{
    auto s = std::make_unique<emu_scenario>();
    std::string err;
    ASSERT_EQ(parse(s.get(), "", &err), 0);
    EXPECT_EQ(s->seed, 1u);
    EXPECT_DOUBLE_EQ(s->dec, 90 * D2R);
    EXPECT_DOUBLE_EQ(s->noise.psf_sigma, EMU_NOISE_DEFAULT.psf_sigma);
    EXPECT_DOUBLE_EQ(s->flux_ref, 17.232);
    EXPECT_EQ(s->nevents, 0);
    EXPECT_EQ(s->nhot, 0);
}

// Each message is matched as a substring, since the reader appends the keyword's usage after it.
TEST(EmuScenario, FaultsNameTheLineAndLeaveTheScenarioAlone)
{
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"seed 1\nfly 3\n", "scn:2: unknown keyword \"fly\""},
        {"pointing 10 20\n", "scn:1: pointing takes 3 values, got 2"},
        {"\n\npointing 10 x 0\n", "scn:3: pointing: \"x\" is not a number"},
        {"pointing 10 91 0\n", "scn:1: pointing: declination outside -90..90"},
        {"seed 1\nseed 2\n", "scn:2: seed given twice (first on line 1)"},
        {"seed -4\n", "scn:1: seed: not an unsigned integer"},
        {"seed 1.5\n", "scn:1: seed: not an unsigned integer"},
        {"psf 0\n", "scn:1: psf: width outside 0.05..7 pixels"},
        {"hot 740 10 50\n", "scn:1: hot: pixel outside the 740 x 460 active area"},
        {"hot 10 10 0\n", "scn:1: hot: level outside 1..255"},
        {"dibs 1 256\n", "scn:1: dibs: value outside 0..255"},
        {"dibs -1 3\n", "scn:1: dibs: time before the start"},
        {"adc 1 16 1.0\n", "scn:1: adc: input outside 0..15"},
        {"adc 1 3 5.5\n", "scn:1: adc: volts outside 0..5"},
        {"stop 4 0\n", "scn:1: stop: stop must last more than 0 seconds"},
        {"lose 2 12 1\n", "scn:1: lose: line must be 10 (image start), 11 (vertical sync) or 15"},
        {"lose 2 10 0\n", "scn:1: lose: count outside 1..1000000"},
        {"rate 0 0 inf\n", "scn:1: rate: \"inf\" is not a number"},
        {"duration -1\n", "scn:1: duration: negative duration"},
        {"temp 1 40 35.5\n", "scn:1: temp: board temperature is whole degrees"},
        // Values whose conversion to frames would overflow, and angles out of range.
        {"stop 1 1e300\n", "scn:1: stop: stop beyond 10000000 seconds"},
        {"stop 1e300 1\n", "scn:1: stop: time beyond 10000000 seconds"},
        {"dibs 1e20 3\n", "scn:1: dibs: time beyond 10000000 seconds"},
        {"duration 1e300\n", "scn:1: duration: duration beyond 10000000 seconds"},
        {"pointing 360 0 0\n", "scn:1: pointing: right ascension outside 0 to below 360"},
        {"pointing -1 0 0\n", "scn:1: pointing: right ascension outside 0 to below 360"},
        {"pointing 10 0 400\n", "scn:1: pointing: roll outside -360..360"},
        // Bytes that are not text are named, never echoed raw.
        {"seed 1\nfl\x01y 3\n", "scn:2: byte 0x01 at column 3 is not text"},
        {"f\xffly 3\n", "scn:1: byte 0xFF at column 2 is not text"},
        {"jump 5 10 -91 0\n", "scn:1: jump: declination outside -90..90"},
        {"jump -1 10 20 0\n", "scn:1: jump: time before the start"},
        {"jump 5 10 20\n", "scn:1: jump takes 4 values, got 3"},
        {"slew 5 0 91 0\n", "scn:1: slew: rate beyond 90 degrees per second"},
        {"slew 5 0 0 nan\n", "scn:1: slew: \"nan\" is not a number"},
    };
    auto s = std::make_unique<emu_scenario>();
    std::string err;
    // A good scenario to compare against. Every failed parse below must leave its seed and roll as
    // they were.
    ASSERT_EQ(parse(s.get(), "seed 77\npointing 1 2 3\n", &err), 0);
    for (const auto& c : cases) {
        // Every case is refused, and the message names the line and the problem.
        EXPECT_EQ(parse(s.get(), c.text, &err), -1) << c.text;
        EXPECT_NE(err.find(c.want), std::string::npos) << "for " << c.text << "got: " << err;
        // Nothing half-configured: the earlier scenario is intact.
        EXPECT_EQ(s->seed, 77u);
        EXPECT_DOUBLE_EQ(s->roll, 3 * D2R);
    }
    char buf[256];
    // Loading a missing file fails, and the message names the path.
    EXPECT_EQ(emu_scenario_load(s.get(), "/nonexistent/x.scn", buf, sizeof buf), -1);
    EXPECT_NE(std::string(buf).find("/nonexistent/x.scn: can't open"), std::string::npos) << buf;

    // A NUL byte does not silently end the line: "seed 1<NUL>junk" is refused.
    static const char nul[] = "seed 1\0 junk\npointing 5 5 5\n";
    char e2[256] = "";
    EXPECT_EQ(emu_scenario_parse(s.get(), nul, sizeof nul - 1, "scn", e2, sizeof e2), -1);
    EXPECT_NE(std::string(e2).find("scn:1: byte 0x00 at column 7 is not text"), std::string::npos) << e2;
    // Other bytes above 0x7E are fine in a comment.
    EXPECT_EQ(parse(s.get(), "seed 9 # 5\xc2\xb0 east\n", &err), 0) << err;
    EXPECT_EQ(s->seed, 9u);
}

// Files: exactly 1 MiB is read, one byte more is refused; a directory gets the reason.
TEST(EmuScenario, FileLimitsAndReasons)
{
    // Comment lines of 7 bytes are added while another fits, then newlines pad the text to exactly
    // EMU_SCENARIO_MAX_BYTES.
    const std::string& root = zq4m_test_root();
    auto s = std::make_unique<emu_scenario>();
    char err[512] = "";
    std::string path = root + "/big.scn";
    std::string text = "seed 5\n";
    while (text.size() + 8 <= EMU_SCENARIO_MAX_BYTES)
        text += "# ....\n";
    text.append(EMU_SCENARIO_MAX_BYTES - text.size(), '\n');
    ASSERT_EQ(text.size(), EMU_SCENARIO_MAX_BYTES);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    EXPECT_EQ(emu_scenario_load(s.get(), path.c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(s->seed, 5u);
    // One more byte pushes the file past the limit, so loading must now fail.
    f = std::fopen(path.c_str(), "ab");
    std::fputc('\n', f);
    std::fclose(f);
    EXPECT_EQ(emu_scenario_load(s.get(), path.c_str(), err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("big.scn: larger than 1 MiB"), std::string::npos) << err;
    // Loading a directory reports the system's reason.
    EXPECT_EQ(emu_scenario_load(s.get(), root.c_str(), err, sizeof err), -1);
    EXPECT_NE(std::string(err).find(": can't read: Is a directory"), std::string::npos) << err;
}

TEST(EmuScenario, JumpsAndSlewsShapeTheAttitudeOverTime)
{
    // The events are written out of time order on purpose. After sorting they are the slew at 10,
    // the jump at 20 and the slew at 30.
    auto s = std::make_unique<emu_scenario>();
    std::string err;
    // Slew from the start pointing, settle at 10 s, jump at 20 s, slew again from 30 s.
    ASSERT_EQ(parse(s.get(),
                    "pointing 83.8 -1.2 0\nrate 0 0 0.5\nslew 30 0.1 0 0\njump 20 200 45 30\nslew 10 0 0 0\n",
                    &err),
              0)
        << err;
    ASSERT_EQ(s->nevents, 3);
    EXPECT_EQ(s->event[0].kind, EMU_EV_SLEW);
    EXPECT_EQ(s->event[1].kind, EMU_EV_JUMP);
    EXPECT_DOUBLE_EQ(s->event[1].w[1], 45 * D2R);
    auto pointing = [&](double t, double* ra, double* dec, double* roll, double* rate) {
        double A[9];
        emu_scenario_attitude(s.get(), t, A, rate);
        emu_matrix_pointing(A, ra, dec, roll);
    };
    double ra, dec, roll, w[3];
    // At 0 s no event has fired: the attitude is the pointing and the rate is the rate line's.
    pointing(0, &ra, &dec, &roll, w);
    EXPECT_NEAR(ra, 83.8 * D2R, 1e-9);
    EXPECT_NEAR(w[2], 0.5 * D2R, 1e-15);
    // Turning about the boresight: the roll grows 0.5 degree a second for 10 s, then holds.
    pointing(5, &ra, &dec, &roll, w);
    EXPECT_NEAR(std::fabs(std::remainder(roll, 2 * M_PI)), 2.5 * D2R, 1e-9);
    // The slew at 10 s stopped the turn at 5 degrees. Right ascension never moved, and the rate is
    // exactly zero.
    pointing(15, &ra, &dec, &roll, w);
    EXPECT_NEAR(std::fabs(std::remainder(roll, 2 * M_PI)), 5 * D2R, 1e-9);
    EXPECT_NEAR(ra, 83.8 * D2R, 1e-9);
    EXPECT_EQ(w[2], 0.0);
    // After the jump, the new pointing exactly, until the next slew moves it.
    pointing(25, &ra, &dec, &roll, w);
    EXPECT_NEAR(ra, 200 * D2R, 1e-9);
    EXPECT_NEAR(dec, 45 * D2R, 1e-9);
    EXPECT_NEAR(roll, 30 * D2R, 1e-9);
    // One second at 0.1 deg/s about x must move right ascension and declination together by more
    // than 0.05 degree.
    pointing(31, &ra, &dec, &roll, w);
    EXPECT_NEAR(w[0], 0.1 * D2R, 1e-15);
    EXPECT_GT(std::fabs(dec - 45 * D2R) + std::fabs(ra - 200 * D2R), 0.05 * D2R);
    // Without events the attitude is the pointing turned by the rate, as before.
    ASSERT_EQ(parse(s.get(), "pointing 10 20 30\nrate 0.01 -0.02 0.03\n", &err), 0);
    double A[9], B[9], A0[9];
    emu_scenario_attitude(s.get(), 7.5, A, nullptr);
    emu_pointing_matrix(A0, 10 * D2R, 20 * D2R, 30 * D2R);
    const double phi[3] = {0.01 * D2R * 7.5, -0.02 * D2R * 7.5, 0.03 * D2R * 7.5};
    emu_rotate(B, A0, phi);
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(A[i], B[i], 1e-14);
}

// The scenarios shipped in data/ stay readable.
TEST(EmuScenario, ExamplesParse)
{
    // Every example scenario shipped with the emulator must still load without a fault.
    for (const char* name : {"orion.scn", "slew.scn", "drift.scn", "faults.scn", "lost.scn"}) {
        auto s = std::make_unique<emu_scenario>();
        char err[256] = "";
        std::string path = std::string(ZQ4M_EMU_SCENARIOS) + "/" + name;
        EXPECT_EQ(emu_scenario_load(s.get(), path.c_str(), err, sizeof err), 0) << err;
    }
}
