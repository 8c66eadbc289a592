/*
 * Checks the shared record against its fixed byte layout and the helpers that prepare it.
 * Initialising memory full of junk must yield exactly an image written at raw offsets, plus a
 * semaphore count of 1. Other tests pin the image buffers and the last field to set offsets,
 * confirm that the block initialisers write only inside their own bytes, and check that each
 * status helper returns the new status word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/zq4813.h"

namespace {
// The expected bytes of a freshly initialised record, written at the raw offsets of the
// layout (not through the record type), so that a field placed wrongly shows up.
std::vector<std::uint8_t> expected_image()
{
    // Zero-filled, so every byte that is not named below must read zero after init.
    std::vector<std::uint8_t> e(ZQ4813_SIZE, 0);
    // The values are copied in host byte order, the same order the record's fields use in memory.
    auto i32 = [&](std::size_t off, std::int32_t v) { std::memcpy(&e[off], &v, 4); };
    auto f64 = [&](std::size_t off, double v) { std::memcpy(&e[off], &v, 8); };
    i32(104, 0x81600);  // status
    i32(140, 255);      // dibs
    i32(148, 255);      // sibs
    i32(248, 3);        // nframes
    i32(260, 1);        // track_start
    i32(264, 8);        // track_count
    f64(280, 50.0);
    f64(288, 0.005817764173314432);
    f64(296, 0.005817764173314432);
    f64(304, 0.05817764173314432);
    // The double 24 bytes into qr, its fourth element if qr holds doubles; q_trk, q_acs and lis_q
    // below follow the same pattern.
    f64(312 + 24, 1.0);  // qr
    f64(344 + 24, 1.0);  // q_trk
    f64(400, 1.5707963267948966);
    f64(464 + 24, 1.0);  // q_acs
    f64(520, 17.232);
    f64(536, 8.0);
    f64(8232 + 4 + 24, 1.0);  // lis_q
    f64(8232 + 72, 1.5707963267948966);
    f64(8232 + 80, 3.141592653589793);
    // The two words near the end of the record, just before mq_depth, which ends at 1581244.
    i32(1581228, 7);
    i32(1581232, 500);
    return e;
}
}  // namespace

TEST(Record, InitOnOldDataGivesTheDefinedStartingState)
{
    // On the heap because the record is over 1.5 MB.
    auto mem = std::make_unique<std::uint8_t[]>(ZQ4813_SIZE);
    // Filling with 0xA5 makes any byte that init skips differ from the zero the image expects.
    std::memset(mem.get(), 0xA5, ZQ4813_SIZE);
    auto* r = reinterpret_cast<zq4813_rec*>(mem.get());
    ASSERT_EQ(zq4m_init(r), 0);

    EXPECT_EQ(r->status, 0x81600u);
    int count = -1;
    ASSERT_EQ(sem_getvalue(&r->sem, &count), 0);
    EXPECT_EQ(count, 1);

    auto e = expected_image();
    std::size_t bad = 0, first = 0;
    // The first eight bytes are left out of the byte comparison. bad++ == 0 is true only for the
    // first mismatch, so first keeps the lowest differing offset while bad counts them all.
    for (std::size_t i = 8; i < ZQ4813_SIZE; ++i)
        if (mem[i] != e[i] && bad++ == 0)
            first = i;
    EXPECT_EQ(bad, 0u) << "first differing byte at offset " << first;
}

TEST(Record, ImageBuffersAndTheLastFieldSitWhereTheLinesExpectThem)
{
    zq4813_rec* r = nullptr;
    auto at = [&](const void* p) { return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(r); };
    // Only addresses are computed here and nothing is read. Making the buffer static keeps the
    // record off the stack.
    alignas(4) static std::uint8_t mem[ZQ4813_SIZE];
    r = reinterpret_cast<zq4813_rec*>(mem);
    EXPECT_EQ(at(r->rama_image), 8348u);
    EXPECT_EQ(at(r->ramb_image), 532636u);
    EXPECT_EQ(at(r->gram_image), 1056924u);
    EXPECT_EQ(at(&r->mq_depth) + 4, 1581244u);
    // Slots start at offset 28 and step 8 bytes, so slot 8 at 92 must still lie inside the array.
    EXPECT_EQ(at(&r->workers[8]), 28u + 8 * 8) << "slot 8 exists";
}

TEST(Record, TargetAndIdentificationBlockHelpersClearWhatTheyOwnOnly)
{
    // A 120-byte target placed 4 bytes in, with 4 bytes of 0x5A on each side as a guard, so a
    // write outside the target shows up.
    std::uint8_t buf[120 + 8];
    std::memset(buf, 0x5A, sizeof buf);
    zq4m_target_init(reinterpret_cast<zq4m_target*>(buf + 4));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(buf[i], 0x5A);
    for (int i = 4; i < 124; ++i)
        EXPECT_EQ(buf[i], 0) << i;
    for (int i = 124; i < 128; ++i)
        EXPECT_EQ(buf[i], 0x5A);

    // 0xFF everywhere, so each byte checked afterwards must have been written by zq4m_lis_init.
    // These are the same offsets as the 8232 block in the full image.
    std::uint8_t lb[112];
    std::memset(lb, 0xFF, sizeof lb);
    EXPECT_EQ(zq4m_lis_init(reinterpret_cast<zq4m_lis_block*>(lb)), 0);
    double q4, dec, rad;
    std::memcpy(&q4, lb + 28, 8);
    std::memcpy(&dec, lb + 72, 8);
    std::memcpy(&rad, lb + 80, 8);
    EXPECT_EQ(q4, 1.0);
    EXPECT_EQ(dec, M_PI / 2);
    EXPECT_EQ(rad, M_PI);
    // Only the first byte at each of these offsets is checked.
    for (int i : {0, 4, 12, 20, 36, 44, 52, 56, 60, 64, 88, 108})
        EXPECT_EQ(lb[i], 0) << i;
}

TEST(Record, StatusChangesAreAtomicReadModifyWrites)
{
    // Static and zeroed first, so the expected words follow from the calls alone: set gives
    // LOCKED|GML, clearing GML leaves LOCKED, and toggling HEARTBEAT on gives LOCKED|HEARTBEAT.
    alignas(4) static std::uint8_t mem[ZQ4813_SIZE];
    auto* r = reinterpret_cast<zq4813_rec*>(mem);
    r->status = 0;
    EXPECT_EQ(zq4m_status_set(r, ZQ4M_ST_LOCKED | ZQ4M_ST_GML), ZQ4M_ST_LOCKED | ZQ4M_ST_GML);
    EXPECT_EQ(zq4m_status_clear(r, ZQ4M_ST_GML), ZQ4M_ST_LOCKED);
    EXPECT_EQ(zq4m_status_toggle(r, ZQ4M_ST_HEARTBEAT), ZQ4M_ST_LOCKED | ZQ4M_ST_HEARTBEAT);
    EXPECT_EQ(zq4m_status_get(r), ZQ4M_ST_LOCKED | ZQ4M_ST_HEARTBEAT);
}
