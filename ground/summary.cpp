// The live picture of the tracker built from the packets received, and its text forms.
#include "ground/gnd.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numbers>

namespace {

// Factor that turns radians into degrees, used for the attitude angles, the DAC error angles and
// the angle settings.
constexpr double DEG = 180.0 / std::numbers::pi;

// Bounded text buffer: out has cap bytes, len counts the characters written so far, and len stays
// at most cap - 1 so a terminating NUL always fits.
struct tb {
    char* out;
    int cap;
    int len;
};

void put(tb* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends printf-style text at len. Once the buffer is full, further calls do nothing, so a page
// can be built with no checks between calls.
void put(tb* b, const char* fmt, ...)
{
    if (b->len >= b->cap - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf is given the remaining room, so it stores at most cap - len - 1 characters plus
    // the NUL and returns the length the whole text would have had.
    int n = std::vsnprintf(b->out + b->len, static_cast<std::size_t>(b->cap - b->len), fmt, ap);
    va_end(ap);
    // A negative result leaves len unchanged. A cut-off result moves len to cap - 1, the count
    // actually stored: cap 10, len 5 and n 8 give len 9.
    if (n > 0)
        b->len += n < b->cap - b->len ? n : b->cap - 1 - b->len;
}

// States 0 to 4 have names; any other value prints as "?".
const char* seq_name(int s)
{
    static const char* const names[] = {"idle", "acquisition frame", "acquisition running", "tracking frame",
                                        "tracking running"};
    return s >= 0 && s <= 4 ? names[s] : "?";
}

// Bits 8 and up are named from the table, and set bits missing from the table print nothing. The
// low eight bits are per-worker busy flags, in the order of the workers array.
void status_names(tb* b, std::uint32_t st)
{
    static const struct {
        std::uint32_t bit;
        const char* name;
    } bits[] = {{0x100, "heartbeat"},  {0x200, "gml"},           {0x400, "tlm"},        {0x800, "framing"},
                {0x1000, "acq_save"},  {0x2000, "readout"},      {0x4000, "watchdog"},  {0x8000, "ticktock"},
                {0x10000, "track_ccd"}, {0x20000, "filename_wrap"}, {0x40000, "locked"}, {0x80000, "packets"},
                {0x100000, "mirror_mode"}, {0x200000, "track_b"}, {0x400000, "inertial"}, {0x80000000u, "trace"}};
    for (const auto& x : bits)
        if (st & x.bit)
            put(b, " %s", x.name);
    static const char* const workers[] = {"mgr", "mon", "gml", "tlm", "acq", "trk", "lis", "pit"};
    put(b, "  busy:");
    for (int i = 0; i < 8; ++i)
        if (st & (1u << i))
            put(b, " %s", workers[i]);
}

// Names each set bit of the low eight input bits, bit 0 first.
void input_names(tb* b, int v)
{
    static const char* const names[] = {"hrtb", "acs", "listest", "blobmode", "acquire", "lis", "pit", "flight"};
    for (int i = 0; i < 8; ++i)
        if (v & (1 << i))
            put(b, " %s", names[i]);
}

// Seconds from time t to the newest packet's receive time.
double age(const gnd_summary* s, double t)
{
    return s->now - t;
}

// The full count of a packet's 16-bit tlm_count: the one nearest the newest count seen (the
// two GSE lines carry the same packets, one a little behind the other, and the target packets
// go on a third). Returns 0, or -1 for a packet of an earlier run of the tracker: each line's
// packets come in order, so a line whose count steps back has the tracker counting from the
// start again; the first line to show it starts a new run, in which every row kept is of the
// one before, and a line still behind it carries packets of that one.
long long stamp(gnd_summary* s, int line, int tlm, long long* u)
{
    long long v = tlm;
    if (s->have_tlm) {
        const int low = static_cast<int>(s->tlm_full & 0xFFFF);
        // Adds the signed 16-bit step from the low half of the newest full count, so the result
        // lands within -32768..+32767 of it: full 0x1FFFE and tlm 3 give a step of 5 and 0x20003.
        // Before the first count of a run, the raw 16-bit value is used.
        v = s->tlm_full + static_cast<std::int16_t>(static_cast<std::uint16_t>(tlm - low));
    }
    *u = v;
    // The line's run counter goes up only when this line was seen before and its count went back.
    // Only a line that gets ahead of every other line resets the acquisition state, and a later
    // line reaching the same run changes nothing.
    if (s->line_seen[line] && v < s->line_tlm[line] && ++s->line_run[line] > s->run) {
        s->run = s->line_run[line];
        // Every stored row is stamped LLONG_MIN and acq_from becomes this packet's count, so no
        // row of the earlier run passes the current-row test.
        for (int i = 0; i < 32; ++i)
            s->acq_tlm[i] = s->trk_tlm[i] = LLONG_MIN;
        s->acq_from = v;
        // Clearing have_tlm makes the next packet take its raw count as the new full count.
        s->have_tlm = 0;
        s->acq_jobs = -1;
        s->acq_seq = s->acq_lis = -1;
    }
    s->line_seen[line] = 1;
    s->line_tlm[line] = v;
    // A line whose run count lags the newest still carries packets of the earlier run, and the
    // caller stamps them LLONG_MIN.
    return s->line_run[line] < s->run ? -1 : 0;
}

// What a status packet of the present run tells of the acquisitions: rows of packets built
// before the last acquisition ended, or while one may have been rewriting the targets, are
// not of the acquisition the tracker holds now.
void acquisition(gnd_summary* s, const gnd_gml2& g, long long u)
{
    // An acquisition frame or run (sequence 1, 2) or the worker at work (acq_result): the
    // targets may be half rewritten.
    if (g.seq_state == 1 || g.seq_state == 2 || g.acq_result != 0)
        s->acq_from = std::max(s->acq_from, u + 1);
    // The worker's job count went on since the last row 4: an acquisition ran in between,
    // when is not known, so every row up to this packet may be of the earlier one.
    if (g.k == 4 && (s->acq_jobs < 0 || u > s->acq_jobs_tlm)) {
        // A changed count moves acq_from just past this packet. The first row 4 of a run only
        // records the count.
        if (s->acq_jobs >= 0 && g.wcount != s->acq_jobs)
            s->acq_from = std::max(s->acq_from, u + 1);
        // A row 4 no newer than the last one, such as the other line's copy, is skipped by the
        // test above, so a repeat can't look like a change.
        s->acq_jobs = g.wcount;
        s->acq_jobs_tlm = u;
    }
    // Only a packet newer than the newest one seen updates the sequence and stage used to detect a
    // new lock, so the lagging copy on the other line can't retrigger it.
    if (!s->have_tlm || u > s->tlm_full) {
        // Tracking (3, 4) after idle, or in an earlier identification stage (0, 1) than the
        // last packet's lock (2, 3): a new lock, whose acquisition ended before this packet.
        const bool tracking = g.seq_state == 3 || g.seq_state == 4;
        if (tracking && ((s->acq_seq >= 0 && s->acq_seq <= 2) ||
                         ((g.lis_stage == 0 || g.lis_stage == 1) && (s->acq_lis == 2 || s->acq_lis == 3))))
            s->acq_from = std::max(s->acq_from, u);
        s->acq_seq = g.seq_state;
        s->acq_lis = g.lis_stage;
        s->have_tlm = 1;
        s->tlm_full = u;
    }
}

}  // namespace

int gnd_q2radec(const double q[4], double* ra, double* dec, double* roll)
{
    double q1 = q[0], q2 = q[1], q3 = q[2], q4 = q[3];
    double nn = q1 * q1 + q2 * q2 + q3 * q3 + q4 * q4;
    // Rejects a non-finite quaternion, or one whose squared norm is more than 1e-3 from 1.
    if (!std::isfinite(nn) || std::fabs(nn - 1.0) > 1e-3)
        return -1;
    // Rows of the attitude matrix A = (q4^2 - v.v) I + 2 v v' - 2 q4 [v x] that the angles need.
    double a00 = q4 * q4 + q1 * q1 - q2 * q2 - q3 * q3;
    double a02 = 2 * (q1 * q3 - q4 * q2);
    double a10 = 2 * (q1 * q2 - q4 * q3);
    double a12 = 2 * (q2 * q3 + q4 * q1);
    double a20 = 2 * (q1 * q3 + q4 * q2);
    double a21 = 2 * (q2 * q3 - q4 * q1);
    double a22 = q4 * q4 - q1 * q1 - q2 * q2 + q3 * q3;
    double t1, t2, t3;
    // Near a pole, t1 and t3 can't be told apart. t3 is set to 0 and the turn taken from the
    // upper-left block.
    if (1.0 - std::fabs(a22) < 1e-9) {  // boresight at a pole: the rotation is all in t1
        t2 = a22 > 0 ? 0.0 : std::numbers::pi;
        t1 = std::atan2(-a10, a00);
        t3 = 0.0;
    } else {
        // Reads the angles of a z-x-z rotation: q (0.5, -0.5, 0.5, 0.5) gives t1 0, t2 pi/2 and t3
        // pi/2, so RA 270, Dec 0 and roll 90 degrees.
        t1 = std::atan2(a20, -a21);
        // a22 is clamped so that rounding just past plus or minus 1 can't make acos return NaN.
        t2 = std::acos(a22 > 1 ? 1 : a22 < -1 ? -1 : a22);
        t3 = std::atan2(a02, a12);
    }
    double r = (t1 - std::numbers::pi / 2) * DEG;
    r = std::fmod(r, 360.0);
    if (r < 0)
        r += 360.0;
    // A tiny negative r plus 360 can round to exactly 360, and this keeps RA within [0, 360).
    if (r >= 360.0)
        r -= 360.0;
    *ra = r;
    *dec = 90.0 - t2 * DEG;
    *roll = t3 * DEG;
    return 0;
}

double gnd_adc_value(int ain, int counts, const char** unit)
{
    // Counts scale linearly to volts: 1000 counts give about 0.6104 V, which channel 0 turns into
    // about 12.21 V.
    double v = counts * 0.0006103515625;
    const char* u = "V";
    double x;
    // Only the low four bits pick the scale. Channels 9, 10, 11, 13, 14 and 15 all use the default
    // line.
    switch (ain & 15) {
    case 0:
        x = v * 20;
        break;
    case 1:
        x = v;
        u = "A";
        break;
    case 2:
        x = v * 4;
        break;
    case 3:
        x = v * 9.6;
        break;
    case 4:
        x = v * -9.6;
        break;
    case 5:
    case 6:
    case 7:
    case 8:
        // 2000 counts give about 1.2207 V, so (1.2207 - 0.8) * 50 is about 21.0 C.
        x = (v - 0.8) * 50;
        u = "C";
        break;
    case 12:
        x = v * 2;
        break;
    default:
        x = 6 - 4.8 * v;
        break;
    }
    // unit may be null when only the value is wanted.
    if (unit)
        *unit = u;
    return x;
}

void gnd_summary_init(gnd_summary* s, double t0)
{
    // All counters, flags and stored rows start at zero, and the fields below are the ones whose
    // empty value is not zero.
    std::memset(s, 0, sizeof *s);
    s->t0 = t0;
    s->now = t0;
    // -1 marks that no status count has been seen yet, so the first one is never counted as a
    // skip.
    s->last_tlm = -1;
    s->pit_last_obj = -1;
    s->acq_from = LLONG_MIN + 1;  // rows of an earlier run are stamped LLONG_MIN
    // -1 means no row 4 job count recorded in this run.
    s->acq_jobs = -1;
    s->acq_seq = s->acq_lis = -1;
}

int gnd_summary_acq_now(const gnd_summary* s, int i)
{
    // Row i is current only if it was received and stamped at or after acq_from. An index outside
    // 0..31 gives 0.
    return i >= 0 && i < 32 && s->have_acq[i] && s->acq_tlm[i] >= s->acq_from;
}

int gnd_summary_trk_now(const gnd_summary* s, int i)
{
    return i >= 0 && i < 32 && s->have_trk[i] && s->trk_tlm[i] >= s->acq_from;
}

void gnd_summary_add(gnd_summary* s, const gnd_packet* p, double t)
{
    s->now = t;
    // A line number outside 1..GND_LINES is counted under slot 0.
    int line = p->line >= 1 && p->line <= GND_LINES ? p->line : 0;
    gnd_line_stats& ls = s->lines[line];
    ls.bytes += p->length;
    if (p->error[0]) {
        ++ls.malformed;
        // A CRC failure is counted only for a packet that had a CRC and got decoded. The error
        // text is copied, cut to fit, and nothing else of the packet is used.
        if (p->has_crc && p->decoded && !p->crc_ok)
            ++ls.crc_fail;
        std::snprintf(ls.last_error, sizeof ls.last_error, "%s", p->error);
        return;
    }
    ++ls.packets[p->kind];
    // Both GSE lines carry the queued output: counts and steps follow one of them, the GSE
    // line "/dev/ser3", or its copy when that one stays silent.
    bool primary = p->line == 3 || (p->line == 1 && s->lines[3].bytes == 0);
    switch (p->kind) {
    case GND_ACS:
        s->acs = p->acs;
        s->acs_line = p->line;
        s->acs_t = t;
        s->have_acs = 1;
        break;
    case GND_GML2: {
        const gnd_gml2& g = p->gml2;
        if (primary) {
            // One step per cycle; a repeat is the other line's copy before the GSE line spoke.
            long long step = (g.tlm_count - s->last_tlm) & 0xFFFF;
            if (s->last_tlm >= 0 && step > 1)
                ++s->tlm_steps_bad;
            s->last_tlm = g.tlm_count;
        }
        long long u;
        // The latest picture is replaced even for an earlier-run packet. Only its rows are stamped
        // LLONG_MIN, so the current-row tests reject them.
        if (stamp(s, line, g.tlm_count, &u) == 0)
            acquisition(s, g, u);
        else
            u = LLONG_MIN;
        s->gml2 = g;
        s->gml2_t = t;
        s->have_gml2 = 1;
        s->row[g.k] = g;
        s->have_row[g.k] = 1;
        s->adc1[g.k] = g.adc1;
        s->adc2[g.k] = g.adc2;
        s->have_adc[g.k] = 1;
        s->wcount[g.k] = g.wcount;
        // The candidate index is masked into 0..31. If both tracking targets carry the same index,
        // trk2 overwrites trk.
        s->acq[g.acq.index & 31] = g.acq;
        s->have_acq[g.acq.index & 31] = 1;
        s->acq_tlm[g.acq.index & 31] = u;
        s->trk[g.trk.index & 31] = g.trk;
        s->have_trk[g.trk.index & 31] = 1;
        s->trk_tlm[g.trk.index & 31] = u;
        s->trk[g.trk2.index & 31] = g.trk2;
        s->have_trk[g.trk2.index & 31] = 1;
        s->trk_tlm[g.trk2.index & 31] = u;
        break;
    }
    case GND_HRTB: {
        s->hrtb = p->hrtb;
        s->hrtb_t = t;
        s->have_hrtb = 1;
        long long u;
        if (stamp(s, line, p->hrtb.tlm_count, &u) != 0)
            u = LLONG_MIN;
        // Rows 0 to 7 are replaced wholesale, each stamped with this packet's count.
        for (int i = 0; i < 8; ++i) {
            s->trk[i] = p->hrtb.trk[i];
            s->have_trk[i] = 1;
            s->trk_tlm[i] = u;
        }
        break;
    }
    case GND_IMAGE_LINE:
        if (!primary)
            break;
        // The first line of an image clears the set of lines seen. image_lines counts every line,
        // repeats included, while image_count counts distinct lines of the current image.
        if (p->img.sub == GND_T_IMAGE_FIRST) {
            std::memset(s->image_seen, 0, sizeof s->image_seen);
            s->image_count = 0;
        }
        ++s->image_lines;
        if (!s->image_seen[p->img.line]) {
            s->image_seen[p->img.line] = 1;
            ++s->image_count;
        }
        break;
    case GND_IMAGE_END:
        if (primary)
            ++s->images_done;
        break;
    case GND_PIT:
        if (!primary)
            break;
        ++s->pit_packets;
        // Type 103 packets count as images and type 113 packets as objects. The pit_constant_one
        // stream of the tests carries one of each.
        if (p->pit.type == 103)
            ++s->pit_images;
        if (p->pit.type == 113) {
            ++s->pit_objects;
            s->pit_last_obj = p->pit.obj_id;
        }
        s->pit_bytes += p->pit.ndata;
        break;
    case GND_TEXT:
    case GND_UNFRAMED: {
        // The texts form a ring of six slots, and the next slot is ntexts % 6.
        char* d = s->texts[s->ntexts % 6];
        int n = 0;
        // CR and LF are dropped, other bytes outside printable ASCII become '.', and at most 127
        // characters are kept, so each slot needs 128 bytes.
        for (int i = 0; i < p->ntext && n < 127; ++i) {
            unsigned char c = static_cast<unsigned char>(p->text[i]);
            if (c == '\n' || c == '\r')
                continue;
            d[n++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        d[n] = 0;
        // An empty text doesn't advance the ring, so its slot is the one written next.
        if (n)
            ++s->ntexts;
        break;
    }
    default:
        break;
    }
}

int gnd_summary_line(const gnd_summary* s, char* out, int cap)
{
    tb b{out, cap, 0};
    // out[0] is written before any check, so cap must be at least 1. The return value is the
    // length of the text without its NUL.
    out[0] = 0;
    put(&b, "gse t=%.1f", s->now - s->t0);
    if (s->have_gml2) {
        const gnd_gml2& g = s->gml2;
        put(&b, " tlm=%d seq=%d lis=%d lock=%d mag=%.2f", g.tlm_count, g.seq_state, g.lis_stage,
            (g.status & 0x40000) ? 1 : 0, g.magnitude);
    } else {
        put(&b, " gml2=none");
    }
    if (s->have_acs) {
        double ra, dec, roll;
        if (gnd_q2radec(s->acs.q_acs, &ra, &dec, &roll) == 0)
            put(&b, " ra=%.4f dec=%.4f roll=%.4f", ra, dec, roll);
        else
            put(&b, " q_acs=bad");
    } else {
        put(&b, " acs=none");
    }
    for (int l = 1; l <= GND_LINES; ++l) {
        const gnd_line_stats& ls = s->lines[l];
        long long ok = 0;
        // The good count per line is the sum over every packet kind. The malformed count follows
        // it after the slash.
        for (long long n : ls.packets)
            ok += n;
        put(&b, " ser%d=%lld/%lld", l, ok, ls.malformed);
    }
    if (s->images_done || s->image_lines)
        put(&b, " img=%lld/%lld", s->image_lines, s->images_done);
    if (s->pit_packets)
        put(&b, " pit=%lld", s->pit_packets);
    if (s->tlm_steps_bad)
        put(&b, " tlm_skips=%lld", s->tlm_steps_bad);
    return b.len;
}

int gnd_summary_page(const gnd_summary* s, char* out, int cap)
{
    tb b{out, cap, 0};
    out[0] = 0;
    put(&b, "zq4m_gse  up %.1f s\n", s->now - s->t0);
    if (!s->have_gml2) {
        put(&b, "no status packet yet\n");
    } else {
        const gnd_gml2& g = s->gml2;
        // tlm_time_s is read as seconds since the Unix epoch and shown in UTC. ts stays "?" if
        // gmtime_r fails.
        std::time_t tt = static_cast<std::time_t>(g.tlm_time_s);
        struct tm tm;
        char ts[32] = "?";
        if (gmtime_r(&tt, &tm))
            std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
        put(&b, "tracker %d  tlm_count %d  time %s.%03d UTC  (%.1f s ago)", g.tracker_id, g.tlm_count, ts,
            g.tlm_time_ms, age(s, s->gml2_t));
        if (s->tlm_steps_bad)
            put(&b, "  tlm_count skipped %lld times", s->tlm_steps_bad);
        put(&b, "\n");
        put(&b, "sequence %d (%s)  lis_stage %d  %s  acq_result %d  track_result %d  pit_pending %d\n",
            g.seq_state, seq_name(g.seq_state), g.lis_stage, (g.status & 0x40000) ? "LOCKED" : "not locked",
            g.acq_result, g.track_result, g.pit_pending);
        put(&b, "status 0x%08x:", g.status);
        status_names(&b, g.status);
        put(&b, "\n");
        // An input counts as active only if its bit is set in both dibs and sibs: 0xEF & 0xFD =
        // 0xED names hrtb, listest, blobmode, lis, pit and flight.
        int active = g.dibs & g.sibs;
        put(&b, "inputs dibs 0x%02x sibs 0x%02x active:", g.dibs, g.sibs);
        input_names(&b, active);
        put(&b, "  dobs 0x%02x  csr1 0x%02x csr2 0x%02x\n", g.dobs, g.csr1, g.csr2);
        put(&b, "qr    (%+.6f %+.6f %+.6f %+.6f)   q_trk (%+.6f %+.6f %+.6f %+.6f)\n", g.qr[0], g.qr[1], g.qr[2],
            g.qr[3], g.q_trk[0], g.q_trk[1], g.q_trk[2], g.q_trk[3]);
        // The DACs carry the error angles scaled to their windows (rows 3, 4, 5: yaw, pitch, roll).
        double yw = s->have_row[3] ? s->row[3].d : 0, pw = s->have_row[4] ? s->row[4].d : 0,
               rw = s->have_row[5] ? s->row[5].d : 0;
        // Each DAC value is taken as a fraction of 8192 of its window in radians, then turned into
        // arcseconds. 4096 with a 0.002 rad window is 0.001 rad, about 206.3". A missing row gives
        // 0.
        put(&b, "DAC1 pitch %6d (%+.1f\")  DAC2 yaw %6d (%+.1f\")  DAC3 roll %6d (%+.1f\")  DAC4 %6d  magnitude %.2f\n",
            g.dac[0], g.dac[0] / 8192.0 * pw * DEG * 3600, g.dac[1], g.dac[1] / 8192.0 * yw * DEG * 3600, g.dac[2],
            g.dac[2] / 8192.0 * rw * DEG * 3600, g.dac[3], g.magnitude);
    }
    if (s->have_acs) {
        const gnd_acs& a = s->acs;
        double ra, dec, roll;
        put(&b, "q_acs (%+.9f %+.9f %+.9f %+.9f)", a.q_acs[0], a.q_acs[1], a.q_acs[2], a.q_acs[3]);
        if (gnd_q2radec(a.q_acs, &ra, &dec, &roll) == 0)
            put(&b, "  RA %.5f  Dec %+.5f  roll %+.5f deg", ra, dec, roll);
        else
            put(&b, "  (not a unit quaternion)");
        put(&b, "  ser%d, %.1f s ago\n", s->acs_line, age(s, s->acs_t));
    } else {
        put(&b, "q_acs: no ACS packet yet (ACS output inhibited?)\n");
    }
    put(&b, "housekeeping:");
    for (int ain = 0; ain < 16; ++ain) {
        // Each row carries one adc1/adc2 pair, so ain 3 and ain 11 both come from row 3, adc1 and
        // adc2 respectively.
        int k = ain & 7;
        if (ain % 4 == 0)
            put(&b, "\n ");
        if (!s->have_adc[k]) {
            put(&b, "  ain%-2d       --  ", ain);
            continue;
        }
        const char* unit;
        double v = gnd_adc_value(ain, ain < 8 ? s->adc1[k] : s->adc2[k], &unit);
        put(&b, "  ain%-2d %8.2f %s%s", ain, v, unit, ain == 8 ? "(cpu)" : "     ");
    }
    put(&b, "\nworker jobs:");
    static const char* const workers[] = {"mgr", "mon", "gml", "tlm", "acq", "trk", "lis", "pit"};
    for (int k = 0; k < 8; ++k) {
        if (s->have_row[k])
            put(&b, " %s %d", workers[k], s->wcount[k]);
        else
            put(&b, " %s --", workers[k]);
    }
    // The settings of the eight rows, in engineering units, wrapped.
    put(&b, "\nsettings:");
    // col starts at 9, the width of "settings:". Lines wrap before going past 110 columns, and
    // continuation lines are indented nine spaces to match.
    int col = 9;
    for (int k = 0; k < 8; ++k) {
        if (!s->have_row[k])
            continue;
        // sl has room for eight slots per row.
        gnd_slot sl[8];
        int n = gnd_gml2_slots(&s->row[k], sl);
        for (int i = 0; i < n; ++i) {
            char item[64];
            const char* name = sl[i].name;
            int nl = static_cast<int>(std::strlen(name));
            if (!std::strncmp(name, "zero_", 5))
                continue;
            // A name ending in _x1000 loses the suffix and is divided by 1000, so a value of 12345
            // prints as 12.345. _x10 works the same way with one decimal. Names starting with
            // zero_ are skipped.
            if (nl > 6 && !std::strcmp(name + nl - 6, "_x1000"))
                std::snprintf(item, sizeof item, " %.*s=%.3f", nl - 6, name, sl[i].value / 1000);
            else if (nl > 4 && !std::strcmp(name + nl - 4, "_x10"))
                std::snprintf(item, sizeof item, " %.*s=%.1f", nl - 4, name, sl[i].value / 10);
            else if (sl[i].angle)
                std::snprintf(item, sizeof item, " %s=%.5gdeg", name, sl[i].value * DEG);
            else if (sl[i].integer)
                std::snprintf(item, sizeof item, " %s=%.0f", name, sl[i].value);
            else
                std::snprintf(item, sizeof item, " %s=%.6g", name, sl[i].value);
            int il = static_cast<int>(std::strlen(item));
            if (col + il > 110) {
                put(&b, "\n         ");
                col = 9;
            }
            put(&b, "%s", item);
            col += il;
        }
    }
    put(&b, "\ntargets   x         y        peak  bg  flux  state  amp   fwhm\n");
    int shown = 0;
    for (int i = 0; i < 8; ++i) {
        const gnd_target& t = s->trk[i];
        // Only the first eight tracking rows are listed, and a row with both state and flux at 0
        // is skipped.
        if (!s->have_trk[i] || (t.state == 0 && t.flux == 0))
            continue;
        put(&b, " trk%-2d %9.3f %9.3f  %4d %3d %5d  %5d %4d %6.2f\n", i, t.x, t.y, t.peak, t.background, t.flux,
            t.state, t.amplitude, t.fwhm);
        ++shown;
    }
    if (!shown)
        put(&b, " (no measured target among the first eight)\n");
    int nacq = 0;
    for (int i = 0; i < 32; ++i)
        nacq += s->have_acq[i];
    put(&b, "candidates seen %d/32;  image lines %lld (this image %d/525), images ended %lld;  compressed: %lld packets, %lld images, %lld objects, %lld code bytes\n",
        nacq, s->image_lines, s->image_count, s->images_done, s->pit_packets, s->pit_images, s->pit_objects,
        s->pit_bytes);
    for (int l = 1; l <= GND_LINES; ++l) {
        const gnd_line_stats& ls = s->lines[l];
        put(&b, "ser%d %9lld B  acs %lld gml2 %lld hrtb %lld img %lld pit %lld text %lld  bad %lld (crc %lld)%s%s\n", l,
            ls.bytes, ls.packets[GND_ACS], ls.packets[GND_GML2], ls.packets[GND_HRTB],
            ls.packets[GND_IMAGE_LINE] + ls.packets[GND_IMAGE_END], ls.packets[GND_PIT],
            ls.packets[GND_TEXT] + ls.packets[GND_UNFRAMED], ls.malformed, ls.crc_fail,
            ls.last_error[0] ? "  last: " : "", ls.last_error);
    }
    // Shows the last six texts at most, oldest first: with ntexts 8, i runs from 2 to 7, reading
    // slots 2, 3, 4, 5, 0 and 1.
    int first = s->ntexts > 6 ? s->ntexts - 6 : 0;
    for (int i = first; i < s->ntexts; ++i)
        put(&b, "> %s\n", s->texts[i % 6]);
    return b.len;
}
