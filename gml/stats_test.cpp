/*
 * Tests the statistics worker against a board model's RAM B. One test uses a flat image to check
 * that nothing is published before the 33rd sample. Another replays a seeded random() sequence to
 * predict every read and the final 32-sample window. The third checks how zq4m_gml_cycle handles a
 * frame set aside for compression and a disabled capture. SetUp resets the statistics before each
 * test.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gml/gml.h"
#include "hw/hw_fixture.h"

namespace {
struct Gml : HwBanks {
    std::uint8_t* window = nullptr;
    void SetUp() override
    {
        HwBanks::SetUp();
        window = ramb;
        zq4m_gml_reset(rec.get());
    }
    void fill(std::uint8_t (*value)(long offset))
    {
        // Writes value(a) into every bank offset, then reports the change to the board model.
        std::uint8_t* bank = board_bank(b, ZQ4M_BOARD_RAMB);
        for (long a = 0; a < ZQ4M_BANK_SIZE; ++a)
            bank[a] = value(a);
        board_bank_changed(b, ZQ4M_BOARD_RAMB);
    }
    double stat(int i) const
    {
        double v[2];
        // Read through a local copy, the same way publish writes the field.
        std::memcpy(v, rec->gml_stats, sizeof v);
        return v[i];
    }
};

// Bank offset of active pixel (x, y), written out from the interlaced layout.
long offset_of(int x, int y)
{
    int r = 40 + y;
    int line = (r % 2 == 0) ? r / 2 : 263 + r / 2;
    return static_cast<long>(line) * 910 + 210 + x;
}
}  // namespace

TEST_F(Gml, UniformImagePublishesFromThe33rdSample)
{
    fill([](long) -> std::uint8_t { return 100; });
    for (int i = 0; i < 32; ++i)
        zq4m_do_gml_image_stats("t", ZQ4M_RAMB_PAGE, window, ZQ4M_RAM_WINDOW, rec.get());
    // 32 samples fill the ring but publish nothing, so the reset's zeros remain.
    EXPECT_EQ(stat(0), 0.0);
    EXPECT_EQ(stat(1), 0.0);
    zq4m_do_gml_image_stats("t", ZQ4M_RAMB_PAGE, window, ZQ4M_RAM_WINDOW, rec.get());
    EXPECT_EQ(stat(0), 100.0);
    EXPECT_EQ(stat(1), 0.0);
}

TEST_F(Gml, StatisticsAreThoseOfTheLast32Samples)
{
    // Every offset has its own value, so a sample read from the wrong page shows.
    fill([](long a) -> std::uint8_t { return static_cast<std::uint8_t>((a * 7 + a / 32768) % 251); });
    // With the same seed, the worker makes the same random() calls (x, then y), so want predicts
    // each read in order, assuming a 740 by 460 geometry.
    srandom(1234);
    std::vector<int> want;
    for (int i = 0; i < 40; ++i) {
        int x = static_cast<int>(random() % 740);
        int y = static_cast<int>(random() % 460);
        long a = offset_of(x, y);
        want.push_back(static_cast<int>((a * 7 + a / 32768) % 251));
    }
    srandom(1234);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(zq4m_do_gml_image_stats("t", ZQ4M_RAMB_PAGE, window, ZQ4M_RAM_WINDOW, rec.get()), want[i]) << i;
    double s = 0, ss = 0;
    // After 40 samples the ring holds samples 8 to 39.
    for (int i = 8; i < 40; ++i) {
        s += want[i];
        ss += double(want[i]) * want[i];
    }
    double mean = s / 32;
    double sd = std::sqrt((ss - 32 * mean * mean) / 31);
    EXPECT_NEAR(stat(0), mean, 1e-9);
    EXPECT_NEAR(stat(1), sd, 1e-9);
}

TEST_F(Gml, CycleFollowsTheBankWishAndTheCompressionFrame)
{
    fill([](long) -> std::uint8_t { return 50; });
    rec->ramb_status = ZQ4M_BANK_ENABLE;
    for (int i = 0; i < 40; ++i)
        zq4m_gml_cycle("t", rec.get(), window);
    EXPECT_EQ(stat(0), 50.0);
    EXPECT_TRUE(board_capture_enabled(b, ZQ4M_BOARD_RAMB)) << "capture restored to the commanded state";

    // A frame set aside for compression: no sample this cycle.
    rec->pit_pending = 1;
    // The sample count is taken before the pending frame to show that the cycle adds none.
    int n = zq4m_gml_samples();
    zq4m_gml_cycle("t", rec.get(), window);
    EXPECT_EQ(zq4m_gml_samples(), n);

    // Capture disabled by command: the next release resets the statistics.
    rec->pit_pending = 0;
    rec->ramb_status = 0;
    zq4m_gml_cycle("t", rec.get(), window);
    // Turning the bank off in the record makes the next cycle reset the count and both published
    // values.
    EXPECT_EQ(zq4m_gml_samples(), 0);
    EXPECT_EQ(stat(0), 0.0);
    EXPECT_EQ(stat(1), 0.0);
}
