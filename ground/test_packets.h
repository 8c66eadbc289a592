// Test support: the tracker's packets built by hand, byte by byte, from their layout tables
// (independently of the flight encoders), a record with distinct values in every field the
// packets carry, and a check that a log line is one JSON object.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/zq4813.h"

namespace tp {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/CCITT-FALSE, bit by bit.
inline std::uint16_t crc(const std::uint8_t* p, std::size_t n)
{
    // No reflection and no final XOR. The bytes of "123456789" give 0x29B1.
    std::uint16_t c = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) ? static_cast<std::uint16_t>((c << 1) ^ 0x1021) : static_cast<std::uint16_t>(c << 1);
    }
    return c;
}

// Big-endian byte writer: each value is cut to its low bytes, the high byte written first.
struct W {
    Bytes b;
    void u1(long long v) { b.push_back(static_cast<std::uint8_t>(v)); }
    void u2(long long v) { u1(v >> 8), u1(v); }
    void u4(long long v) { u2(v >> 16), u2(v); }
    // Clamps to the int16 range before writing, so the record's dac 40000 goes out as 32767
    // (0x7FFF).
    void s2(long long v) { u2(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
    // The bits of the single-precision value, most significant byte first.
    void f4(double v)
    {
        float f = static_cast<float>(v);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        u4(u);
    }
    void f8(double v)
    {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        u4(static_cast<long long>(u >> 32));
        u4(static_cast<long long>(u & 0xFFFFFFFF));
    }
    void uv(long long v)
    {
        do {
            std::uint8_t g = v & 0x7F;
            v >>= 7;
            u1(g | (v ? 0x80 : 0));
        } while (v);
    }
    void raw(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
};

inline Bytes cat_bytes(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes head_bytes(const Bytes& b, std::size_t n)
{
    // n must not exceed b.size().
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// "QXV", count, address, body.
inline Bytes frame(int address, const Bytes& body)
{
    W w;
    w.raw({'Q', 'X', 'V'});
    // The count covers the address byte plus the body, as in image_end: count 2 for address 8 and
    // one body byte.
    w.uv(static_cast<long long>(body.size()) + 1);
    w.u1(address);
    w.raw(body);
    return w.b;
}

inline Bytes text(const std::string& s)
{
    return frame(0, Bytes(s.begin(), s.end()));
}

// A telemetry packet: type, CRC over what follows, then the payload.
inline Bytes telemetry(int address, int type, const Bytes& payload)
{
    // The CRC covers only the payload, not the type byte, and is stored high byte first.
    std::uint16_t c = crc(payload.data(), payload.size());
    Bytes body{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
    body.insert(body.end(), payload.begin(), payload.end());
    return frame(address, body);
}

// A double of the packed record, read without assuming its alignment.
inline double tdouble(const void* d)
{
    double v;
    std::memcpy(&v, d, sizeof v);
    return v;
}

// form is the byte length of the layout: 16 is position, peak, background, flux, star and votes;
// 68 replaces star and votes with the 49-byte box, state, amplitude and fwhm; 72 adds four zero
// bytes.
inline void target(W& w, const zq4m_target& t, int form)
{
    // Position goes out as one float: integer pixel plus its fractional offset.
    w.f4(static_cast<double>(t.x) + tdouble(&t.dx));
    w.f4(static_cast<double>(t.y) + tdouble(&t.dy));
    w.u1(t.peak);
    w.u1(t.background);
    w.u2(t.flux);
    if (form == 16) {
        w.u2(t.star);
        w.u2(t.votes);
        return;
    }
    w.raw(Bytes(t.box, t.box + 49));
    w.u1(t.state);
    w.u2(t.amplitude);
    w.f4(tdouble(&t.fwhm));
    if (form == 72)
        w.u4(0);
}

inline Bytes acs(const zq4813_rec& r)
{
    W w;
    w.u1(r.tracker_id);
    w.u1(0);
    w.u2(r.tlm_count);
    w.u1(r.lis_stage);
    w.u1(r.seq_state);
    w.u1(r.lis.lis_busy);
    w.u1(r.pit_pending);
    // track_result goes out only when input bit 2 is set in both dibs and sibs, and 12 otherwise.
    // The test record's 0xEF & 0xFD has bit 2 set, so 6 goes out.
    w.u1((r.dibs & r.sibs & 4) ? r.track_result : 12);
    w.u1(r.sibs);
    w.u1(r.dibs);
    w.u1(r.dobs);
    for (double q : r.q_acs)
        w.f8(q);
    return telemetry(10, 16, w.b);
}

inline Bytes gml2(const zq4813_rec& r)
{
    // tlm_count picks what this packet carries: row k, candidate n and second tracking target 8 +
    // m. Count 37 gives row 5, candidate 5, and targets 5 and 21.
    int k = r.tlm_count % 8, m = r.tlm_count % 24, n = r.tlm_count % 32;
    const zq4m_lis_block& l = r.lis;
    W w;
    w.u1(r.tracker_id);
    w.u1(0);
    w.u2(r.tlm_count);
    w.u1(r.lis_stage);
    w.u1(r.seq_state);
    w.u1(l.lis_busy);
    w.u1(r.pit_pending);
    w.u1(r.track_result);
    w.u1(r.sibs);
    w.u1(r.dibs);
    w.u1(r.dobs);
    for (double q : r.qr)
        w.f4(q);
    for (double q : r.q_trk)
        w.f4(q);
    w.u4(r.tlm_time_s);
    w.u4(r.status);
    w.u2(r.rama_status);
    w.u2(r.ramb_status);
    w.u1(r.acq_result);
    w.u1(0);
    w.u2(r.tlm_time_ms);
    w.u1(r.csr1);
    w.u1(r.csr2);
    w.u1(r.workers[k].wcount);
    w.u1(0);
    for (int d : r.dac)
        w.s2(d);
    w.f4(r.magnitude);
    w.u2(r.adc1[k]);
    w.u2(r.adc2[k]);
    // Slots A, B, C, D, E of row k.
    const int A[8] = {r.nframes, r.shutter, r.gain, r.track_start, r.track_count, r.track_target, r.nacq, r.track_result};
    const int B[8] = {5, 9, r.head_id, r.base_id, l.ngood, r.blobsize, r.command_count, 0};
    w.u1(A[k]);
    w.u1(B[k]);
    switch (k) {
    case 0: w.u2(l.n_cam_triangles); break;
    case 1: w.u2(l.nxtabs); break;
    // Scaled by 1000 and cut toward zero: flux_ref 12.3456 becomes 12345.
    case 2: w.u2(static_cast<long long>(r.flux_ref * 1000)); break;
    case 3: w.u2(static_cast<long long>(r.magnitude_m0 * 1000)); break;
    case 4:
        // Row 4 packs two single bytes: 23.7 becomes 23, and 4.56 times 10 becomes 45.
        w.u1(static_cast<long long>(tdouble(&r.gml_stats[0])));
        w.u1(static_cast<long long>(tdouble(&r.gml_stats[1]) * 10));
        break;
    case 5: w.u2(r.blobflux); break;
    case 6: w.u2(r.mq_depth); break;
    default: w.u2(0); break;
    }
    const double D[8] = {r.align[0], r.align[1], r.align[2], r.yaw_window, r.pitch_window, r.roll_window,
                         r.magnitude_window, 0.0};
    const double E[8] = {r.shim[0], r.shim[1], r.shim[2], r.target_ra, r.target_dec, r.target_roll,
                         r.track_offset[0], r.track_offset[1]};
    w.f4(D[k]);
    w.f4(E[k]);
    target(w, r.targets_acq[n], 16);
    target(w, r.targets_trk[k], 72);
    target(w, r.targets_trk[8 + m], 68);
    // Each case writes four bytes, so the packet length doesn't depend on the row.
    switch (k) {
    case 0: w.u4(l.scat_size); break;
    case 1: w.u4(l.scat_mtime); break;
    case 2: w.u4(l.tcat_size); break;
    case 3: w.u4(l.tcat_mtime); break;
    case 4: w.u2(l.scat_crc); w.u2(l.tcat_crc); break;
    case 5: w.f4(tdouble(&l.cat_ra)); break;
    case 6: w.f4(tdouble(&l.cat_dec)); break;
    default: w.f4(tdouble(&l.cat_radius)); break;
    }
    return telemetry(8, 17, w.b);
}

inline Bytes hrtb(const zq4813_rec& r)
{
    W w;
    w.u1(r.tracker_id);
    w.u1(0);
    w.u2(r.tlm_count);
    for (int i = 0; i < 8; ++i)
        target(w, r.targets_trk[i], 72);
    return telemetry(8, 18, w.b);
}

// An image line packet: the address byte is the packet type 8, then 10/11, the line, the data.
inline Bytes image_line(int line, std::uint8_t seed)
{
    W w;
    w.u1(line == 0 ? 10 : 11);
    w.u2(line);
    // Each data byte depends on seed, position and line, wrapping modulo 256, so every line
    // differs.
    for (int i = 0; i < 910; ++i)
        w.u1(static_cast<std::uint8_t>(seed + i * 7 + line));
    return frame(8, w.b);
}

inline Bytes image_end()
{
    // Written out whole: "QXV", count 2, address 8, then the single byte 12.
    return {'Q', 'X', 'V', 2, 8, 12};
}

// The compressed stream of a frame of constant value 1: one object (obj_id 20, bit 11).
inline std::vector<Bytes> pit_constant_one()
{
    std::vector<Bytes> out;
    // Each call makes one frame at address 2: the listed single bytes first, then the fields the
    // lambda writes, in order.
    auto pk = [&](std::initializer_list<long long> u1s_then, auto&& more) {
        W w;
        for (long long v : u1s_then)
            w.u1(v);
        more(w);
        out.push_back(frame(2, w.b));
    };
    pk({103, 0, 0, 2, 0}, [](W& w) { w.uv(1), w.uv(740), w.uv(460), w.u1(3); });
    pk({97}, [](W& w) { w.uv(0); });
    pk({121}, [](W& w) { w.uv(0), w.uv(10892800); });
    pk({113}, [](W& w) {
        w.uv(20), w.uv(0), w.uv(0), w.uv(0), w.uv(740), w.uv(460), w.uv(0), w.u1(11 * 8 + 1);
        for (int i = 0; i < 2; ++i)
            w.uv(113621), w.uv(113621), w.uv(801);
        w.uv(20 * 340400);
    });
    pk({117}, [](W& w) { w.uv(20), w.uv(2), w.u1(0x00), w.u1(0x10); });
    pk({118}, [](W& w) { w.uv(20), w.uv(3), w.u1(0x00), w.u1(0x00), w.u1(0xA8); });
    pk({112}, [](W& w) { w.uv(20), w.u1(0); });
    pk({120}, [](W& w) { w.uv(0); });
    pk({96}, [](W& w) { w.uv(0), w.u4(0), w.u4(0); });
    pk({102}, [](W&) {});
    return out;
}

// Writes a double of the packed record through memcpy, the partner of tdouble.
inline void set_d(double* field, double v)
{
    std::memcpy(field, &v, sizeof v);
}

// A record with a distinct value in every field the packets carry.
inline std::unique_ptr<zq4813_rec> record(int tlm_count)
{
    auto r = std::make_unique<zq4813_rec>();
    // Any field not set below stays zero.
    std::memset(r.get(), 0, sizeof *r);
    r->tracker_id = 7;
    r->head_id = 21;
    r->base_id = 22;
    r->tlm_count = tlm_count;
    r->lis_stage = 2;
    r->seq_state = 3;
    r->lis.lis_busy = 1;
    r->pit_pending = 4;
    r->track_result = 6;
    r->sibs = 0xFD;
    r->dibs = 0xEF;
    r->dobs = 0x35;
    r->status = 0x80040C28u;
    r->rama_status = 0x115;
    r->ramb_status = 0x1204;
    r->acq_result = 9;
    r->tlm_time_s = 1700000123u;
    r->tlm_time_ms = 456;
    r->csr1 = 0x83;
    r->csr2 = 0x47;
    for (int w = 0; w < ZQ4M_NWORKERS; ++w)
        r->workers[w].wcount = 100 + w;
    r->dac[0] = 4096;
    r->dac[1] = -8191;
    r->dac[2] = 40000;  // saturates
    r->dac[3] = -123;
    r->magnitude = 3.25;
    for (int i = 0; i < 8; ++i) {
        r->adc1[i] = 1000 + i;
        r->adc2[i] = 2000 + i;
    }
    r->nframes = 256 + 3;  // sent as its low 8 bits
    r->shutter = 4;
    r->gain = 77;
    r->track_start = 5;
    r->track_count = 1234;
    r->track_target = 2;
    r->nacq = 17;
    r->lis.n_cam_triangles = 560;
    r->lis.nxtabs = 4321;
    r->lis.ngood = 11;
    r->flux_ref = 12.3456;
    r->magnitude_m0 = 7.875;
    r->gml_stats[0] = 23.7;
    r->gml_stats[1] = 4.56;
    r->blobsize = 13;
    r->blobflux = 2345;
    r->command_count = 42;
    r->mq_depth = 3;
    r->align[0] = 0.01;
    r->align[1] = -0.02;
    r->align[2] = 0.03;
    r->yaw_window = 0.001;
    r->pitch_window = 0.002;
    r->roll_window = 0.004;
    r->magnitude_window = 1.5;
    r->shim[0] = 1e-4;
    r->shim[1] = -2e-4;
    r->shim[2] = 3e-4;
    r->target_ra = 1.1;
    r->target_dec = -0.4;
    r->target_roll = 0.25;
    r->track_offset[0] = 5e-5;
    r->track_offset[1] = -6e-5;
    r->lis.scat_size = 123456;
    r->lis.scat_mtime = 1600000000;
    r->lis.scat_crc = 0xBEEF;
    r->lis.tcat_size = 654321;
    r->lis.tcat_mtime = 1600000100;
    r->lis.tcat_crc = 0xCAFE;
    set_d(&r->lis.cat_ra, 1.25);
    set_d(&r->lis.cat_dec, -0.5);
    set_d(&r->lis.cat_radius, 0.1);
    // The fourth part completes a unit quaternion: 0.01 + 0.04 + 0.09 = 0.14. Likewise 0.0014 for
    // qt, and qa has norm exactly 1.
    const double qr[4] = {0.1, 0.2, 0.3, std::sqrt(1 - 0.14)};
    const double qt[4] = {-0.01, 0.02, -0.03, std::sqrt(1 - 0.0014)};
    const double qa[4] = {0.5, -0.5, 0.5, 0.5};
    for (int i = 0; i < 4; ++i) {
        r->qr[i] = qr[i];
        r->q_trk[i] = qt[i];
        r->q_acs[i] = qa[i];
    }
    for (int i = 0; i < ZQ4M_NTARGETS; ++i) {
        zq4m_target* t[2] = {&r->targets_acq[i], &r->targets_trk[i]};
        for (int j = 0; j < 2; ++j) {
            // Candidates (j 0) and tracking targets (j 1) differ by 100 in x and y, and by 1 in
            // flux and box bytes, so a mixed-up array shows.
            t[j]->x = 10 + i + 100 * j;
            t[j]->y = 20 + 2 * i + 100 * j;
            set_d(&t[j]->dx, 0.25 + 0.01 * i);
            set_d(&t[j]->dy, -0.5 - 0.01 * i);
            t[j]->peak = 200 + i;
            t[j]->background = 10 + i;
            t[j]->flux = 3000 + 10 * i + j;
            t[j]->star = 500 + i;
            t[j]->votes = 3 + i;
            for (int b = 0; b < 49; ++b)
                t[j]->box[b] = static_cast<std::uint8_t>(i * 49 + b + j);
            // state cycles 1 to 5 and is never 0, so the summary page lists every tracking row
            // received.
            t[j]->state = (i % 5) + 1;
            t[j]->amplitude = 150 + i;
            set_d(&t[j]->fwhm, 1.5 + 0.1 * i);
        }
    }
    return r;
}

// The text is exactly one JSON object.
inline bool json_ok(const std::string& s)
{
    // With no callback and exceptions off, bad text gives a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
    return !j.is_discarded() && j.is_object();
}

}  // namespace tp
