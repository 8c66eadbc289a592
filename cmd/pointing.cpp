// The align, acs, target and tracker groups, and the settings file.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "att/rep.h"
#include "att/vec.h"
#include "cmd/cmd.h"
#include "cmd/parse.hpp"
#include "hw/hw.h"
#include "lib/runtime.h"
#include "plat/files.h"
#include "cen/cen.h"

namespace {

constexpr double PI = 3.14159265358979323846;
// Degrees per radian; TO_HOURS is hours per radian (12/π).
constexpr double DEG = 57.29577951308232;
constexpr double TO_HOURS = 3.819718634205488;

// Set replaces, adjust adds; an adjusted integer is held to the range of an int.
int apply(int adjust, int field, int value)
{
    // The sum is taken in 64 bits so it cannot overflow. Adjusting INT_MAX by 1 gives INT_MAX.
    std::int64_t v = adjust ? static_cast<std::int64_t>(field) + value : value;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Truncation toward zero of a count, held to lo..hi (a value that is no number counts 0).
int counts_of(double v, int lo, int hi)
{
    // False only for NaN. Infinities fall to lo or hi below, and 2.9 or -2.9 truncate to 2 or -2.
    if (!(v == v))
        return 0;
    if (v <= lo)
        return lo;
    if (v >= hi)
        return hi;
    return static_cast<int>(v);
}

double* angle_field(cmd_angle_target f)
{
    zq4813_rec* r = zq4813;
    switch (f) {
    case CMD_ALIGN_Z1: return &r->align[0];
    case CMD_ALIGN_X: return &r->align[1];
    case CMD_ALIGN_Z2: return &r->align[2];
    case CMD_SHIM_YAW: return &r->shim[0];
    case CMD_SHIM_PITCH: return &r->shim[1];
    case CMD_SHIM_ROLL: return &r->shim[2];
    case CMD_YAW_WINDOW: return &r->yaw_window;
    case CMD_PITCH_WINDOW: return &r->pitch_window;
    case CMD_ROLL_WINDOW: return &r->roll_window;
    case CMD_TARGET_RA: return &r->target_ra;
    case CMD_TARGET_DEC: return &r->target_dec;
    // Every target not listed above selects target_roll.
    default: return &r->target_roll;
    }
}

// Indexed by dac - DAC1.
int (*const dac_set[4])(int) = {zq4m_dac1_set, zq4m_dac2_set, zq4m_dac3_set, zq4m_dac4_set};

// replay_pending asks zq4m_cmd_parse for a replay; replaying is set during one, so a reload inside
// the file is ignored.
bool replay_pending;
bool replaying;

}  // namespace

// ---- align --------------------------------------------------------------------------------------
void cmd_angle_field(cmd_angle_target field, int adjust, double angle)
{
    double* p = angle_field(field);
    *p = adjust ? *p + angle : angle;
}

void cmd_shim_take()
{
    // The tracked yaw and pitch offsets become the shims; the roll shim is zeroed.
    zq4813->shim[0] = zq4813->track_offset[0];
    zq4813->shim[1] = zq4813->track_offset[1];
    zq4813->shim[2] = 0.0;
}

void cmd_shim_reset()
{
    for (double& s : zq4813->shim)
        s = 0.0;
}

void cmd_magnitude_limit(int which, int adjust, double value)
{
    // Any value other than WINDOW selects m0.
    double& f = which == WINDOW ? zq4813->magnitude_window : zq4813->magnitude_m0;
    f = adjust ? f + value : value;
}

// ---- acs ----------------------------------------------------------------------------------------
void cmd_flight(int on)
{
    if (on)
        zq4813->sibs |= ZQ4M_SIBS_FLIGHT;
    else
        zq4813->sibs &= ~ZQ4M_SIBS_FLIGHT;
}

// A set sibs bit lets the discrete input inhibit the function: "on" clears it.
void cmd_inhibit(unsigned bit, int on)
{
    if (on)
        zq4813->sibs &= ~bit;
    else
        zq4813->sibs |= bit;
}

void cmd_axis_dac(int axis, int adjust, double angle)
{
    zq4813_rec* r = zq4813;
    // Angle as a fraction of the axis window, scaled so a full window is 8192 counts; half a
    // window gives 4096. A zero window gives ±inf, held to -8192 or 8191, or 0/0 = NaN, which
    // counts 0.
    double window = axis == YAW ? r->yaw_window : axis == PITCH ? r->pitch_window : r->roll_window;
    int counts = counts_of(angle / window * 8192.0, -8192, 8191);
    // Record order is pitch, yaw, roll.
    std::int32_t& dac = r->dac[axis == PITCH ? 0 : axis == YAW ? 1 : 2];
    dac = apply(adjust, dac, counts);
}

void cmd_magnitude_dac(int adjust, double magnitude)
{
    int counts = zq4m_mag2counts(zq4813, magnitude);
    zq4813->dac[3] = apply(adjust, zq4813->dac[3], counts);
    // Unlike the axis values, the magnitude count also goes to the hardware.
    zq4m_dac4_set(zq4813->dac[3]);
}

void cmd_dac(int dac, int adjust, int counts)
{
    int i = dac - DAC1;
    int v = apply(adjust, zq4813->dac[i], counts);
    // DAC4 holds 0..8191 and the others -8192..8191. Adjusting DAC2 at 0 by 10000 gives 8191.
    v = i == 3 ? clamp(v, 0, 8191) : clamp(v, -8192, 8191);
    zq4813->dac[i] = v;
    dac_set[i](v);
    // Every DAC write sets the LOCKED status bit.
    zq4m_status_set(zq4813, ZQ4M_ST_LOCKED);
}

void cmd_dac_volts(int dac, int adjust, double volts)
{
    // 8191 counts is full scale: 6 V, or 5 V for DAC4. 3 V on DAC1 gives 3/6 × 8191 = 4095.5,
    // truncated to 4095.
    double full = dac == DAC4 ? 5.0 : 6.0;
    cmd_dac(dac, adjust, counts_of(volts / full * 8191.0, INT_MIN, INT_MAX));
}

// ---- target -------------------------------------------------------------------------------------
void cmd_target_take()
{
    zq4813_rec* r = zq4813;
    double qr[4], qt[4], q[4], A[9], e[3];
    std::memcpy(qr, r->qr, sizeof qr);
    std::memcpy(qt, r->q_trk, sizeof qt);
    // The two quaternions are composed, turned into a matrix and then into Euler angles. RA is the
    // first angle less π/2, wrapped into [0, 2π); dec is π/2 less the second; roll is the third,
    // wrapped.
    lisqxq(q, qr, qt);
    lisq2A(A, q);
    lisA2Ea(10, e, A);
    double ra = e[0] - PI / 2;
    if (ra < 0)
        ra += 2 * PI;
    double roll = e[2];
    if (roll < 0)
        roll += 2 * PI;
    r->target_ra = ra;
    r->target_dec = PI / 2 - e[1];
    r->target_roll = roll;
}

void cmd_catalog_trim(double angle)
{
    // Only radii from 10 degrees to π are taken. Anything else, NaN included, is ignored without a
    // message or a request.
    if (!(angle >= 0.17453292519943295 && angle <= PI))
        return;
    zq4813->lis.cat_radius = angle;
    send2mgr(17, 64);
}

// ---- tracker ------------------------------------------------------------------------------------
void cmd_init() { zq4m_hw_init(zq4813); }

// Any which other than TRACKER or HEAD sets base_id.
void cmd_id(int which, int value)
{
    (which == TRACKER ? zq4813->tracker_id : which == HEAD ? zq4813->head_id : zq4813->base_id) = value;
}

// "on" clears the blob-mode bit and sets track target to 1; "off" sets the bit and the target to
// 0.
void cmd_blobmode(int on)
{
    if (on) {
        zq4813->sibs &= ~ZQ4M_SIBS_BLOBMODE;
        zq4813->track_target = 1;
    } else {
        zq4813->sibs |= ZQ4M_SIBS_BLOBMODE;
        zq4813->track_target = 0;
    }
}

void cmd_blobflux(int adjust, int value) { zq4813->blobflux = apply(adjust, zq4813->blobflux, value); }

void cmd_blobsize(int adjust, int value)
{
    // Rounded up to a multiple of 7, at least 7 (and no more than the largest such int).
    std::int64_t v = apply(adjust, zq4813->blobsize, value);
    // For example 8 → 6/7... wait, 8 → (7/7)×7 + 7 = 14; 7 → 7; 14 → 14; any value below 7 → 7. A
    // result past INT_MAX becomes the largest multiple of 7 that fits.
    std::int64_t size = ((v < 7 ? 6 : v - 1) / 7) * 7 + 7;
    zq4813->blobsize = static_cast<int>(size > INT_MAX ? INT_MAX / 7 * 7 : size);
}

void cmd_reset()
{
    zq4813_rec* r = zq4813;
    for (int i = 0; i < 3; ++i) {
        r->align[i] = 0.0;
        r->shim[i] = 0.0;
    }
    // Defaults: 20 arcminutes for yaw and pitch, 200 for roll, as help align shows after reset.
    r->yaw_window = 0.005817764173314432;
    r->pitch_window = 0.005817764173314432;
    r->roll_window = 0.05817764173314432;
    r->magnitude_window = 8.0;
    r->magnitude_m0 = 0.0;
}

void cmd_frames(int n)
{
    // nframes keeps what zq4m_frame_set returns, not n itself; the manager then gets request 10.
    zq4m_status_set(zq4813, ZQ4M_ST_FRAMING);
    zq4813->nframes = zq4m_frame_set(n);
    send2mgr(10, 0);
}

void cmd_shutter(int code)
{
    zq4813->shutter = zq4m_shutter_set(code);
    send2mgr(10, 0);
}

void cmd_gain(int gain)
{
    zq4813->gain = zq4m_gain_set(gain, gainreps, gsleep);
    send2mgr(10, 0);
}

// A phase of 4 becomes 1.
void cmd_tlm_phase(int phase) { zq4813->tlm_phase = phase % 3; }

void cmd_track_number(int which, int adjust, int value)
{
    zq4813_rec* r = zq4813;
    // Start and count may be adjusted and are then held to 1..32; target is only set, held to
    // 0..32.
    if (which == START)
        r->track_start = clamp(apply(adjust, r->track_start, value), 1, 32);
    else if (which == COUNT)
        r->track_count = clamp(apply(adjust, r->track_count, value), 1, 32);
    else
        r->track_target = clamp(value, 0, 32);
}

// ---- the settings file ----------------------------------------------------------------------------
int zq4m_cmd_save(const char* path)
{
    std::FILE* f = plat::fopen(path, "w");
    if (!f) {
        // errno is kept across the message so perror reports the failed open.
        int e = errno;
        zq4m::fprintf(stderr, "can't open save file %s\n", path);
        errno = e;
        zq4m::perror(path);
        return -1;
    }
    const zq4813_rec* r = zq4813;
    std::uint32_t st = zq4m_status_get(r);
    // Written as plain text whatever the packets bit says: the file is read back as commands.
    std::fprintf(f, "align e313 z1 set %s\n", fmt_d(r->align[0] * DEG));
    std::fprintf(f, "align e313 x set %s\n", fmt_d(r->align[1] * DEG));
    std::fprintf(f, "align e313 z2 set %s\n", fmt_d(r->align[2] * DEG));
    std::fprintf(f, "\n");
    std::fprintf(f, "shim yaw set %s\n", fmt_d(r->shim[0] * DEG));
    std::fprintf(f, "shim pitch set %s\n", fmt_d(r->shim[1] * DEG));
    std::fprintf(f, "shim roll set %s\n", fmt_d(r->shim[2] * DEG));
    std::fprintf(f, "\n");
    std::fprintf(f, "yaw window set %s\n", fmt_d(r->yaw_window * DEG));
    std::fprintf(f, "pitch window set %s\n", fmt_d(r->pitch_window * DEG));
    std::fprintf(f, "roll window set %s\n", fmt_d(r->roll_window * DEG));
    std::fprintf(f, "\n");
    std::fprintf(f, "magnitude window set %f\n", r->magnitude_window);
    std::fprintf(f, "magnitude m0 set %f\n", r->magnitude_m0);
    std::fprintf(f, "\n");
    std::fprintf(f, "target ra set %s\n", fmt_h(r->target_ra * TO_HOURS));
    std::fprintf(f, "target dec set %s\n", fmt_d(r->target_dec * DEG));
    std::fprintf(f, "target roll set %s\n", fmt_d(r->target_roll * DEG));
    std::fprintf(f, "\n");
    std::fprintf(f, "acquire save %s\n", st & ZQ4M_ST_ACQ_SAVE ? "on" : "off");
    std::fprintf(f, "filename wrap %s\n", st & ZQ4M_ST_FILENAME_WRAP ? "on" : "off");
    std::fprintf(f, "base set %d\n", r->base_id);
    std::fprintf(f, "blobflux set %d\n", r->blobflux);
    std::fprintf(f, "blobsize set %d\n", r->blobsize);
    std::fprintf(f, "\n");
    // A write error that was still buffered shows up at fclose and is reported too.
    if (std::fclose(f) != 0) {
        zq4m::perror(path);
        return -1;
    }
    return 0;
}

void cmd_save() { zq4m_cmd_save(ZQ4M_SETTINGS_FILE); }

// The file is replayed once the line that asked for it has been parsed (the scanner holds one
// line at a time); a reload inside the file itself is not followed.
void cmd_reload()
{
    if (!replaying)
        replay_pending = true;
}

// Reads up to and including '\n', keeping at most size-1 bytes. With size 1024, a line of 1022
// characters plus its newline fits; one byte more and the whole line is consumed, reported and
// skipped. It returns false only at end of file before any byte; a last line without a newline is
// still returned.
bool zq4m_settings_line(std::FILE* f, char* line, std::size_t size, int* number, const char* who)
{
    for (;;) {
        std::size_t n = 0;
        bool too_long = false;
        int c = std::fgetc(f);
        if (c == EOF)
            return false;
        for (; c != EOF; c = std::fgetc(f)) {
            if (n + 1 < size)
                line[n++] = static_cast<char>(c);
            else
                too_long = true;
            if (c == '\n')
                break;
        }
        line[n] = '\0';
        ++*number;
        if (!too_long)
            return true;
        zq4m::fprintf(stderr, "%s: zq4813.tcl line %d longer than %d bytes, skipped\n", who, *number,
                      static_cast<int>(size) - 2);
    }
}

void zq4m_cmd_replay_pending()
{
    if (!replay_pending)
        return;
    replay_pending = false;
    // Opened only after the asking line has been parsed, since the replay reuses the scanner
    // buffer.
    std::FILE* f = plat::fopen(ZQ4M_SETTINGS_FILE, "r");
    if (!f) {
        zq4m::perror("reload");
        return;
    }
    replaying = true;
    char text[sizeof zq4mcmdbuf];
    int number = 0;
    while (zq4m_settings_line(f, text, sizeof text, &number, "reload")) {
        text[std::strcspn(text, "\r\n")] = '\0';
        // Blank lines and one-character lines, left once CR and LF are cut, are skipped.
        if (std::strlen(text) < 2)
            continue;
        zq4m_cmd_reset();
        std::memcpy(zq4mcmdbuf, text, sizeof text);
        zq4mindex = 0;
        zq4mcount = static_cast<int>(std::strlen(text));
        // Each line is parsed alone. A failing line is not reported back and does not stop the
        // replay.
        yyparse();
    }
    zq4m_cmd_reset();
    replaying = false;
    std::fclose(f);
}
