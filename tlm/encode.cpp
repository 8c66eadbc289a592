// The telemetry packet builders: ACS (16), gml2 (17) and hrtb (18).
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "lib/codec.h"
#include "tlm/tlm.h"

namespace {

// Bytes that follow the length field of each packet, and the resulting header sizes: the
// length of ACS fits one variable-length byte (0x30), the two GSE lengths take two
// (0x80 0x02 and 0xC8 0x04).
constexpr int ACS_COUNT = ZQ4M_ACS_LEN - 4;
constexpr int GML2_COUNT = ZQ4M_GML2_LEN - 5;
constexpr int HRTB_COUNT = ZQ4M_HRTB_LEN - 5;
static_assert(ACS_COUNT == 48 && GML2_COUNT == 256 && HRTB_COUNT == 584);

// Sizes of the target blocks.
constexpr int ACQ_BLOCK = 16;
constexpr int TRK_BLOCK = 68;
constexpr int TRK_BLOCK_PADDED = 72;

// Truncation of a double toward zero, defined for every value: a value beyond the 64-bit
// range saturates and NaN gives 0 (the encoders then keep the low bits they send).
std::int64_t trunc_i(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9.2e18)
        return INT64_C(9200000000000000000);
    if (v <= -9.2e18)
        return -INT64_C(9200000000000000000);
    return static_cast<std::int64_t>(v);
}

// Common header: sync, length, address, type, a zero CRC field, tracker id, 0, the telemetry
// counter (read once by the caller). Returns the position after it; *crc_at gets the position
// of the CRC field.
int head(std::uint8_t* buf, int cap, int length, int address, int type, const zq4813_rec* rec, int tlm_count,
         int* crc_at)
{
    int p = encodeU1(buf, 0, cap, 'Q');
    p = encodeU1(buf, p, cap, 'X');
    p = encodeU1(buf, p, cap, 'V');
    p = encodeUV(buf, p, cap, length);
    p = encodeU1(buf, p, cap, address);
    p = encodeU1(buf, p, cap, type);
    *crc_at = p;
    p = encodeU2(buf, p, cap, 0);
    p = encodeU1(buf, p, cap, rec->tracker_id);
    p = encodeU1(buf, p, cap, 0);
    p = encodeU2(buf, p, cap, tlm_count);
    return p;
}

// Checks the final length and fills the CRC over every byte after the CRC field.
int finish(std::uint8_t* buf, int cap, int p, int len, int crc_at)
{
    if (p != len || p > cap)
        return -1;
    int from = crc_at + 2;
    encodeU2(buf, crc_at, cap, zq4m_crc16(buf + from, len - from));
    return len;
}

// Start of every target block: positions as reference pixel plus centroid offset, summed in
// double precision; peak, background and flux.
int target_head(std::uint8_t* buf, int p, int cap, const zq4m_target& t)
{
    double dx = t.dx;
    double dy = t.dy;
    p = encodeFloat(buf, p, cap, t.x + dx);
    p = encodeFloat(buf, p, cap, t.y + dy);
    p = encodeU1(buf, p, cap, t.peak);
    p = encodeU1(buf, p, cap, t.background);
    return encodeU2(buf, p, cap, t.flux);
}

// Acquisition form, 16 bytes: the head, the matched star and its votes.
int target_acq(std::uint8_t* buf, int p, int cap, const zq4m_target& t)
{
    p = target_head(buf, p, cap, t);
    p = encodeU2(buf, p, cap, t.star);
    return encodeU2(buf, p, cap, t.votes);
}

// Tracked form, 68 bytes (72 with padding): the head, the 7x7 box, state, amplitude, fwhm.
int target_trk(std::uint8_t* buf, int p, int cap, const zq4m_target& t, bool padded)
{
    p = target_head(buf, p, cap, t);
    for (int i = 0; i < 49; ++i)
        p = encodeU1(buf, p, cap, t.box[i]);
    p = encodeU1(buf, p, cap, t.state);
    p = encodeU2(buf, p, cap, t.amplitude);
    double fwhm = t.fwhm;
    p = encodeFloat(buf, p, cap, fwhm);
    if (padded)
        p = encodeU4(buf, p, cap, 0);
    return p;
}

}  // namespace

int zq4m_acs_encode(std::uint8_t* buf, int cap, const zq4813_rec* rec)
{
    int crc_at;
    int p = head(buf, cap, ACS_COUNT, ZQ4M_ADDR_ACS, ZQ4M_TLM_TYPE_ACS, rec, rec->tlm_count, &crc_at);
    std::uint32_t dibs = rec->dibs;
    std::uint32_t sibs = rec->sibs;
    p = encodeU1(buf, p, cap, rec->lis_stage);
    p = encodeU1(buf, p, cap, rec->seq_state);
    p = encodeU1(buf, p, cap, rec->lis.lis_busy);
    p = encodeU1(buf, p, cap, rec->pit_pending);
    // The track result goes to the ACS only while bit 2 of both the input and the mask is
    // set; otherwise the byte holds the constant 12.
    p = encodeU1(buf, p, cap, (dibs & sibs & 0x04) ? rec->track_result : 12);
    p = encodeU1(buf, p, cap, sibs);
    p = encodeU1(buf, p, cap, dibs);
    p = encodeU1(buf, p, cap, rec->dobs);
    for (int i = 0; i < 4; ++i)
        p = encodeDouble(buf, p, cap, rec->q_acs[i]);
    return finish(buf, cap, p, ZQ4M_ACS_LEN, crc_at);
}

int zq4m_gml2_encode(std::uint8_t* buf, int cap, zq4813_rec* rec)
{
    // The packet carries the time of its own creation.
    std::timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    rec->tlm_time_s = static_cast<std::uint32_t>(ts.tv_sec);
    rec->tlm_time_ms = static_cast<std::int32_t>(ts.tv_nsec / 1000000);

    // One reading of the counter sets both the header and the rotating selectors; a negative
    // counter still selects a valid row.
    const int count = rec->tlm_count;
    const int k = static_cast<int>(static_cast<unsigned>(count) % 8u);
    const int m = static_cast<int>(static_cast<unsigned>(count) % 24u);
    const int n = static_cast<int>(static_cast<unsigned>(count) % 32u);
    const zq4m_lis_block& lis = rec->lis;

    int crc_at;
    int p = head(buf, cap, GML2_COUNT, ZQ4M_ADDR_GSE, ZQ4M_TLM_TYPE_GML2, rec, count, &crc_at);
    p = encodeU1(buf, p, cap, rec->lis_stage);
    p = encodeU1(buf, p, cap, rec->seq_state);
    p = encodeU1(buf, p, cap, lis.lis_busy);
    p = encodeU1(buf, p, cap, rec->pit_pending);
    p = encodeU1(buf, p, cap, rec->track_result);
    p = encodeU1(buf, p, cap, rec->sibs);
    p = encodeU1(buf, p, cap, rec->dibs);
    p = encodeU1(buf, p, cap, rec->dobs);
    for (int i = 0; i < 4; ++i)
        p = encodeFloat(buf, p, cap, rec->qr[i]);
    for (int i = 0; i < 4; ++i)
        p = encodeFloat(buf, p, cap, rec->q_trk[i]);
    p = encodeU4(buf, p, cap, rec->tlm_time_s);
    p = encodeU4(buf, p, cap, zq4m_status_get(rec));
    p = encodeU2(buf, p, cap, rec->rama_status);
    p = encodeU2(buf, p, cap, rec->ramb_status);
    p = encodeU1(buf, p, cap, rec->acq_result);
    p = encodeU1(buf, p, cap, 0);
    p = encodeU2(buf, p, cap, rec->tlm_time_ms);
    p = encodeU1(buf, p, cap, rec->csr1);
    p = encodeU1(buf, p, cap, rec->csr2);
    p = encodeU1(buf, p, cap, rec->workers[k].wcount);
    p = encodeU1(buf, p, cap, 0);
    for (int i = 0; i < 4; ++i)
        p = encodeS2(buf, p, cap, rec->dac[i]);
    p = encodeFloat(buf, p, cap, rec->magnitude);
    p = encodeU2(buf, p, cap, rec->adc1[k]);
    p = encodeU2(buf, p, cap, rec->adc2[k]);

    // Sub-commutated slots A, B, C, D, E: one row of eight per packet.
    const std::int32_t slot_a[8] = {rec->nframes,     rec->shutter,      rec->gain, rec->track_start,
                                    rec->track_count, rec->track_target, rec->nacq, rec->track_result};
    // Slot B: the software version 5.09 in rows 0 and 1.
    const std::int32_t slot_b[8] = {5, 9, rec->head_id, rec->base_id, lis.ngood, rec->blobsize, rec->command_count, 0};
    p = encodeU1(buf, p, cap, slot_a[k]);
    p = encodeU1(buf, p, cap, slot_b[k]);

    // Slot C: two bytes, one U2 except in row 4, which holds two separate U1 statistics.
    switch (k) {
    case 0: p = encodeU2(buf, p, cap, lis.n_cam_triangles); break;
    case 1: p = encodeU2(buf, p, cap, lis.nxtabs); break;
    case 2: p = encodeU2(buf, p, cap, trunc_i(rec->flux_ref * 1000.0)); break;
    case 3: p = encodeU2(buf, p, cap, trunc_i(rec->magnitude_m0 * 1000.0)); break;
    case 4: {
        // gml_stats is not 8-aligned in the record: copy it out.
        double st[2];
        std::memcpy(st, reinterpret_cast<const std::uint8_t*>(rec) + offsetof(zq4813_rec, gml_stats), sizeof st);
        double s0 = st[0];
        double s1 = st[1];
        p = encodeU1(buf, p, cap, trunc_i(s0));
        p = encodeU1(buf, p, cap, trunc_i(s1 * 10.0));
        break;
    }
    case 5: p = encodeU2(buf, p, cap, rec->blobflux); break;
    case 6: p = encodeU2(buf, p, cap, rec->mq_depth); break;
    default: p = encodeU2(buf, p, cap, 0); break;
    }

    // Slot D: alignment angles and the windows; slot E: shim, target and track offset.
    const double slot_d[8] = {rec->align[0],    rec->align[1],       rec->align[2],
                              rec->yaw_window,  rec->pitch_window,   rec->roll_window,
                              rec->magnitude_window, 0.0};
    const double slot_e[8] = {rec->shim[0],     rec->shim[1],         rec->shim[2],
                              rec->target_ra,   rec->target_dec,      rec->target_roll,
                              rec->track_offset[0], rec->track_offset[1]};
    p = encodeFloat(buf, p, cap, slot_d[k]);
    p = encodeFloat(buf, p, cap, slot_e[k]);

    // Candidate n, tracked target k (padded) and tracked target 8 + m (unpadded).
    p = target_acq(buf, p, cap, rec->targets_acq[n]);
    p = target_trk(buf, p, cap, rec->targets_trk[k], true);
    p = target_trk(buf, p, cap, rec->targets_trk[8 + m], false);

    // Slot G: catalogue sizes, times and CRCs, and the catalogue field.
    switch (k) {
    case 0: p = encodeU4(buf, p, cap, lis.scat_size); break;
    case 1: p = encodeU4(buf, p, cap, lis.scat_mtime); break;
    case 2: p = encodeU4(buf, p, cap, lis.tcat_size); break;
    case 3: p = encodeU4(buf, p, cap, lis.tcat_mtime); break;
    case 4:
        p = encodeU2(buf, p, cap, lis.scat_crc);
        p = encodeU2(buf, p, cap, lis.tcat_crc);
        break;
    case 5: p = encodeFloat(buf, p, cap, lis.cat_ra); break;
    case 6: p = encodeFloat(buf, p, cap, lis.cat_dec); break;
    default: p = encodeFloat(buf, p, cap, lis.cat_radius); break;
    }
    return finish(buf, cap, p, ZQ4M_GML2_LEN, crc_at);
}

int zq4m_hrtb_encode(std::uint8_t* buf, int cap, const zq4813_rec* rec)
{
    int crc_at;
    int p = head(buf, cap, HRTB_COUNT, ZQ4M_ADDR_GSE, ZQ4M_TLM_TYPE_HRTB, rec, rec->tlm_count, &crc_at);
    for (int i = 0; i < 8; ++i)
        p = target_trk(buf, p, cap, rec->targets_trk[i], true);
    return finish(buf, cap, p, ZQ4M_HRTB_LEN, crc_at);
}

static_assert(ACQ_BLOCK == 16 && TRK_BLOCK + 4 == TRK_BLOCK_PADDED);
static_assert(9 + 12 + 32 + 4 + 4 + 4 + 4 + 4 + 8 + 4 + 4 + 2 + 2 + 8 + ACQ_BLOCK + TRK_BLOCK_PADDED + TRK_BLOCK + 4 ==
              ZQ4M_GML2_LEN);
static_assert(9 + 4 + 8 * TRK_BLOCK_PADDED == ZQ4M_HRTB_LEN);
static_assert(8 + 4 + 8 + 32 == ZQ4M_ACS_LEN);
