// The flight telemetry encoders against the ground decoders: a record encoded by the tracker's
// builders comes back field for field, and byte for byte as the layout tables build it.
#include <gtest/gtest.h>

#include <string>

#include "ground/gnd.h"
#include "ground/test_packets.h"
#include "tlm/tlm.h"

namespace {

using tp::Bytes;

// Requires the frame check to claim exactly n bytes, then decodes with a wrap count of 0.
gnd_packet decode(const std::uint8_t* f, int n)
{
    gnd_packet p;
    std::memset(&p, 0, sizeof p);
    int hdr = 0;
    // Starts empty so the failure message still prints a string if the check writes nothing.
    char why[160] = "";
    EXPECT_EQ(gnd_frame_check(f, n, &hdr, why), n) << why;
    gnd_decode(f, n, hdr, 0, &p);
    return p;
}

void expect_target(const gnd_target& g, const zq4m_target& t)
{
    // Adds the integer part to the fraction read back through tdouble and converts to float, the
    // precision in which the decoder reports positions.
    EXPECT_EQ(g.x, static_cast<float>(t.x + tp::tdouble(&t.dx)));
    EXPECT_EQ(g.y, static_cast<float>(t.y + tp::tdouble(&t.dy)));
    EXPECT_EQ(g.peak, t.peak);
    EXPECT_EQ(g.background, t.background);
    EXPECT_EQ(g.flux, t.flux);
    // Form 16 carries star and votes; every other form carries the 49-byte box, state, amplitude
    // and fwhm.
    if (g.form == 16) {
        EXPECT_EQ(g.star, t.star);
        EXPECT_EQ(g.votes, t.votes);
    } else {
        EXPECT_EQ(0, std::memcmp(g.box, t.box, 49));
        EXPECT_EQ(g.state, t.state);
        EXPECT_EQ(g.amplitude, t.amplitude);
        EXPECT_EQ(g.fwhm, static_cast<float>(tp::tdouble(&t.fwhm)));
    }
}

}  // namespace

TEST(RoundTrip, FlightPacketsDecodeToTheRecordsFields)
{
    static std::uint8_t buf[ZQ4M_TLM_BUFSIZE];
    for (int tlm = 0; tlm < 32; ++tlm) {
        SCOPED_TRACE("tlm_count " + std::to_string(tlm));
        auto r = tp::record(tlm);
        // Odd counts set 0xFF and even counts 0xFB, so both forms are covered; with 0xFB the
        // decoder's track_result is expected to be 12.
        r->dibs = (tlm & 1) ? 0xFF : 0xFB;  // both forms of the ACS packet's byte 16

        int n = zq4m_acs_encode(buf, sizeof buf, r.get());
        ASSERT_EQ(n, 52);
        // Besides the field checks, the encoder's bytes must match what the layout-table builder
        // makes for the same record.
        EXPECT_EQ(Bytes(buf, buf + n), tp::acs(*r));
        gnd_packet a = decode(buf, n);
        EXPECT_STREQ(a.error, "");
        EXPECT_EQ(a.acs.tracker_id, r->tracker_id);
        EXPECT_EQ(a.acs.tlm_count, tlm);
        EXPECT_EQ(a.acs.seq_state, r->seq_state);
        EXPECT_EQ(a.acs.track_result, (tlm & 1) ? r->track_result : 12);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(a.acs.q_acs[i], r->q_acs[i]);

        n = zq4m_gml2_encode(buf, sizeof buf, r.get());  // stamps the time into the record
        ASSERT_EQ(n, 261);
        EXPECT_EQ(Bytes(buf, buf + n), tp::gml2(*r));
        gnd_packet g = decode(buf, n);
        EXPECT_STREQ(g.error, "");
        EXPECT_EQ(g.gml2.tlm_time_s, r->tlm_time_s);
        EXPECT_EQ(g.gml2.tlm_time_ms, r->tlm_time_ms);
        EXPECT_EQ(g.gml2.status, r->status);
        // The per-count rows: for tlm 13 these are workers and ADC row 5, acquisition target 13,
        // tracking target 5 and second tracking target 8 + 13 % 24 = 21.
        EXPECT_EQ(g.gml2.wcount, r->workers[tlm % 8].wcount);
        EXPECT_EQ(g.gml2.adc1, r->adc1[tlm % 8]);
        EXPECT_EQ(g.gml2.adc2, r->adc2[tlm % 8]);
        expect_target(g.gml2.acq, r->targets_acq[tlm % 32]);
        expect_target(g.gml2.trk, r->targets_trk[tlm % 8]);
        expect_target(g.gml2.trk2, r->targets_trk[8 + tlm % 24]);

        n = zq4m_hrtb_encode(buf, sizeof buf, r.get());
        ASSERT_EQ(n, 589);
        EXPECT_EQ(Bytes(buf, buf + n), tp::hrtb(*r));
        gnd_packet h = decode(buf, n);
        EXPECT_STREQ(h.error, "");
        // The HRTB packet holds all eight tracking targets, not one row per count.
        for (int i = 0; i < 8; ++i)
            expect_target(h.hrtb.trk[i], r->targets_trk[i]);
    }
}

TEST(RoundTrip, SlotRowsOfCounts0And13)
{
    static std::uint8_t buf[ZQ4M_TLM_BUFSIZE];
    struct Case {
        int tlm;
        const char* names[6];
        double values[6];
    } cases[] = {
        {0, {"nframes", "version_major", "n_cam_triangles", "align_z1", "shim_yaw", "scat_size"},
         {3, 5, 560, float(0.01), float(1e-4), 123456}},
        {13, {"track_target", "blobsize", "blobflux", "roll_window", "target_roll", "cat_ra"},
         {2, 13, 2345, float(0.004), float(0.25), float(1.25)}},
    };
    for (const auto& c : cases) {
        auto r = tp::record(c.tlm);
        int n = zq4m_gml2_encode(buf, sizeof buf, r.get());
        gnd_packet g = decode(buf, n);
        gnd_slot s[8];
        // Room for eight slots, while counts 0 and 13 are each expected to fill six.
        ASSERT_EQ(gnd_gml2_slots(&g.gml2, s), 6);
        for (int i = 0; i < 6; ++i) {
            EXPECT_STREQ(s[i].name, c.names[i]);
            EXPECT_EQ(s[i].value, c.values[i]) << c.names[i];
        }
    }
}
