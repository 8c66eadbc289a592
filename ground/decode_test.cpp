// Decoding of every packet kind from packets built by hand from their layout tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "ground/gnd.h"
#include "ground/test_packets.h"

namespace {

using tp::Bytes;

// Decodes one whole frame; fails the test when its header is refused.
gnd_packet decode(const Bytes& f)
{
    // The packet is zeroed so its error starts empty, which gnd_decode's result depends on.
    gnd_packet p;
    std::memset(&p, 0, sizeof p);
    int hdr = 0;
    char why[160] = "";
    int total = gnd_frame_check(f.data(), static_cast<int>(f.size()), &hdr, why);
    // The header must accept the frame as exactly its own size before anything is decoded.
    EXPECT_EQ(total, static_cast<int>(f.size())) << why;
    if (total == static_cast<int>(f.size()))
        gnd_decode(f.data(), total, hdr, 0, &p);
    // raw would point into f, which may be a temporary that is gone once the call returns.
    p.raw = nullptr;
    return p;
}

void expect_target(const gnd_target& got, const zq4m_target& t, int index, int form)
{
    SCOPED_TRACE("target " + std::to_string(index) + " form " + std::to_string(form));
    EXPECT_EQ(got.index, index);
    EXPECT_EQ(got.form, form);
    EXPECT_EQ(got.x, static_cast<float>(t.x + tp::tdouble(&t.dx)));
    EXPECT_EQ(got.y, static_cast<float>(t.y + tp::tdouble(&t.dy)));
    // The frame carries one byte for peak and background and two for flux, so only those bits of
    // the record survive.
    EXPECT_EQ(got.peak, t.peak & 0xFF);
    EXPECT_EQ(got.background, t.background & 0xFF);
    EXPECT_EQ(got.flux, t.flux & 0xFFFF);
    if (form == 16) {
        EXPECT_EQ(got.star, t.star);
        EXPECT_EQ(got.votes, t.votes);
    } else {
        // 49 box bytes are compared.
        EXPECT_EQ(0, std::memcmp(got.box, t.box, 49));
        EXPECT_EQ(got.state, t.state);
        EXPECT_EQ(got.amplitude, t.amplitude);
        EXPECT_EQ(got.fwhm, static_cast<float>(tp::tdouble(&t.fwhm)));
    }
}

}  // namespace

TEST(Decode, AcsPacketCarriesTheRecordAndByte16FollowsTheInputs)
{
    struct Case {
        unsigned dibs, sibs;
        int byte16;
    } cases[] = {
        {0xEF, 0xFD, 6},   // bit 2 set in both: track_result
        {0xEB, 0xFD, 12},  // clear in dibs
        {0xEF, 0xF9, 12},  // clear in sibs
    };
    for (const auto& c : cases) {
        auto r = tp::record(300);
        r->dibs = c.dibs;
        r->sibs = c.sibs;
        // 0xEF and 0xFD both have bit 2 (value 4) set; 0xEB and 0xF9 clear it, and then byte 16
        // must read 12 rather than the 6 of the first case.
        Bytes f = tp::acs(*r);
        // 52 = three leading bytes, one count byte 0x30 = 48, and 48 bytes of address, type, two
        // CRC bytes, 12 head bytes and four 8-byte quaternion elements.
        ASSERT_EQ(f.size(), 52u);
        EXPECT_EQ(f[3], 0x30);
        EXPECT_EQ(f[4], 10);
        EXPECT_EQ(f[5], 16);
        gnd_packet p = decode(f);
        EXPECT_EQ(p.kind, GND_ACS);
        EXPECT_TRUE(p.crc_ok);
        EXPECT_STREQ(p.error, "");
        // The CRC covers the 44 bytes from frame byte 8 to the end.
        EXPECT_EQ(p.crc_sent, tp::crc(f.data() + 8, 44));
        const gnd_acs& a = p.acs;
        EXPECT_EQ(a.tracker_id, 7);
        EXPECT_EQ(a.tlm_count, 300);
        EXPECT_EQ(a.lis_stage, 2);
        EXPECT_EQ(a.seq_state, 3);
        EXPECT_EQ(a.lis_busy, 1);
        EXPECT_EQ(a.pit_pending, 4);
        EXPECT_EQ(a.track_result, c.byte16);
        EXPECT_EQ(a.sibs, static_cast<int>(c.sibs));
        EXPECT_EQ(a.dibs, static_cast<int>(c.dibs));
        EXPECT_EQ(a.dobs, 0x35);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(a.q_acs[i], r->q_acs[i]);
    }
}

TEST(Decode, Gml2FixedPartAndSubCommutatedRows)
{
    // tlm_count 0 carries row 0, candidate 0, tracked targets 0 and 8; 13 carries row 5,
    // candidate 13, tracked 5 and 21; the others cover the remaining rows (4: two U1 in slot
    // C and two U2 in slot G).
    for (int tlm : {0, 13, 1, 2, 3, 4, 6, 7, 31, 1000}) {
        // 0 to 7 and 13 cover every row; 31 and 1000 repeat rows 7 and 0 with other m and n (31
        // gives m 7, n 31; 1000 gives m 16, n 8).
        SCOPED_TRACE("tlm_count " + std::to_string(tlm));
        auto r = tp::record(tlm);
        Bytes f = tp::gml2(*r);
        // 261 = three leading bytes, the count 0x80 0x02 = 256, and 256 bytes of address, type,
        // two CRC bytes and 252 payload bytes.
        ASSERT_EQ(f.size(), 261u);
        EXPECT_EQ(f[3], 0x80);
        EXPECT_EQ(f[4], 0x02);
        gnd_packet p = decode(f);
        ASSERT_EQ(p.kind, GND_GML2);
        EXPECT_TRUE(p.crc_ok);
        EXPECT_STREQ(p.error, "");
        const gnd_gml2& g = p.gml2;
        int k = tlm % 8, m = tlm % 24, n = tlm % 32;
        EXPECT_EQ(g.k, k);
        EXPECT_EQ(g.tlm_count, tlm);
        EXPECT_EQ(g.tracker_id, 7);
        EXPECT_EQ(g.track_result, 6);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(g.qr[i], static_cast<float>(r->qr[i]));
            EXPECT_EQ(g.q_trk[i], static_cast<float>(r->q_trk[i]));
        }
        EXPECT_EQ(g.tlm_time_s, r->tlm_time_s);
        EXPECT_EQ(g.tlm_time_ms, 456);
        EXPECT_EQ(g.status, r->status);
        EXPECT_EQ(g.rama_status, 0x115);
        EXPECT_EQ(g.ramb_status, 0x1204);
        EXPECT_EQ(g.acq_result, 9);
        EXPECT_EQ(g.csr1, 0x83);
        EXPECT_EQ(g.csr2, 0x47);
        EXPECT_EQ(g.wcount, 100 + k);
        EXPECT_EQ(g.dac[0], 4096);
        // Negative DAC values come through only because these bytes are read as signed 16-bit.
        EXPECT_EQ(g.dac[1], -8191);
        EXPECT_EQ(g.dac[2], 32767);
        EXPECT_EQ(g.dac[3], -123);
        EXPECT_EQ(g.magnitude, 3.25f);
        EXPECT_EQ(g.adc1, 1000 + k);
        EXPECT_EQ(g.adc2, 2000 + k);
        expect_target(g.acq, r->targets_acq[n], n, 16);
        expect_target(g.trk, r->targets_trk[k], k, 72);
        expect_target(g.trk2, r->targets_trk[8 + m], 8 + m, 68);

        // The named slots of row k against the record.
        const zq4m_lis_block& l = r->lis;
        struct Want {
            const char* name;
            double value;
        };
        std::vector<Want> want;
        // D and E slots are compared with float(...) because they travel as 4-byte floats and come
        // back widened to double.
        switch (k) {
        case 0:
            want = {{"nframes", 3}, {"version_major", 5}, {"n_cam_triangles", 560}, {"align_z1", float(0.01)},
                    {"shim_yaw", float(1e-4)}, {"scat_size", 123456}};
            break;
        case 1:
            want = {{"shutter", 4}, {"version_minor", 9}, {"nxtabs", 4321}, {"align_x", float(-0.02)},
                    {"shim_pitch", float(-2e-4)}, {"scat_mtime", 1600000000}};
            break;
        case 2:
            want = {{"gain", 77}, {"head_id", 21}, {"flux_ref_x1000", 12345}, {"align_z2", float(0.03)},
                    {"shim_roll", float(3e-4)}, {"tcat_size", 654321}};
            break;
        case 3:
            want = {{"track_start", 5}, {"base_id", 22}, {"magnitude_m0_x1000", 7875}, {"yaw_window", float(0.001)},
                    {"target_ra", float(1.1)}, {"tcat_mtime", 1600000100}};
            break;
        // Slot A is one byte, so track_count arrives as 1234 & 0xFF = 210.
        case 4:
            want = {{"track_count", 1234 & 0xFF}, {"ngood", 11}, {"gml_stats0", 23}, {"gml_stats1_x10", 45},
                    {"pitch_window", float(0.002)}, {"target_dec", float(-0.4)}, {"scat_crc", 0xBEEF},
                    {"tcat_crc", 0xCAFE}};
            break;
        case 5:
            want = {{"track_target", 2}, {"blobsize", 13}, {"blobflux", 2345}, {"roll_window", float(0.004)},
                    {"target_roll", float(0.25)}, {"cat_ra", float(1.25)}};
            break;
        case 6:
            want = {{"nacq", 17}, {"command_count", 42}, {"mq_depth", 3}, {"magnitude_window", float(1.5)},
                    {"track_offset0", float(5e-5)}, {"cat_dec", float(-0.5)}};
            break;
        default:
            want = {{"track_result", 6}, {"zero_b", 0}, {"zero_c", 0}, {"zero_d", 0},
                    {"track_offset1", float(-6e-5)}, {"cat_radius", float(0.1)}};
            break;
        }
        (void)l;
        gnd_slot slots[8];
        // Eight slots are enough: row 4 fills all of them.
        int ns = gnd_gml2_slots(&g, slots);
        ASSERT_EQ(ns, static_cast<int>(want.size()));
        for (int i = 0; i < ns; ++i) {
            EXPECT_STREQ(slots[i].name, want[i].name);
            EXPECT_EQ(slots[i].value, want[i].value) << want[i].name;
        }
    }
}

TEST(Decode, HrtbCarriesTheFirstEightTrackedTargets)
{
    auto r = tp::record(77);
    Bytes f = tp::hrtb(*r);
    ASSERT_EQ(f.size(), 589u);
    EXPECT_EQ(f[3], 0xC8);
    EXPECT_EQ(f[4], 0x04);
    gnd_packet p = decode(f);
    ASSERT_EQ(p.kind, GND_HRTB);
    EXPECT_TRUE(p.crc_ok);
    EXPECT_STREQ(p.error, "");
    EXPECT_EQ(p.hrtb.tlm_count, 77);
    for (int i = 0; i < 8; ++i)
        expect_target(p.hrtb.trk[i], r->targets_trk[i], i, 72);
}

TEST(Decode, CrcMismatchIsReportedWithBothValuesAndTheFieldsStillDecoded)
{
    auto r = tp::record(5);
    for (Bytes f : {tp::acs(*r), tp::gml2(*r), tp::hrtb(*r)}) {
        // This byte lies in the CRC-covered payload, not in the CRC itself, so the sent CRC stays
        // the same while the computed one changes.
        f[f.size() - 3] ^= 0x40;
        gnd_packet p = decode(f);
        EXPECT_TRUE(p.has_crc);
        EXPECT_FALSE(p.crc_ok);
        EXPECT_TRUE(p.decoded);
        char want[80];
        std::snprintf(want, sizeof want, "crc mismatch: sent 0x%04x, computed 0x%04x", p.crc_sent, p.crc_calc);
        EXPECT_STREQ(p.error, want);
        EXPECT_NE(p.crc_sent, p.crc_calc);
    }
}

TEST(Decode, EncoderFaultsBehindAGoodCrcAreReported)
{
    // A packet whose CRC verifies but whose fixed bytes are wrong comes from a faulty sender.
    auto r = tp::record(0);
    Bytes good = tp::gml2(*r);
    // The payload starts at frame byte 9, just after the CRC, so each case's packet byte is its
    // offset + 9.
    Bytes payload(good.begin() + 9, good.end());
    struct Case {
        int at;  // payload offset (packet byte - 9)
        std::uint8_t v;
        const char* error;
    } cases[] = {
        {1, 1, "byte 10 is 1, not 0"},
        {57, 2, "byte 66 is 2, not 0"},
        {81, 6, "slot B of row 0 (major version) is 6, not 5"},
        {58, 0x04, "tlm_time_ms 1224 is not below 1000"},
    };
    // The rebuilt frame verifies, as crc_ok shows, so only the content checks can object. At
    // offset 58 the high byte of tlm_time_ms, 456 = 0x01C8, becomes 0x04, which gives 0x04C8 =
    // 1224.
    for (const auto& c : cases) {
        Bytes pl = payload;
        pl[c.at] = c.v;
        gnd_packet p = decode(tp::telemetry(8, 17, pl));
        EXPECT_TRUE(p.crc_ok);
        EXPECT_STREQ(p.error, c.error);
    }
}

TEST(Decode, ImageLinesAndTheirEnd)
{
    Bytes l0 = tp::image_line(0, 1), l5 = tp::image_line(5, 2);
    // 919 = five header bytes (count 0x92 0x07 = 18 + 7 * 128 = 914) plus address, type, two line
    // bytes and 910 data bytes.
    ASSERT_EQ(l0.size(), 919u);
    EXPECT_EQ(l0[3], 0x92);
    EXPECT_EQ(l0[4], 0x07);
    gnd_packet p = decode(l0);
    EXPECT_EQ(p.kind, GND_IMAGE_LINE);
    EXPECT_EQ(p.img.sub, 10);
    EXPECT_EQ(p.img.line, 0);
    EXPECT_STREQ(p.error, "");
    p = decode(l5);
    EXPECT_EQ(p.img.sub, 11);
    EXPECT_EQ(p.img.line, 5);
    EXPECT_EQ(0, std::memcmp(p.img.data, l5.data() + 9, 910));
    p = decode(tp::image_end());
    EXPECT_EQ(p.kind, GND_IMAGE_END);
    EXPECT_STREQ(p.error, "");

    struct Case {
        int sub, line;
        const char* error;
    } bad[] = {
        {11, 525, "image line number 525 outside 0..524"},
        {10, 3, "first-line marker on line 3"},
        {11, 0, "line 0 without the first-line marker"},
    };
    for (const auto& c : bad) {
        // f[6] is the type byte and f[7..8] the big-endian line number, after the three leading
        // bytes, two count bytes and the address.
        Bytes f = tp::image_line(1, 0);
        f[6] = static_cast<std::uint8_t>(c.sub);
        f[7] = static_cast<std::uint8_t>(c.line >> 8);
        f[8] = static_cast<std::uint8_t>(c.line);
        EXPECT_STREQ(decode(f).error, c.error);
    }
}

TEST(Decode, CompressedImageStreamOfAConstantFrame)
{
    // Ten packets in stream order; names lists the form expected at each position.
    std::vector<Bytes> s = tp::pit_constant_one();
    const char* names[] = {"image_start1", "image_start2", "image_start3", "object_start", "sign_data",
                           "plane_data",   "object_end",   "image_end1",   "image_end2",   "image_end3"};
    ASSERT_EQ(s.size(), 10u);
    for (std::size_t i = 0; i < s.size(); ++i) {
        gnd_packet p = decode(s[i]);
        EXPECT_EQ(p.kind, GND_PIT);
        EXPECT_STREQ(p.error, "") << names[i];
        EXPECT_STREQ(p.pit.name, names[i]);
    }
    gnd_packet obj = decode(s[3]);
    EXPECT_EQ(obj.pit.obj_id, 20);
    // obj_id 20 gives bit 31 - 20 = 11 and obj_spec 11 * 8 + 1 = 89.
    EXPECT_EQ(obj.pit.val[7], 89);
    gnd_packet plane = decode(s[5]);
    // The three data bytes are the "0000a8" the JSON test expects.
    ASSERT_EQ(plane.pit.ndata, 3);
    gnd_packet start = decode(s[0]);
    EXPECT_STREQ(start.pit.names[5], "columns");
    EXPECT_EQ(start.pit.val[5], 740);
    EXPECT_EQ(start.pit.val[6], 460);

    // Faults: a wrong fixed value, a count that disagrees with the bytes, a wrong obj_spec byte.
    Bytes fixed = s[1];
    fixed[6] = 1;
    EXPECT_STREQ(decode(fixed).error, "image_start2: fixed1 is 1, not 0");
    Bytes count = s[4];
    count[7] = 3;
    EXPECT_STREQ(decode(count).error, "sign_data: data count 3 but 2 bytes follow");
    Bytes objspec = s[3];
    objspec[15] = 90;
    // 90 is not 89; the offset 6808000 = 20 * 340400 agrees, yet the message names both values.
    EXPECT_STREQ(decode(objspec).error, "object_start: obj_spec 90 and offset 6808000 do not match obj_id 20");
}

TEST(Decode, TextFrame)
{
    Bytes f = tp::text("abc");
    // The count 4 covers the address byte 0 and the three characters; the text carries no
    // terminator.
    EXPECT_EQ(f, (Bytes{'Q', 'X', 'V', 4, 0, 'a', 'b', 'c'}));
    gnd_packet p = decode(f);
    EXPECT_EQ(p.kind, GND_TEXT);
    EXPECT_EQ(std::string(p.text, static_cast<std::size_t>(p.ntext)), "abc");
    EXPECT_FALSE(p.has_crc);
}

TEST(Decode, FrameHeaderChecks)
{
    // 0x81 four times then 0x01 has four continuing bytes; 0x80 0x80 0x01 = 16384 exceeds any
    // frame; 0x81 0x02 = 1 + 256 = 257 exceeds GND_PIT_MAX; 0x31 = 49 gives a total of 53 where
    // the ACS packet needs 52.
    struct Case {
        Bytes b;
        int result;
        const char* why;
    } cases[] = {
        {{'Q', 'X', 'V', 0x00, 0}, -1, "bad count 0 (no address byte)"},
        {{'Q', 'X', 'V', 0x81, 0x81, 0x81, 0x81, 0x01}, -1, "bad count: more than four bytes"},
        {{'Q', 'X', 'V', 0x80, 0x80, 0x01, 0}, -1, "count 16384 is longer than any frame"},
        {{'Q', 'X', 'V', 0x04, 7}, -1, "unknown address byte 7"},
        {{'Q', 'X', 'V', 0x01, 8}, -1, "address 8 frame without a packet type"},
        {{'Q', 'X', 'V', 0x30, 10, 17}, -1, "unknown packet type 17 for address 10"},
        {{'Q', 'X', 'V', 0x30, 8, 16}, -1, "unknown packet type 16 for address 8"},
        {{'Q', 'X', 'V', 0x31, 10, 16}, -1, "count 49 for packet type 16, which is always 52 bytes"},
        {{'Q', 'X', 'V', 0x05, 2, 99}, -1, "unknown compressed-image packet type 99"},
        {{'Q', 'X', 'V', 0x81, 0x02, 2, 113}, -1, "count 257 is longer than any compressed-image packet"},
        {{'Q', 'X', 'V'}, 0, ""},
        {{'Q', 'X', 'V', 0x80}, 0, ""},
        {{'Q', 'X', 'V', 0x80, 0x02}, 0, ""},
        {{'Q', 'X', 'V', 0x80, 0x02, 8}, 0, ""},
        {{'Q', 'X', 'V', 0x80, 0x02, 8, 17}, 261, ""},
        {{'Q', 'X', 'V', 0x01, 0}, 5, ""},
    };
    // A result of 0 means more bytes are needed and leaves why empty. The 261 of the gml2 header
    // comes from seven bytes, before the frame is whole. Count 1 with address 0 is an empty text
    // frame of 5 bytes.
    for (const auto& c : cases) {
        int hdr = 0;
        char why[160] = "";
        EXPECT_EQ(gnd_frame_check(c.b.data(), static_cast<int>(c.b.size()), &hdr, why), c.result) << c.why;
        EXPECT_STREQ(why, c.why);
    }
}

TEST(Json, EveryKindIsOneValidObjectWithItsFields)
{
    auto r = tp::record(13);
    struct Case {
        Bytes f;
        std::vector<std::string> has;
    } cases[] = {
        {tp::acs(*r), {"\"line\":2", "\"type\":\"acs\"", "\"crc_ok\":true", "\"ok\":true", "\"q_acs\":[0.5,-0.5,0.5,0.5]",
                       "\"tlm_count\":13", "\"ra\":", "\"dec\":", "\"roll\":"}},
        {tp::gml2(*r), {"\"type\":\"gml2\"", "\"k\":5", "\"m\":13", "\"n\":13", "\"blobsize\":13", "\"status\":2147748904",
                        "\"acq_target\":{\"index\":13", "\"trk_target2\":{\"index\":21", "\"dac\":[4096,-8191,32767,-123]"}},
        {tp::hrtb(*r), {"\"type\":\"hrtb\"", "\"targets\":[{\"index\":0", "\"box\":[1,2,3,"}},
        {tp::image_line(3, 0), {"\"type\":\"image_line\"", "\"crc_ok\":null", "\"image_line\":3", "\"sub\":11"}},
        {tp::text("say \"hi\"\n\x01"), {"\"type\":\"text\"", "\"text\":\"say \\\"hi\\\"\\n\\u0001\""}},
        {tp::pit_constant_one()[5], {"\"type\":\"pit\"", "\"name\":\"plane_data\"", "\"obj_id\":20", "\"data\":\"0000a8\""}},
    };
    for (const auto& c : cases) {
        int hdr = 0;
        char why[160];
        ASSERT_GT(gnd_frame_check(c.f.data(), static_cast<int>(c.f.size()), &hdr, why), 0);
        gnd_packet p;
        std::memset(&p, 0, sizeof p);
        // The line set here reappears in the JSON as "line":2.
        p.line = 2;
        gnd_decode(c.f.data(), static_cast<int>(c.f.size()), hdr, 0, &p);
        static char out[GND_JSON_MAX];
        int n = gnd_json(&p, 1700000000.25, out, sizeof out);
        std::string s(out, static_cast<std::size_t>(n));
        EXPECT_TRUE(tp::json_ok(s)) << s;
        for (const auto& h : c.has)
            EXPECT_NE(s.find(h), std::string::npos) << h << " in " << s;
        // No "cut" key is expected: the buffer holds the whole object.
        EXPECT_EQ(s.find("\"cut\""), std::string::npos);
    }
}

// Every object of the log has each key once (a parser keeps only one of a repeated key), and
// ACS byte 16 is called track_result only while the inputs make it hold it.
TEST(Json, KeysAreUniqueAndByte16IsNamedForWhatItHolds)
{
    // The callback keeps one key set per open object, so the same key in nested objects is
    // allowed, while a key met twice in one object is added to the result.
    auto keys_unique = [](const std::string& s) {
        std::vector<std::set<std::string>> open;
        std::string repeated;
        nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t e, nlohmann::json& v) {
            if (e == nlohmann::json::parse_event_t::object_start)
                open.emplace_back();
            else if (e == nlohmann::json::parse_event_t::object_end)
                open.pop_back();
            else if (e == nlohmann::json::parse_event_t::key && !open.back().insert(v.get<std::string>()).second)
                repeated += v.get<std::string>() + " ";
            return true;
        };
        nlohmann::json parsed = nlohmann::json::parse(s, cb);
        (void)parsed;
        return repeated;
    };
    auto json_of = [](const Bytes& f) {
        int hdr = 0;
        char why[160];
        EXPECT_GT(gnd_frame_check(f.data(), static_cast<int>(f.size()), &hdr, why), 0);
        gnd_packet p;
        std::memset(&p, 0, sizeof p);
        gnd_decode(f.data(), static_cast<int>(f.size()), hdr, 0, &p);
        static char out[GND_JSON_MAX];
        return std::string(out, static_cast<std::size_t>(gnd_json(&p, 1.0, out, sizeof out)));
    };
    for (int k = 0; k < 8; ++k) {
        // 40 is a multiple of 8, so record 40 + k carries row k.
        std::string s = json_of(tp::gml2(*tp::record(8 * 5 + k)));
        EXPECT_EQ(keys_unique(s), "") << "row " << k << ": " << s;
    }
    EXPECT_EQ(keys_unique(json_of(tp::hrtb(*tp::record(3)))), "");
    // A packet's own values never take the place of the record's keys (the stream offset).
    for (const Bytes& f : tp::pit_constant_one()) {
        std::string s = json_of(f);
        EXPECT_EQ(keys_unique(s), "") << s;
        EXPECT_EQ(nlohmann::json::parse(s).value("offset", -1), 0) << s;
    }
    struct Case {
        unsigned dibs, sibs;
        const char* has;
        const char* lacks;
    } cases[] = {
        {0xEF, 0xFD, "\"track_result\":6", "\"byte16\""},
        {0xEB, 0xFD, "\"byte16\":12", "\"track_result\""},
        {0xEF, 0xF9, "\"byte16\":12", "\"track_result\""},
    };
    // These are the ACS test's inputs: with bit 2 in both dibs and sibs byte 16 is named
    // track_result, otherwise byte16.
    for (const auto& c : cases) {
        auto r = tp::record(300);
        r->dibs = c.dibs;
        r->sibs = c.sibs;
        std::string s = json_of(tp::acs(*r));
        EXPECT_EQ(keys_unique(s), "") << s;
        EXPECT_NE(s.find(c.has), std::string::npos) << s;
        EXPECT_EQ(s.find(c.lacks), std::string::npos) << s;
    }
}

TEST(Json, MalformedPacketsCarryTheReasonAndTheirFirstBytes)
{
    gnd_packet p;
    std::memset(&p, 0, sizeof p);
    std::uint8_t junk[3] = {0x01, 0xFF, 0x7F};
    p.line = 3;
    p.kind = GND_MALFORMED;
    p.address = -1;
    p.type = -1;
    p.raw = junk;
    p.length = 3;
    std::snprintf(p.error, sizeof p.error, "3 bytes outside any frame");
    char out[512];
    // The first raw bytes appear as lower-case hex, two digits each.
    std::string s(out, static_cast<std::size_t>(gnd_json(&p, 1.0, out, sizeof out)));
    EXPECT_TRUE(tp::json_ok(s)) << s;
    EXPECT_NE(s.find("\"ok\":false,\"error\":\"3 bytes outside any frame\",\"bytes\":\"01ff7f\""), std::string::npos)
        << s;
}

TEST(Json, AnObjectTooLongForItsBufferIsCutAtAFieldAndStaysValid)
{
    auto r = tp::record(4);
    Bytes f = tp::hrtb(*r);
    gnd_packet p;
    std::memset(&p, 0, sizeof p);
    int hdr = 0;
    char why[160];
    gnd_frame_check(f.data(), static_cast<int>(f.size()), &hdr, why);
    gnd_decode(f.data(), static_cast<int>(f.size()), hdr, 0, &p);
    // Each capacity is too small for the HRTB object with its eight target blocks, so every output
    // is cut at a field and closed with "cut":true.
    for (int cap : {256, 400, 1000, 2000}) {
        std::vector<char> out(static_cast<std::size_t>(cap));
        int n = gnd_json(&p, 2.0, out.data(), cap);
        ASSERT_LT(n, cap);
        std::string s(out.data(), static_cast<std::size_t>(n));
        EXPECT_TRUE(tp::json_ok(s)) << s;
        EXPECT_NE(s.find("\"cut\":true}"), std::string::npos) << cap;
    }
}

TEST(Attitude, RaDecRollOfAQuaternion)
{
    // The attitude of a boresight at (ra, dec) with a roll: the 3-1-3 frame rotations
    // Rz(roll) Rx(90 - dec) Rz(ra + 90), turned into a quaternion here.
    auto rz = [](double a, double m[9]) {
        double c = std::cos(a), s = std::sin(a);
        double r[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
        std::memcpy(m, r, sizeof r);
    };
    auto rx = [](double a, double m[9]) {
        double c = std::cos(a), s = std::sin(a);
        double r[9] = {1, 0, 0, 0, c, s, 0, -s, c};
        std::memcpy(m, r, sizeof r);
    };
    auto mul = [](const double a[9], const double b[9], double out[9]) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    };
    const double d = std::numbers::pi / 180;
    struct Case {
        double ra, dec, roll;
    } cases[] = {{0, 0, 0}, {83.63, 22.01, 10}, {279.23, 38.78, -120}, {350, -60, 179}, {180, 89.5, 45}};
    for (const auto& c : cases) {
        double a[9], b[9], m[9], ab[9];
        rz(c.roll * d, a);
        rx((90 - c.dec) * d, b);
        mul(a, b, ab);
        rz((c.ra + 90) * d, a);
        mul(ab, a, m);
        // The quaternion of A = (q4^2 - v.v) I + 2 v v' - 2 q4 [v x], from its largest element.
        double q[4];
        // The branch is chosen by the largest of the trace and the diagonal, so the divisor 4q is
        // not near zero. ra 0, dec 0, roll 0 gives m = [[0,1,0],[0,0,1],[1,0,0]] with trace 0, so
        // the second branch sets q[0] = 0.5, and q[3], q[1] and q[2] all come to 0.5.
        double t = m[0] + m[4] + m[8];
        if (t > 0) {
            q[3] = 0.5 * std::sqrt(1 + t);
            q[0] = (m[5] - m[7]) / (4 * q[3]);
            q[1] = (m[6] - m[2]) / (4 * q[3]);
            q[2] = (m[1] - m[3]) / (4 * q[3]);
        } else if (m[0] >= m[4] && m[0] >= m[8]) {
            q[0] = 0.5 * std::sqrt(1 + m[0] - m[4] - m[8]);
            q[3] = (m[5] - m[7]) / (4 * q[0]);
            q[1] = (m[1] + m[3]) / (4 * q[0]);
            q[2] = (m[2] + m[6]) / (4 * q[0]);
        } else if (m[4] >= m[8]) {
            q[1] = 0.5 * std::sqrt(1 - m[0] + m[4] - m[8]);
            q[3] = (m[6] - m[2]) / (4 * q[1]);
            q[0] = (m[1] + m[3]) / (4 * q[1]);
            q[2] = (m[5] + m[7]) / (4 * q[1]);
        } else {
            q[2] = 0.5 * std::sqrt(1 - m[0] - m[4] + m[8]);
            q[3] = (m[1] - m[3]) / (4 * q[2]);
            q[0] = (m[2] + m[6]) / (4 * q[2]);
            q[1] = (m[5] + m[7]) / (4 * q[2]);
        }
        double ra, dec, roll;
        ASSERT_EQ(gnd_q2radec(q, &ra, &dec, &roll), 0);
        EXPECT_NEAR(ra, c.ra, 1e-9);
        EXPECT_NEAR(dec, c.dec, 1e-9);
        EXPECT_NEAR(roll, c.roll, 1e-9);
    }
    // Its squared norm is 0.76, not 1, so it is refused.
    double bad[4] = {0.5, 0.5, 0.5, 0.1};
    double ra, dec, roll;
    EXPECT_EQ(gnd_q2radec(bad, &ra, &dec, &roll), -1);
    // A NaN element is refused as well.
    double nan[4] = {NAN, 0, 0, 1};
    EXPECT_EQ(gnd_q2radec(nan, &ra, &dec, &roll), -1);
}

TEST(Housekeeping, EngineeringValuesOfTheAnalogueInputs)
{
    struct Case {
        int ain, counts;
        const char* text;
    } cases[] = {{5, 1638, "9.99 C"}, {0, 1638, "20.00 V"}, {9, 0, "6.00 V"}, {1, 819, "0.50 A"},
                 {4, 1000, "-5.86 V"}, {8, 1308, "-0.08 C"}, {12, 4096, "5.00 V"}};
    // Each value is printed with two decimals and its unit, so the expected text checks the value
    // to 0.01.
    for (const auto& c : cases) {
        const char* unit;
        double v = gnd_adc_value(c.ain, c.counts, &unit);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f %s", v, unit);
        EXPECT_STREQ(buf, c.text) << c.ain;
    }
}

TEST(Commands, PlainFramingIsPrintableTextAndALineFeed)
{
    char out[1100], why[160];
    // 7 = six characters plus the line feed.
    EXPECT_EQ(gnd_plain_command("status", out, sizeof out, why, sizeof why), 7);
    EXPECT_EQ(std::string(out, 7), "status\n");
    // An empty text, a tab and the byte 0xFA are all refused.
    const char* refused[] = {"", "bad\ttab", "bad\xfa" "byte"};
    for (const char* t : refused)
        EXPECT_EQ(gnd_plain_command(t, out, sizeof out, why, sizeof why), -1) << t;
    std::string long_line(1023, 'x');
    EXPECT_EQ(gnd_plain_command(long_line.c_str(), out, sizeof out, why, sizeof why), -1);
    long_line.pop_back();
    // 1022 characters make 1023 bytes; one more character is refused.
    EXPECT_EQ(gnd_plain_command(long_line.c_str(), out, sizeof out, why, sizeof why), 1023);
}

TEST(Summary, ThePictureAPersonReads)
{
    gnd_summary s;
    // Times given to the summary are measured from this start: the last packet at 114.5 shows as
    // t=14.5.
    gnd_summary_init(&s, 100.0);
    auto feed = [&](const Bytes& f, int line, double t) {
        gnd_packet p = decode(f);
        p.line = line;
        gnd_summary_add(&s, &p, t);
    };
    // Rows 0..7 on the GSE line and its copy, then an ACS and a target packet.
    for (int tlm = 6; tlm < 14; ++tlm) {
        auto r = tp::record(tlm);
        feed(tp::gml2(*r), 3, 100.0 + tlm);
        feed(tp::gml2(*r), 1, 100.0 + tlm);
    }
    auto r = tp::record(13);
    feed(tp::acs(*r), 2, 114.0);
    feed(tp::hrtb(*r), 4, 114.5);
    static char page[16384];
    std::string pg(page, static_cast<std::size_t>(gnd_summary_page(&s, page, sizeof page)));
    for (const char* want : {"tracker 7  tlm_count 13", "sequence 3 (tracking frame)  lis_stage 2  LOCKED",
                             "status 0x80040c28: tlm framing locked trace  busy: tlm trk",
                             "RA 270.00000  Dec +0.00000  roll +90.00000 deg",
                             "ain0     12.21 V", "ain8     21.04 C(cpu)", "worker jobs: mgr 100 mon 101",
                             "yaw_window=0.057296deg", "flux_ref=12.345", "gml_stats1=4.5", " trk0    110.250   119.500   200  10  3001      1  150   1.50",
                             "ser3      2088 B  acs 0 gml2 8"}) {
        EXPECT_NE(pg.find(want), std::string::npos) << want << "\n" << pg;
    }
    EXPECT_EQ(pg.find("skipped"), std::string::npos) << "the copy on ser1 is no skip";
    std::string line(page, static_cast<std::size_t>(gnd_summary_line(&s, page, sizeof page)));
    EXPECT_EQ(line, "gse t=14.5 tlm=13 seq=3 lis=2 lock=1 mag=3.25 ra=270.0000 dec=0.0000 roll=90.0000 "
                    "ser1=8/0 ser2=1/0 ser3=8/0 ser4=1/0");
    // A lost cycle on the GSE line is counted.
    r = tp::record(15);
    feed(tp::gml2(*r), 3, 116.0);
    line.assign(page, static_cast<std::size_t>(gnd_summary_line(&s, page, sizeof page)));
    EXPECT_NE(line.find("tlm_skips=1"), std::string::npos) << line;
}
