// Tests of the telemetry packet builders: every byte of the ACS, gml2 and hrtb packets for a
// record of known values, laid out here offset by offset from the packet tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/codec.h"
#include "lib/zq4813.h"
#include "tlm/tlm.h"

namespace {

// Static, 64-byte aligned storage for the record; the fixture points r at it and SetUp
// re-initialises it through zq4m_init before every test, so no values carry over between tests.
alignas(64) std::uint8_t storage[ZQ4813_SIZE];

// An expected packet, filled at absolute offsets.
struct Expect {
    std::vector<std::uint8_t> b;
    // Every byte starts as 0xEE, so an offset the expected layout forgets to fill shows up as a
    // mismatch in expect_same.
    explicit Expect(int n) : b(static_cast<std::size_t>(n), 0xEE) {}
    // Keeps only the low 8 bits, the way a U1 field narrows a wider value; b.at throws on an
    // offset past the packet, so a wrong offset in the layout cannot pass silently.
    void u1(int at, std::int64_t v) { b.at(at) = static_cast<std::uint8_t>(v & 0xFF); }
    // Big-endian, high byte first: u2(10, 0x12345) stores 0x23 at 10 and 0x45 at 11, since u1
    // drops the bits above the low byte.
    void u2(int at, std::int64_t v)
    {
        u1(at, v >> 8);
        u1(at + 1, v);
    }
    void u4(int at, std::int64_t v)
    {
        u2(at, v >> 16);
        u2(at + 2, v);
    }
    // Clamps to the signed 16-bit range before narrowing: 40000 gives 0x7FFF, -40000 gives -32768
    // = 0x8000, and -123 passes through as 0xFF85.
    void s2(int at, std::int64_t v) { u2(at, v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
    // Rounds to single precision first, then stores that bit pattern big-endian, so the expected
    // bytes match a 4-byte float field.
    void f4(int at, double v) { u4(at, std::bit_cast<std::uint32_t>(static_cast<float>(v))); }
    // A double is written as its high 32 bits, then its low 32 bits, giving 8 big-endian bytes.
    void f8(int at, double v)
    {
        std::uint64_t x = std::bit_cast<std::uint64_t>(v);
        u4(at, static_cast<std::int64_t>(x >> 32));
        u4(at + 4, static_cast<std::int64_t>(x & 0xFFFFFFFF));
    }
    void bytes(int at, std::initializer_list<int> v)
    {
        for (int x : v)
            u1(at++, x);
    }
    // Header of a GSE packet (two length bytes), CRC left for later.
    void gse_head(int len0, int len1, int type, const zq4813_rec* r)
    {
        // Two length bytes put the address (8) at byte 5 and the type at byte 6. Bytes 7 and 8
        // stay at 0xEE until crc(7) fills them, so crc must be the last call made.
        bytes(0, {'Q', 'X', 'V', len0, len1, 8, type});
        u1(9, r->tracker_id);
        u1(10, 0);
        u2(11, r->tlm_count);
    }
    // The CRC over everything after the CRC field, stored in it.
    void crc(int at) { u2(at, zq4m_crc16(b.data() + at + 2, static_cast<int>(b.size()) - at - 2)); }

    // Target blocks (offsets within the block from the target block table).
    void target_head(int at, const zq4m_target& t)
    {
        // The sum is formed in double before the single rounding, as
        // Gml2TargetPositionsAreSummedInDoublePrecision requires.
        f4(at + 0, static_cast<double>(t.x) + t.dx);
        f4(at + 4, static_cast<double>(t.y) + t.dy);
        u1(at + 8, t.peak);
        u1(at + 9, t.background);
        u2(at + 10, t.flux);
    }
    void target_acq(int at, const zq4m_target& t)
    {
        target_head(at, t);
        u2(at + 12, t.star);
        u2(at + 14, t.votes);
    }
    void target_trk(int at, const zq4m_target& t, bool padded)
    {
        // Tracked block layout: head 0..11, the 49-byte box at 12..60, state 61, amplitude 62..63,
        // fwhm 64..67, and with padding four zero bytes at 68..71, for 72 bytes.
        target_head(at, t);
        for (int i = 0; i < 49; ++i)
            u1(at + 12 + i, t.box[i]);
        u1(at + 61, t.state);
        u2(at + 62, t.amplitude);
        f4(at + 64, t.fwhm);
        if (padded)
            u4(at + 68, 0);
    }
};

// Reports the first differing byte, which names the broken field.
void expect_same(const std::uint8_t* got, int n, const Expect& e)
{
    // ASSERT stops at the first differing byte, and that offset, read against the layout, names
    // the field that broke.
    ASSERT_EQ(n, static_cast<int>(e.b.size()));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(got[i], e.b[static_cast<std::size_t>(i)]) << "first difference at byte " << i;
}

// A target with values that tell every field apart; low bytes and low 16 bits differ from
// the full values so that the field widths show.
void fill_target(zq4m_target* t, int seed)
{
    // Seed 0 gives x + dx = 100 + 0.25 = 100.25, the value Gml2SlotsForCount0And13 reads back from
    // candidate 0.
    t->x = 100 + seed;
    t->y = 300 + 2 * seed;
    t->dx = 0.25 + seed / 64.0;
    t->dy = -0.375 - seed / 128.0;
    // The 0x100, 0x200, 0x10000, 0x30000 and 0x50000 terms sit above the field widths, so a field
    // sent wider or narrower than its slot changes the bytes.
    t->peak = 0x100 + 10 + seed;
    t->background = 0x200 + 20 + seed;
    t->flux = 0x10000 + 1000 * seed + 7;
    t->star = 0x30000 + 50 + seed;
    t->votes = 3 + seed;
    for (int i = 0; i < 49; ++i)
        t->box[i] = static_cast<std::uint8_t>(seed * 49 + i);
    t->state = 0x100 + seed % 13;
    t->amplitude = 0x50000 + 40 * seed;
    t->fwhm = 1.5 + seed / 32.0;
    // The reserved fields have no offset in any expected layout, so if the encoder sent them, the
    // -1 bytes would show as a mismatch.
    t->reserved0 = -1;
    t->reserved32 = -1;
}

struct EncodeTest : ::testing::Test {
    zq4813_rec* r = reinterpret_cast<zq4813_rec*>(storage);
    std::uint8_t buf[ZQ4M_TLM_BUFSIZE];

    void SetUp() override
    {
        zq4m_init(r);
        // 0xAA marks untouched output; several tests read bytes just past the packet to prove
        // nothing was written there.
        std::memset(buf, 0xAA, sizeof buf);
        r->tracker_id = 0x1A5;
        r->head_id = 0x2B6;
        r->base_id = 0x3C7;
        r->tlm_count = 0;
        for (int w = 0; w < ZQ4M_NWORKERS; ++w)
            r->workers[w].wcount = 0x100 * (w + 1) + 0x11 * w + 3;
        zq4m_status_set(r, 0x87654300);
        r->rama_status = 0x12345;
        r->ramb_status = 0x2ABCD;
        r->csr1 = 0x1F3;
        r->csr2 = 0x2E4;
        // Bit 2 is clear in 0xFB, so by default the ACS track-result byte holds the constant 12.
        r->dibs = 0xFB;
        r->sibs = 0xFF;
        r->dobs = 0x1B0;
        for (int i = 0; i < 8; ++i) {
            r->adc1[i] = 0x10000 + 0x111 * i;
            r->adc2[i] = 0x20000 + 0x222 * i + 5;
        }
        r->dac[0] = -123;
        r->dac[1] = 40000;    // saturates in gml2
        r->dac[2] = -40000;
        r->dac[3] = 4095;
        r->lis_stage = 0x102;
        r->seq_state = 0x204;
        r->acq_result = 0x1FE;
        r->nframes = 256;     // sent as 0
        r->shutter = 0x105;
        r->gain = 0x206;
        r->track_start = 0x301;
        r->track_count = 0x408;
        r->track_target = 0x502;
        r->nacq = 0x617;
        r->track_result = 0x709;
        r->yaw_window = 0.0058;
        r->pitch_window = 0.0059;
        r->roll_window = 0.058;
        const double qr[4] = {0.1, -0.2, 0.3, 0.9273618495495704};
        const double qt[4] = {-0.01, 0.02, -0.03, 0.9992996547};
        const double qa[4] = {0.5, -0.5, 0.5, 0.5000000001};
        for (int i = 0; i < 4; ++i) {
            r->qr[i] = qr[i];
            r->q_trk[i] = qt[i];
            r->q_acs[i] = qa[i];
        }
        r->track_offset[0] = 0.00071;
        r->track_offset[1] = -0.00042;
        r->target_ra = 1.25;
        r->target_dec = -0.5;
        r->target_roll = 0.125;
        r->shim[0] = 0.001;
        r->shim[1] = -0.002;
        r->shim[2] = 0.003;
        r->align[0] = 0.1;
        r->align[1] = 1.5;
        r->align[2] = -0.7;
        r->flux_ref = 17.2329;       // 17232.9 -> 17232
        r->magnitude_m0 = 70.0005;   // 70000.5 -> 70000 = 0x11170, low 16 bits 0x1170
        r->magnitude_window = 8.0;
        r->magnitude = 5.4321;
        for (int i = 0; i < ZQ4M_NTARGETS; ++i) {
            fill_target(&r->targets_acq[i], i);
            fill_target(&r->targets_trk[i], 100 + i);
        }
        r->lis.lis_busy = 0x101;
        r->lis.n_cam_triangles = 0x10203;
        r->lis.nxtabs = 0x20304;
        r->lis.ngood = 0x10C;
        r->lis.cat_ra = 2.5;
        r->lis.cat_dec = -0.75;
        r->lis.cat_radius = 0.1;
        r->lis.scat_size = 0x01020304;
        r->lis.scat_mtime = 0x11223344;
        r->lis.scat_crc = 0x1BEEF;
        r->lis.tcat_size = 0x05060708;
        r->lis.tcat_mtime = 0x55667788;
        r->lis.tcat_crc = 0x2CAFE;
        r->pit_pending = 0x301;
        const double st[2] = {37.9, 1.23};   // 37 and trunc(12.3) = 12
        // gml_stats is written byte-wise at its offset, the same way the encoder reads it, because
        // the field is not 8-aligned in the record.
        std::memcpy(reinterpret_cast<std::uint8_t*>(r) + offsetof(zq4813_rec, gml_stats), st, sizeof st);
        r->blobsize = 0x107;
        r->blobflux = 0x101F4;
        r->command_count = 0x2FF;
        r->mq_depth = 0x10005;
    }

    Expect expected_acs()
    {
        // ACS has a one-byte length (0x30 = 48 = 52 - 4), so its whole header sits one byte
        // earlier than a GSE header: the CRC field is at 6..7 and the tracker id is at 8.
        Expect e(52);
        e.bytes(0, {'Q', 'X', 'V', 0x30, 10, 16});
        e.u1(8, r->tracker_id);
        e.u1(9, 0);
        e.u2(10, r->tlm_count);
        e.u1(12, r->lis_stage);
        e.u1(13, r->seq_state);
        e.u1(14, r->lis.lis_busy);
        e.u1(15, r->pit_pending);
        // Mirrors the encoder's test of bit 2 in both dibs and sibs.
        e.u1(16, ((r->dibs & 4) && (r->sibs & 4)) ? r->track_result : 12);
        e.u1(17, r->sibs);
        e.u1(18, r->dibs);
        e.u1(19, r->dobs);
        for (int i = 0; i < 4; ++i)
            e.f8(20 + 8 * i, r->q_acs[i]);
        e.crc(6);
        return e;
    }

    // The gml2 packet from its table, with the sub-commutated row written out per k.
    Expect expected_gml2()
    {
        // Signed % matches the encoder's unsigned modulus only for counts that are not negative,
        // which covers every count the tests use. For 13: k = 5, m = 13, n = 13.
        const int c = r->tlm_count;
        const int k = c % 8, m = c % 24, n = c % 32;
        Expect e(261);
        e.gse_head(0x80, 0x02, 17, r);
        e.u1(13, r->lis_stage);
        e.u1(14, r->seq_state);
        e.u1(15, r->lis.lis_busy);
        e.u1(16, r->pit_pending);
        e.u1(17, r->track_result);
        e.u1(18, r->sibs);
        e.u1(19, r->dibs);
        e.u1(20, r->dobs);
        for (int i = 0; i < 4; ++i) {
            e.f4(21 + 4 * i, r->qr[i]);
            e.f4(37 + 4 * i, r->q_trk[i]);
        }
        e.u4(53, r->tlm_time_s);
        e.u4(57, r->status);
        e.u2(61, r->rama_status);
        e.u2(63, r->ramb_status);
        e.u1(65, r->acq_result);
        e.u1(66, 0);
        e.u2(67, r->tlm_time_ms);
        e.u1(69, r->csr1);
        e.u1(70, r->csr2);
        e.u1(71, r->workers[k].wcount);
        e.u1(72, 0);
        for (int i = 0; i < 4; ++i)
            e.s2(73 + 2 * i, r->dac[i]);
        e.f4(81, r->magnitude);
        e.u2(85, r->adc1[k]);
        e.u2(87, r->adc2[k]);
        const zq4m_lis_block& l = r->lis;
        // Each row k fills slot A at 89, B at 90, C at 91..92, D at 93, E at 97 and G at 257..260;
        // in row 7, slot D holds 0.0 and slot B holds 0.
        switch (k) {
        case 0:
            e.u1(89, r->nframes); e.u1(90, 5); e.u2(91, l.n_cam_triangles);
            e.f4(93, r->align[0]); e.f4(97, r->shim[0]); e.u4(257, l.scat_size);
            break;
        case 1:
            e.u1(89, r->shutter); e.u1(90, 9); e.u2(91, l.nxtabs);
            e.f4(93, r->align[1]); e.f4(97, r->shim[1]); e.u4(257, l.scat_mtime);
            break;
        case 2:
            // 17.2329 * 1000 truncates to 17232, which fits 16 bits unchanged.
            e.u1(89, r->gain); e.u1(90, r->head_id); e.u2(91, static_cast<std::int64_t>(r->flux_ref * 1000));
            e.f4(93, r->align[2]); e.f4(97, r->shim[2]); e.u4(257, l.tcat_size);
            break;
        case 3:
            e.u1(89, r->track_start); e.u1(90, r->base_id); e.u2(91, static_cast<std::int64_t>(r->magnitude_m0 * 1000));
            e.f4(93, r->yaw_window); e.f4(97, r->target_ra); e.u4(257, l.tcat_mtime);
            break;
        case 4: {
            double st[2];
            std::memcpy(st, reinterpret_cast<const std::uint8_t*>(r) + offsetof(zq4813_rec, gml_stats), sizeof st);
            e.u1(89, r->track_count); e.u1(90, l.ngood);
            // Row 4 splits slot C into two U1 values: trunc(37.9) = 37 and trunc(1.23 * 10) = 12.
            e.u1(91, static_cast<std::int64_t>(st[0])); e.u1(92, static_cast<std::int64_t>(st[1] * 10));
            e.f4(93, r->pitch_window); e.f4(97, r->target_dec);
            e.u2(257, l.scat_crc); e.u2(259, l.tcat_crc);
            break;
        }
        case 5:
            e.u1(89, r->track_target); e.u1(90, r->blobsize); e.u2(91, r->blobflux);
            e.f4(93, r->roll_window); e.f4(97, r->target_roll); e.f4(257, l.cat_ra);
            break;
        case 6:
            e.u1(89, r->nacq); e.u1(90, r->command_count); e.u2(91, r->mq_depth);
            e.f4(93, r->magnitude_window); e.f4(97, r->track_offset[0]); e.f4(257, l.cat_dec);
            break;
        case 7:
            e.u1(89, r->track_result); e.u1(90, 0); e.u2(91, 0);
            e.f4(93, 0.0); e.f4(97, r->track_offset[1]); e.f4(257, l.cat_radius);
            break;
        }
        // Blocks of 16, 72 and 68 bytes run from 101 to 257, where slot G begins: 101 + 16 = 117,
        // 117 + 72 = 189, 189 + 68 = 257.
        e.target_acq(101, r->targets_acq[n]);
        e.target_trk(117, r->targets_trk[k], true);
        e.target_trk(189, r->targets_trk[8 + m], false);
        e.crc(7);
        return e;
    }

    Expect expected_hrtb()
    {
        // 13 header bytes plus eight padded tracked blocks: 13 + 8 * 72 = 589.
        Expect e(589);
        e.gse_head(0xC8, 0x04, 18, r);
        for (int i = 0; i < 8; ++i)
            e.target_trk(13 + 72 * i, r->targets_trk[i], true);
        e.crc(7);
        return e;
    }
};

// The CRC field holds the CRC-16 of every byte after it, and nothing before it counts.
void expect_crc_verifies(const std::uint8_t* p, int len, int crc_at)
{
    // The CRC field is stored big-endian, like every other multi-byte field.
    std::uint16_t field = static_cast<std::uint16_t>(p[crc_at] << 8 | p[crc_at + 1]);
    EXPECT_EQ(field, zq4m_crc16(p + crc_at + 2, len - crc_at - 2));
    std::vector<std::uint8_t> copy(p, p + len);
    // Byte 0 and the type byte just before the CRC field lie outside the checksum, so flipping
    // them must leave it unchanged.
    copy[0] ^= 0xFF;                 // sync, length, address, type are not covered
    copy[static_cast<std::size_t>(crc_at - 1)] ^= 0xFF;
    EXPECT_EQ(field, zq4m_crc16(copy.data() + crc_at + 2, len - crc_at - 2));
    copy[static_cast<std::size_t>(len - 1)] ^= 0x01;   // the last byte is covered
    EXPECT_NE(field, zq4m_crc16(copy.data() + crc_at + 2, len - crc_at - 2));
}

TEST_F(EncodeTest, AcsPacketBytes)
{
    // 0x12345 exceeds 16 bits: the header keeps 0x2345, which the checks after the loop read at
    // bytes 10 and 11.
    for (int count : {0, 13, 0x12345}) {
        SCOPED_TRACE(count);
        r->tlm_count = count;
        int n = zq4m_acs_encode(buf, sizeof buf, r);
        EXPECT_EQ(n, ZQ4M_ACS_LEN);
        expect_same(buf, n, expected_acs());
        EXPECT_EQ(buf[52], 0xAA) << "nothing written past the packet";
        expect_crc_verifies(buf, n, 6);
    }
    EXPECT_EQ(buf[16], 12) << "bit 2 of dibs is clear";
    EXPECT_EQ(buf[10], 0x23);
    EXPECT_EQ(buf[11], 0x45);
}

TEST_F(EncodeTest, AcsTrackResultByteNeedsBit2InBothDibsAndSibs)
{
    struct Case {
        std::uint32_t dibs, sibs;
        int expect;
    } cases[] = {
        {0xFF, 0xFF, 0x09}, {0x04, 0x04, 0x09}, {0xFB, 0xFF, 12}, {0xFF, 0xFB, 12}, {0x00, 0x00, 12},
    };
    for (const Case& c : cases) {
        r->dibs = c.dibs;
        r->sibs = c.sibs;
        ASSERT_EQ(zq4m_acs_encode(buf, sizeof buf, r), 52);
        EXPECT_EQ(buf[16], c.expect) << std::hex << "dibs " << c.dibs << " sibs " << c.sibs;
    }
}

TEST_F(EncodeTest, Gml2PacketBytesForEveryRowAndTheRotatingTargets)
{
    // Counts 0..7 cover every row k. The rest wrap the selectors: 47 gives k = 7, m = 23 and n =
    // 15, and 0x1000D gives k = 5, m = 5 and n = 13.
    for (int count : {0, 1, 2, 3, 4, 5, 6, 7, 13, 31, 47, 0x1000D}) {
        SCOPED_TRACE(testing::Message() << "tlm_count " << count);
        r->tlm_count = count;
        r->tlm_time_s = 0;
        // The encoder overwrites both fields, and expected_gml2 runs after the call, reading the
        // stamp back from r, so the expected bytes carry the new time.
        r->tlm_time_ms = -1;
        int n = zq4m_gml2_encode(buf, sizeof buf, r);
        EXPECT_EQ(n, ZQ4M_GML2_LEN);
        expect_same(buf, n, expected_gml2());
        expect_crc_verifies(buf, n, 7);
    }
}

// The two counts the packet description names, checked against the values put into the
// record rather than against the record layout.
TEST_F(EncodeTest, Gml2SlotsForCount0And13)
{
    r->tlm_count = 0;
    ASSERT_EQ(zq4m_gml2_encode(buf, sizeof buf, r), 261);
    EXPECT_EQ(buf[71], (0x100 + 3) & 0xFF) << "wcount of worker 0";
    EXPECT_EQ(buf[89], 0) << "nframes 256 is sent as its low byte";
    EXPECT_EQ(buf[90], 5);
    EXPECT_EQ(buf[91] << 8 | buf[92], 0x0203) << "n_cam_triangles";
    EXPECT_EQ((std::vector<int>{buf[257], buf[258], buf[259], buf[260]}), (std::vector<int>{1, 2, 3, 4}));
    // Candidate 0, tracked 0 (padded), tracked 8 (unpadded): x + dx as single.
    float x;
    // Bytes 101..104 rebuilt big-endian into the float bit pattern of candidate 0's x + dx.
    std::uint32_t u = std::uint32_t(buf[101]) << 24 | buf[102] << 16 | buf[103] << 8 | buf[104];
    std::memcpy(&x, &u, 4);
    EXPECT_EQ(x, 100.25f);
    EXPECT_EQ(buf[117 + 12], static_cast<std::uint8_t>(100 * 49)) << "box of tracked 0";
    // Count 0 gives m = 0, so the unpadded block is tracked target 8, whose seed is 108.
    EXPECT_EQ(buf[189 + 12], static_cast<std::uint8_t>(108 * 49)) << "box of tracked 8";

    r->tlm_count = 13;
    ASSERT_EQ(zq4m_gml2_encode(buf, sizeof buf, r), 261);
    EXPECT_EQ(buf[11], 0);
    EXPECT_EQ(buf[12], 13);
    // At count 13, row k is 5, so the worker and the ADC readings both come from index 5.
    EXPECT_EQ(buf[71], (0x600 + 0x55 + 3) & 0xFF) << "wcount of worker 5";
    EXPECT_EQ(buf[85] << 8 | buf[86], (0x10000 + 0x111 * 5) & 0xFFFF) << "adc1[5]";
    EXPECT_EQ(buf[89], 0x02) << "track_target";
    EXPECT_EQ(buf[90], 0x07) << "blobsize";
    EXPECT_EQ(buf[91] << 8 | buf[92], 0x01F4) << "blobflux";
    // n = 13 picks candidate 13: star 0x30000 + 63, whose low 16 bits are 63.
    EXPECT_EQ(buf[101 + 12] << 8 | buf[101 + 13], 50 + 13) << "candidate 13's star";
    EXPECT_EQ(buf[117 + 12], static_cast<std::uint8_t>(105 * 49)) << "box of tracked 5";
    // m = 13 selects tracked target 8 + 13 = 21, whose seed is 121.
    EXPECT_EQ(buf[189 + 12], static_cast<std::uint8_t>(121 * 49)) << "box of tracked 21";
}

TEST_F(EncodeTest, Gml2RowFourSplitsSlotCAndSlotG)
{
    r->tlm_count = 4;
    ASSERT_EQ(zq4m_gml2_encode(buf, sizeof buf, r), 261);
    EXPECT_EQ(buf[91], 37) << "trunc(gml_stats[0])";
    EXPECT_EQ(buf[92], 12) << "trunc(gml_stats[1] * 10)";
    // Only the low 16 bits of each catalogue CRC are sent: 0x1BEEF gives BE EF, and 0x2CAFE gives
    // CA FE.
    EXPECT_EQ((std::vector<int>{buf[257], buf[258], buf[259], buf[260]}), (std::vector<int>{0xBE, 0xEF, 0xCA, 0xFE}));
}

TEST_F(EncodeTest, Gml2SaturatesDacsOnlyAndTruncatesScaledValues)
{
    r->tlm_count = 3;
    ASSERT_EQ(zq4m_gml2_encode(buf, sizeof buf, r), 261);
    EXPECT_EQ(buf[73] << 8 | buf[74], 0xFF85) << "dac[0] = -123";
    EXPECT_EQ(buf[75] << 8 | buf[76], 0x7FFF) << "dac[1] = 40000 saturates";
    EXPECT_EQ(buf[77] << 8 | buf[78], 0x8000) << "dac[2] = -40000 saturates";
    EXPECT_EQ(buf[61] << 8 | buf[62], 0x2345) << "rama_status keeps its low 16 bits";
    EXPECT_EQ(buf[91] << 8 | buf[92], 0x1170) << "trunc(70.0005 * 1000) = 70000, low 16 bits";
    r->tlm_count = 2;
    ASSERT_EQ(zq4m_gml2_encode(buf, sizeof buf, r), 261);
    EXPECT_EQ(buf[91] << 8 | buf[92], 17232) << "trunc(17.2329 * 1000)";
}

TEST_F(EncodeTest, Gml2StampsItsOwnCreationTime)
{
    r->tlm_time_s = 1;
    r->tlm_time_ms = -1;
    // The same clock the stamp reads: time() runs on the coarse clock and may still show the
    // previous second just after the precise clock has turned.
    auto seconds = [] {
        std::timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    std::time_t before = seconds();
    ASSERT_EQ(zq4m_gml2_encode(buf, sizeof buf, r), 261);
    std::time_t after = seconds();
    // The stamp must fall between two readings of the same clock taken around the call.
    EXPECT_GE(static_cast<std::time_t>(r->tlm_time_s), before);
    EXPECT_LE(static_cast<std::time_t>(r->tlm_time_s), after);
    EXPECT_GE(r->tlm_time_ms, 0);
    EXPECT_LT(r->tlm_time_ms, 1000);
    EXPECT_EQ(static_cast<std::uint32_t>(buf[53] << 24 | buf[54] << 16 | buf[55] << 8 | buf[56]), r->tlm_time_s);
    EXPECT_EQ(buf[67] << 8 | buf[68], r->tlm_time_ms);
}

TEST_F(EncodeTest, Gml2TargetPositionsAreSummedInDoublePrecision)
{
    // 16777217 is not a single-precision number: summed as singles the 0.6 would be lost.
    r->targets_trk[0].x = 16777217;
    r->targets_trk[0].dx = 0.6;
    r->tlm_count = 0;
    ASSERT_EQ(zq4m_gml2_encode(buf, sizeof buf, r), 261);
    std::uint32_t u = std::uint32_t(buf[117]) << 24 | buf[118] << 16 | buf[119] << 8 | buf[120];
    // In double, x + dx is 16777217.6; floats at this size are spaced by 2, so it rounds to
    // 16777218.0f.
    EXPECT_EQ(u, std::bit_cast<std::uint32_t>(16777218.0f));
}

TEST_F(EncodeTest, HrtbPacketBytes)
{
    // Apart from the header counter, the hrtb packet does not depend on the count; only tracked
    // targets 0..7 are sent.
    for (int count : {0, 13}) {
        r->tlm_count = count;
        int n = zq4m_hrtb_encode(buf, sizeof buf, r);
        EXPECT_EQ(n, ZQ4M_HRTB_LEN);
        expect_same(buf, n, expected_hrtb());
        expect_crc_verifies(buf, n, 7);
        EXPECT_EQ(buf[589], 0xAA);
    }
}

TEST_F(EncodeTest, LengthsHeadersAndCapacity)
{
    struct Case {
        // The gml2 encoder takes a non-const record; the lambdas adapt the two const-taking
        // encoders to this one pointer type.
        int (*enc)(std::uint8_t*, int, zq4813_rec*);
        int len;
        std::vector<int> head;   // sync, length, address, type
    } cases[] = {
        {[](std::uint8_t* b, int c, zq4813_rec* x) { return zq4m_acs_encode(b, c, x); }, 52, {'Q', 'X', 'V', 0x30, 10, 16}},
        {zq4m_gml2_encode, 261, {'Q', 'X', 'V', 0x80, 0x02, 8, 17}},
        {[](std::uint8_t* b, int c, zq4813_rec* x) { return zq4m_hrtb_encode(b, c, x); }, 589, {'Q', 'X', 'V', 0xC8, 0x04, 8, 18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        // A capacity equal to the packet length must be enough.
        EXPECT_EQ(c.enc(buf, c.len, r), c.len) << "exactly enough room";
        for (std::size_t i = 0; i < c.head.size(); ++i)
            EXPECT_EQ(buf[i], c.head[i]) << "header byte " << i;
        // The length field counts every byte after itself.
        int lenbytes = c.head.size() == 6 ? 1 : 2;
        // The length field uses 7 bits per byte: for gml2, 0x80 & 0x7F = 0 and 2 << 7 = 256 = 261
        // - 5; for hrtb, 0x48 + (4 << 7) = 584 = 589 - 5.
        int value = c.head[3] & 0x7F;
        if (lenbytes == 2)
            value |= c.head[4] << 7;
        EXPECT_EQ(value, c.len - 3 - lenbytes);
        std::memset(buf, 0xAA, sizeof buf);
        // One byte short must return -1, and the loop that follows checks that no byte at or past
        // the capacity changed.
        EXPECT_EQ(c.enc(buf, c.len - 1, r), -1) << "one byte short";
        for (int i = c.len - 1; i < static_cast<int>(sizeof buf); ++i)
            ASSERT_EQ(buf[i], 0xAA) << "wrote past the capacity at " << i;
    }
}

}  // namespace
