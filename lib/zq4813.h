// The shared state record "/zq4813": every setting, every result, the frame manager's
// bookkeeping and three image buffers, shared by all programs of the tracker.
//
// The layout is fixed byte for byte: integers are native little-endian, doubles are IEEE
// 754 and every field is 4-aligned. Doubles inside the target records, the identification
// block and gml_stats are not 8-aligned, so never pass their address to a function that
// takes double*: copy them to a local first (the sanitizer build checks alignment).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "plat/sem.h"

inline constexpr std::size_t ZQ4813_SIZE = 1581244;
inline constexpr const char* ZQ4813_NAME = "/zq4813";
inline constexpr int ZQ4M_IMAGE_SIZE = 524288;
inline constexpr int ZQ4M_NTARGETS = 32;
inline constexpr int ZQ4M_NWORKERS = 9;

#pragma pack(push, 4)

// One tracked or acquired star (120 bytes).
struct zq4m_target {
    std::int32_t reserved0;
    std::int32_t x;          // column of the reference pixel, active-area coordinates
    std::int32_t y;          // row of the reference pixel
    double dx;               // centroid offset from x in pixels
    double dy;               // centroid offset from y
    std::int32_t peak;       // brightest pixel (peak mode), 0 after a blob measurement
    std::int32_t reserved32;
    std::int32_t flux;       // background-subtracted signal in counts
    std::int32_t star;       // matched catalogue star (reference array), else 0
    std::int32_t votes;      // vote count of that match
    std::uint8_t box[49];    // 7x7 pixels around the target, row by row
    std::uint8_t reserved97[3];
    std::int32_t background; // local background, nearest count
    std::int32_t amplitude;  // peak - background, truncated (peak mode)
    double fwhm;             // full width at half maximum in pixels (peak mode)
    std::int32_t state;      // measurement state, ZQ4M_TS_*
};

// Identification block (112 bytes, record offset 8232).
struct zq4m_lis_block {
    std::int32_t lis_busy;
    double lis_q[4];
    std::int32_t reserved36[2];
    std::uint8_t reserved44[8];
    std::int32_t n_cam_triangles;
    std::int32_t nxtabs;
    std::int32_t ngood;
    double cat_ra;
    double cat_dec;
    double cat_radius;
    std::int32_t scat_size;
    std::int32_t scat_mtime;
    std::int32_t scat_crc;
    std::int32_t tcat_size;
    std::int32_t tcat_mtime;
    std::int32_t tcat_crc;
};

// One worker-table slot.
struct zq4m_worker_slot {
    std::int32_t rcvid;   // >0 blocked in report-for-work; 0 not reported/answered; -1 working
    std::int32_t wcount;  // jobs started
};

struct zq4813_rec {
    nto_sem_t sem;
    std::int32_t tracker_id;
    std::int32_t head_id;
    std::int32_t base_id;
    std::int32_t vs_watchdog;
    std::int32_t tlm_phase;
    zq4m_worker_slot workers[ZQ4M_NWORKERS];
    std::int32_t tlm_count;
    std::uint32_t status;
    std::uint32_t rama_status;
    std::uint32_t ramb_status;
    std::uint32_t gram_status;
    std::uint32_t tlm_time_s;
    std::int32_t tlm_time_ms;
    std::uint32_t csr1;
    std::uint32_t csr2;
    std::uint32_t reserved136;
    std::uint32_t dibs;
    std::uint32_t dobs;
    std::uint32_t sibs;
    std::int32_t adc1[8];
    std::int32_t adc2[8];
    std::int32_t dac[4];
    std::int32_t flight_latch;
    std::int32_t lis_stage;
    std::int32_t seq_state;
    std::int32_t acq_result;
    std::int32_t nframes;
    std::int32_t shutter;
    std::int32_t gain;
    std::int32_t track_start;
    std::int32_t track_count;
    std::int32_t track_target;
    std::int32_t nacq;
    std::int32_t track_result;
    double focal_length;
    double yaw_window;
    double pitch_window;
    double roll_window;
    double qr[4];
    double q_trk[4];
    double track_offset[2];
    double target_ra;
    double target_dec;
    double target_roll;
    double shim[3];
    double align[3];
    double q_acs[4];
    double acs_angles[3];
    double flux_ref;
    double magnitude_m0;
    double magnitude_window;
    double magnitude;
    zq4m_target targets_acq[ZQ4M_NTARGETS];
    zq4m_target targets_trk[ZQ4M_NTARGETS];
    zq4m_lis_block lis;
    std::int32_t pit_pending;
    std::uint8_t rama_image[ZQ4M_IMAGE_SIZE];
    std::uint8_t ramb_image[ZQ4M_IMAGE_SIZE];
    std::uint8_t gram_image[ZQ4M_IMAGE_SIZE];
    double gml_stats[2];
    std::int32_t blobsize;
    std::int32_t blobflux;
    std::int32_t command_count;
    std::int32_t mq_depth;
};

#pragma pack(pop)

// ---- Layout checks -----------------------------------------------------------------------
#define ZQ4M_AT(type, field, off) static_assert(offsetof(type, field) == (off), #field)
static_assert(sizeof(zq4m_target) == 120);
ZQ4M_AT(zq4m_target, x, 4);
ZQ4M_AT(zq4m_target, y, 8);
ZQ4M_AT(zq4m_target, dx, 12);
ZQ4M_AT(zq4m_target, dy, 20);
ZQ4M_AT(zq4m_target, peak, 28);
ZQ4M_AT(zq4m_target, reserved32, 32);
ZQ4M_AT(zq4m_target, flux, 36);
ZQ4M_AT(zq4m_target, star, 40);
ZQ4M_AT(zq4m_target, votes, 44);
ZQ4M_AT(zq4m_target, box, 48);
ZQ4M_AT(zq4m_target, reserved97, 97);
ZQ4M_AT(zq4m_target, background, 100);
ZQ4M_AT(zq4m_target, amplitude, 104);
ZQ4M_AT(zq4m_target, fwhm, 108);
ZQ4M_AT(zq4m_target, state, 116);

static_assert(sizeof(zq4m_lis_block) == 112);
ZQ4M_AT(zq4m_lis_block, lis_q, 4);
ZQ4M_AT(zq4m_lis_block, reserved36, 36);
ZQ4M_AT(zq4m_lis_block, reserved44, 44);
ZQ4M_AT(zq4m_lis_block, n_cam_triangles, 52);
ZQ4M_AT(zq4m_lis_block, nxtabs, 56);
ZQ4M_AT(zq4m_lis_block, ngood, 60);
ZQ4M_AT(zq4m_lis_block, cat_ra, 64);
ZQ4M_AT(zq4m_lis_block, cat_dec, 72);
ZQ4M_AT(zq4m_lis_block, cat_radius, 80);
ZQ4M_AT(zq4m_lis_block, scat_size, 88);
ZQ4M_AT(zq4m_lis_block, scat_mtime, 92);
ZQ4M_AT(zq4m_lis_block, scat_crc, 96);
ZQ4M_AT(zq4m_lis_block, tcat_size, 100);
ZQ4M_AT(zq4m_lis_block, tcat_mtime, 104);
ZQ4M_AT(zq4m_lis_block, tcat_crc, 108);

static_assert(sizeof(zq4m_worker_slot) == 8);
static_assert(sizeof(zq4813_rec) == ZQ4813_SIZE);
static_assert(alignof(zq4813_rec) == 4);
ZQ4M_AT(zq4813_rec, sem, 0);
ZQ4M_AT(zq4813_rec, tracker_id, 8);
ZQ4M_AT(zq4813_rec, head_id, 12);
ZQ4M_AT(zq4813_rec, base_id, 16);
ZQ4M_AT(zq4813_rec, vs_watchdog, 20);
ZQ4M_AT(zq4813_rec, tlm_phase, 24);
ZQ4M_AT(zq4813_rec, workers, 28);
ZQ4M_AT(zq4813_rec, tlm_count, 100);
ZQ4M_AT(zq4813_rec, status, 104);
ZQ4M_AT(zq4813_rec, rama_status, 108);
ZQ4M_AT(zq4813_rec, ramb_status, 112);
ZQ4M_AT(zq4813_rec, gram_status, 116);
ZQ4M_AT(zq4813_rec, tlm_time_s, 120);
ZQ4M_AT(zq4813_rec, tlm_time_ms, 124);
ZQ4M_AT(zq4813_rec, csr1, 128);
ZQ4M_AT(zq4813_rec, csr2, 132);
ZQ4M_AT(zq4813_rec, reserved136, 136);
ZQ4M_AT(zq4813_rec, dibs, 140);
ZQ4M_AT(zq4813_rec, dobs, 144);
ZQ4M_AT(zq4813_rec, sibs, 148);
ZQ4M_AT(zq4813_rec, adc1, 152);
ZQ4M_AT(zq4813_rec, adc2, 184);
ZQ4M_AT(zq4813_rec, dac, 216);
ZQ4M_AT(zq4813_rec, flight_latch, 232);
ZQ4M_AT(zq4813_rec, lis_stage, 236);
ZQ4M_AT(zq4813_rec, seq_state, 240);
ZQ4M_AT(zq4813_rec, acq_result, 244);
ZQ4M_AT(zq4813_rec, nframes, 248);
ZQ4M_AT(zq4813_rec, shutter, 252);
ZQ4M_AT(zq4813_rec, gain, 256);
ZQ4M_AT(zq4813_rec, track_start, 260);
ZQ4M_AT(zq4813_rec, track_count, 264);
ZQ4M_AT(zq4813_rec, track_target, 268);
ZQ4M_AT(zq4813_rec, nacq, 272);
ZQ4M_AT(zq4813_rec, track_result, 276);
ZQ4M_AT(zq4813_rec, focal_length, 280);
ZQ4M_AT(zq4813_rec, yaw_window, 288);
ZQ4M_AT(zq4813_rec, pitch_window, 296);
ZQ4M_AT(zq4813_rec, roll_window, 304);
ZQ4M_AT(zq4813_rec, qr, 312);
ZQ4M_AT(zq4813_rec, q_trk, 344);
ZQ4M_AT(zq4813_rec, track_offset, 376);
ZQ4M_AT(zq4813_rec, target_ra, 392);
ZQ4M_AT(zq4813_rec, target_dec, 400);
ZQ4M_AT(zq4813_rec, target_roll, 408);
ZQ4M_AT(zq4813_rec, shim, 416);
ZQ4M_AT(zq4813_rec, align, 440);
ZQ4M_AT(zq4813_rec, q_acs, 464);
ZQ4M_AT(zq4813_rec, acs_angles, 496);
ZQ4M_AT(zq4813_rec, flux_ref, 520);
ZQ4M_AT(zq4813_rec, magnitude_m0, 528);
ZQ4M_AT(zq4813_rec, magnitude_window, 536);
ZQ4M_AT(zq4813_rec, magnitude, 544);
ZQ4M_AT(zq4813_rec, targets_acq, 552);
ZQ4M_AT(zq4813_rec, targets_trk, 4392);
ZQ4M_AT(zq4813_rec, lis, 8232);
ZQ4M_AT(zq4813_rec, pit_pending, 8344);
ZQ4M_AT(zq4813_rec, rama_image, 8348);
ZQ4M_AT(zq4813_rec, ramb_image, 532636);
ZQ4M_AT(zq4813_rec, gram_image, 1056924);
ZQ4M_AT(zq4813_rec, gml_stats, 1581212);
ZQ4M_AT(zq4813_rec, blobsize, 1581228);
ZQ4M_AT(zq4813_rec, blobflux, 1581232);
ZQ4M_AT(zq4813_rec, command_count, 1581236);
ZQ4M_AT(zq4813_rec, mq_depth, 1581240);
#undef ZQ4M_AT

// ---- status bits ---------------------------------------------------------------------------
// Busy bit of worker id w is (1u << w).
inline constexpr std::uint32_t ZQ4M_ST_HEARTBEAT = 0x100;
inline constexpr std::uint32_t ZQ4M_ST_GML = 0x200;
inline constexpr std::uint32_t ZQ4M_ST_TLM = 0x400;
inline constexpr std::uint32_t ZQ4M_ST_FRAMING = 0x800;
inline constexpr std::uint32_t ZQ4M_ST_ACQ_SAVE = 0x1000;
inline constexpr std::uint32_t ZQ4M_ST_READOUT = 0x2000;
inline constexpr std::uint32_t ZQ4M_ST_WATCHDOG = 0x4000;
inline constexpr std::uint32_t ZQ4M_ST_TICKTOCK = 0x8000;
inline constexpr std::uint32_t ZQ4M_ST_TRACK_CCD = 0x10000;
inline constexpr std::uint32_t ZQ4M_ST_FILENAME_WRAP = 0x20000;
inline constexpr std::uint32_t ZQ4M_ST_LOCKED = 0x40000;
inline constexpr std::uint32_t ZQ4M_ST_PACKETS = 0x80000;
inline constexpr std::uint32_t ZQ4M_ST_MIRROR_MODE = 0x100000;
inline constexpr std::uint32_t ZQ4M_ST_TRACK_B = 0x200000;
inline constexpr std::uint32_t ZQ4M_ST_INERTIAL = 0x400000;
inline constexpr std::uint32_t ZQ4M_ST_TRACE = 0x80000000u;

// ---- sibs / dibs bits (discrete inputs) ------------------------------------------------------
// The system acts on s = dibs & sibs: an input is active when the hardware input and its
// software gate are both 1. Most inputs inhibit something while active ("acs" stops the ACS
// packet, "acquire" stops the sequence, "lis" and "pit" stop those releases). "blobmode" is
// the same: active means blob detection is inhibited, so s bit 0x08 set is peak mode and
// clear is blob mode. The command "blobmode on" therefore clears the sibs bit (and sets
// track_target to 1), "blobmode off" sets it; with the input wired high, sibs alone decides.
inline constexpr std::uint32_t ZQ4M_SIBS_HRTB = 0x01;
inline constexpr std::uint32_t ZQ4M_SIBS_ACS = 0x02;
inline constexpr std::uint32_t ZQ4M_SIBS_LISTEST = 0x04;
inline constexpr std::uint32_t ZQ4M_SIBS_BLOBMODE = 0x08;
inline constexpr std::uint32_t ZQ4M_SIBS_ACQUIRE = 0x10;
inline constexpr std::uint32_t ZQ4M_SIBS_LIS = 0x20;
inline constexpr std::uint32_t ZQ4M_SIBS_PIT = 0x40;
inline constexpr std::uint32_t ZQ4M_SIBS_FLIGHT = 0x80;

// ---- image bank status bits (rama_status, ramb_status, gram_status) ---------------------------
inline constexpr std::uint32_t ZQ4M_BANK_ENABLE = 0x01;
inline constexpr std::uint32_t ZQ4M_BANK_CAPTURING = 0x04;
inline constexpr std::uint32_t ZQ4M_BANK_COPY = 0x10;
inline constexpr std::uint32_t ZQ4M_BANK_SAVE = 0x40;
inline constexpr std::uint32_t ZQ4M_BANK_SEND = 0x100;
inline constexpr std::uint32_t ZQ4M_BANK_STATS = 0x200;
inline constexpr std::uint32_t ZQ4M_BANK_LOAD = 0x800;
inline constexpr std::uint32_t ZQ4M_BANK_TEST = 0x2000;

// ---- dobs bits kept by the manager ------------------------------------------------------------
inline constexpr std::uint32_t ZQ4M_DOBS_PIT = 0x80;
inline constexpr std::uint32_t ZQ4M_DOBS_LIS = 0x40;
inline constexpr std::uint32_t ZQ4M_DOBS_LOCKED = 0x20;
inline constexpr std::uint32_t ZQ4M_DOBS_HEARTBEAT = 0x10;

// ---- sequence states (seq_state) ---------------------------------------------------------------
inline constexpr int ZQ4M_SEQ_IDLE = 0;        // no acquisition or tracking under way
inline constexpr int ZQ4M_SEQ_ACQ_FRAME = 1;   // the acquisition frame is being captured
inline constexpr int ZQ4M_SEQ_ACQ_RUN = 2;     // the acquisition worker runs on it
inline constexpr int ZQ4M_SEQ_TRK_FRAME = 3;   // a tracking frame is being captured
inline constexpr int ZQ4M_SEQ_TRK_RUN = 4;     // the tracking worker runs on it

// ---- debounce of the "flight" input (flight_latch) ---------------------------------------------
inline constexpr int ZQ4M_FLIGHT_OFF = 0;       // inactive
inline constexpr int ZQ4M_FLIGHT_SEEN = 1;      // active at one vertical sync
inline constexpr int ZQ4M_FLIGHT_ON = 2;        // active at two in a row or more (packets, gml, tlm set)
inline constexpr int ZQ4M_FLIGHT_DROPPED = 3;   // inactive at one vertical sync after being active

// ---- target states -----------------------------------------------------------------------------
inline constexpr int ZQ4M_TS_EMPTY = 0;
inline constexpr int ZQ4M_TS_MEASURED = 1;
inline constexpr int ZQ4M_TS_BELOW_THRESHOLD = 2;
inline constexpr int ZQ4M_TS_RESERVED3 = 3;     // never set (nor 6, 7); tracking skips it like an empty slot
inline constexpr int ZQ4M_TS_FAINT = 4;
inline constexpr int ZQ4M_TS_BRIGHT = 5;
inline constexpr int ZQ4M_TS_EDGE = 8;
inline constexpr int ZQ4M_TS_NOT_MAX = 9;
inline constexpr int ZQ4M_TS_NO_NEIGHBOUR = 10;
inline constexpr int ZQ4M_TS_PAIRED = 11;
inline constexpr int ZQ4M_TS_CROWDED = 12;

// The program's mapping of the record; null until the record is linked.
extern zq4813_rec* zq4813;

// ---- status word: every change is one atomic read-modify-write of the whole word --------------
inline std::uint32_t zq4m_status_set(zq4813_rec* r, std::uint32_t bits)
{
    return std::atomic_ref<std::uint32_t>(r->status).fetch_or(bits) | bits;
}
inline std::uint32_t zq4m_status_clear(zq4813_rec* r, std::uint32_t bits)
{
    return std::atomic_ref<std::uint32_t>(r->status).fetch_and(~bits) & ~bits;
}
inline std::uint32_t zq4m_status_toggle(zq4813_rec* r, std::uint32_t bits)
{
    return std::atomic_ref<std::uint32_t>(r->status).fetch_xor(bits) ^ bits;
}
inline std::uint32_t zq4m_status_get(const zq4813_rec* r)
{
    return std::atomic_ref<std::uint32_t>(const_cast<zq4813_rec*>(r)->status).load();
}

// ---- initial values ----------------------------------------------------------------------------
int zq4m_init(zq4813_rec* r);
void zq4m_target_init(zq4m_target* t);
int zq4m_lis_init(zq4m_lis_block* l);
