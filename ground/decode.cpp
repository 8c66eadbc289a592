// Frame headers and packet decoders: one whole frame in, one packet record out.
#include "ground/gnd.h"

#include <cstdio>
#include <cstring>

#include "lib/codec.h"

namespace {

// Two bytes as a big-endian unsigned value: 0x01 0xC8 gives 456.
unsigned be16(const std::uint8_t* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

std::uint32_t be32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The same two bytes read as signed 16-bit, so 0xFF85 comes out as -123.
int s16(const std::uint8_t* p)
{
    return static_cast<std::int16_t>(be16(p));
}

// The four big-endian bytes are the bit pattern of a float; memcpy moves the bits without any
// numeric conversion.
float f4(const std::uint8_t* p)
{
    std::uint32_t u = be32(p);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Eight big-endian bytes as the bit pattern of a double, the first four forming the high word.
double f8(const std::uint8_t* p)
{
    std::uint64_t u = static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4);
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// The whole frame length the tracker uses for a packet type under address 8 or 10, or 0.
int fixed_length(int address, int type)
{
    // The ACS address takes only the ACS type; the other address gnd_frame_check passes here uses
    // the table below, and a 0 result makes the frame check refuse the frame.
    if (address == ZQ4M_ADDR_ACS)
        return type == GND_T_ACS ? GND_ACS_LEN : 0;
    switch (type) {
    case GND_T_IMAGE_FIRST:
    case GND_T_IMAGE_LINE:
        return GND_IMAGE_LEN;
    case GND_T_IMAGE_END:
        return GND_IMAGE_END_LEN;
    case GND_T_GML2:
        return GND_GML2_LEN;
    case GND_T_HRTB:
        return GND_HRTB_LEN;
    default:
        return 0;
    }
}

// ---- the compressed-image stream ---------------------------------------------------------

// Codes: B one byte, V variable-length unsigned, L four bytes, D the code bytes (count given
// by the value before). A fixed value of -1 means the field varies.
struct pit_form {
    // The packet type byte that selects this form.
    int type;
    const char* name;
    // One letter per field, in the order the fields follow the type byte.
    const char* codes;
    // One name per value read; a D field stores no value and has no name, and the form without
    // fields has a null table.
    const char* const* names;
    // Expected values by value position, not by code letter; entries beyond the form's value count
    // stay zero and are never read, because only nval values are checked.
    std::int64_t fixed[16];
};

constexpr const char* N_START1[] = {"fixed1", "fixed2", "fixed3", "fixed4", "fixed5", "columns", "rows", "fixed8"};
constexpr const char* N_ONE[] = {"fixed1"};
constexpr const char* N_START3[] = {"fixed1", "coefficients"};
// The last value of an object start is the offset of its first coefficient (obj_id x 340400).
constexpr const char* N_OBJECT[] = {"obj_id",  "fixed2",  "x",       "y",       "width",
                                    "height",  "fixed7",  "obj_spec", "alloc1a", "alloc1b",
                                    "alloc1c", "alloc2a", "alloc2b", "alloc2c", "coefficient_offset"};
constexpr const char* N_DATA[] = {"obj_id", "n"};
constexpr const char* N_OBJEND[] = {"obj_id", "fixed2"};
constexpr const char* N_END2[] = {"fixed1", "fixed2", "fixed3"};

// Searched linearly by type byte, so the order of the forms does not matter.
constexpr pit_form PIT_FORMS[] = {
    {103, "image_start1", "BBBBVVVB", N_START1, {0, 0, 2, 0, 1, 740, 460, 3}},
    {97, "image_start2", "V", N_ONE, {0}},
    {121, "image_start3", "VV", N_START3, {0, 10892800}},
    {113, "object_start", "VVVVVVVBVVVVVVV", N_OBJECT,
     {-1, 0, 0, 0, 740, 460, 0, -1, 113621, 113621, 801, 113621, 113621, 801, -1}},
    {117, "sign_data", "VVD", N_DATA, {-1, -1}},
    {118, "plane_data", "VVD", N_DATA, {-1, -1}},
    {112, "object_end", "VB", N_OBJEND, {-1, 0}},
    {120, "image_end1", "V", N_ONE, {0}},
    {96, "image_end2", "VLL", N_END2, {0, 0, 0}},
    {102, "image_end3", "", nullptr, {}},
};

const pit_form* pit_find(int type)
{
    for (const auto& f : PIT_FORMS)
        if (f.type == type)
            return &f;
    return nullptr;
}

// Decodes the body (type byte first) of a compressed-image packet.
int decode_pit(const std::uint8_t* b, int nb, gnd_packet* pkt)
{
    gnd_pit& p = pkt->pit;
    // b[0] is the type byte and nb counts it, so the fields start at pos 1.
    const pit_form* form = pit_find(b[0]);
    p.type = b[0];
    p.obj_id = -1;
    if (!form) {  // gnd_frame_check lets no other type through
        std::snprintf(pkt->error, sizeof pkt->error, "unknown compressed-image packet type %d", b[0]);
        return -1;
    }
    p.name = form->name;
    p.names = form->names;
    int pos = 1;
    for (const char* c = form->codes; *c; ++c) {
        if (*c == 'D') {
            // A D field takes its byte count from the value just before it: "VVD" reads obj_id,
            // then n, then n data bytes.
            std::int64_t n = p.val[p.nval - 1];
            if (n < 1 || n > 128) {
                std::snprintf(pkt->error, sizeof pkt->error, "%s: data count %lld outside 1..128", form->name,
                              static_cast<long long>(n));
                return -1;
            }
            // The data must run exactly to the end of the body, so a D code works only as the last
            // code of a form.
            if (nb - pos != n) {
                std::snprintf(pkt->error, sizeof pkt->error, "%s: data count %lld but %d bytes follow", form->name,
                              static_cast<long long>(n), nb - pos);
                return -1;
            }
            p.data = b + pos;
            p.ndata = static_cast<int>(n);
            pos += p.ndata;
            continue;
        }
        std::int64_t v;
        if (*c == 'B') {
            if (pos >= nb)
                goto short_body;
            v = b[pos++];
        } else if (*c == 'L') {
            if (pos + 4 > nb)
                goto short_body;
            v = be32(b + pos);
            pos += 4;
        } else {
            std::uint32_t u;
            // gnd_uv returns 0 when the body ends before the number does, and -1 when four bytes
            // all carry the continuation bit.
            int k = gnd_uv(b + pos, nb - pos, &u);
            if (k == 0)
                goto short_body;
            if (k < 0) {
                std::snprintf(pkt->error, sizeof pkt->error, "%s: field %s is not a variable-length number",
                              form->name, form->names[p.nval]);
                return -1;
            }
            v = u;
            pos += k;
        }
        p.val[p.nval++] = v;
    }
    // The body has to be used up exactly; trailing bytes are a fault, not padding.
    if (pos != nb) {
        std::snprintf(pkt->error, sizeof pkt->error, "%s: %d bytes left over", form->name, nb - pos);
        return -1;
    }
    // Fixed values are checked only after the whole body has parsed, so a length fault is reported
    // ahead of a wrong value.
    for (int i = 0; i < p.nval; ++i) {
        if (form->fixed[i] >= 0 && p.val[i] != form->fixed[i]) {
            std::snprintf(pkt->error, sizeof pkt->error, "%s: %s is %lld, not %lld", form->name, form->names[i],
                          static_cast<long long>(p.val[i]), static_cast<long long>(form->fixed[i]));
            return -1;
        }
    }
    // This covers the forms whose first name is obj_id: object_start, sign_data, plane_data and
    // object_end. The low 31 bits are stored before the range check, so a refused packet still
    // carries its obj_id.
    if (form->names && std::strcmp(form->names[0], "obj_id") == 0) {
        p.obj_id = static_cast<int>(p.val[0] & 0x7FFFFFFF);
        if (p.val[0] > 31) {
            std::snprintf(pkt->error, sizeof pkt->error, "%s: obj_id %lld outside 0..31", form->name,
                          static_cast<long long>(p.val[0]));
            return -1;
        }
    }
    if (p.type == 113) {
        // The object's bit plane is 31 - obj_id; its obj_spec byte is bit * 8 + 1 and its
        // first coefficient index obj_id * 340400.
        std::int64_t bit = 31 - p.val[0];
        // For obj_id 20 the bit is 11, obj_spec must be 11 * 8 + 1 = 89 and the offset 20 * 340400
        // = 6808000.
        if (p.val[7] != bit * 8 + 1 || p.val[14] != p.val[0] * 340400) {
            std::snprintf(pkt->error, sizeof pkt->error,
                          "object_start: obj_spec %lld and offset %lld do not match obj_id %lld",
                          static_cast<long long>(p.val[7]), static_cast<long long>(p.val[14]),
                          static_cast<long long>(p.val[0]));
            return -1;
        }
    }
    // decoded is set only here on the pit path; every fault returns before it.
    pkt->decoded = 1;
    return 0;
// Reached from the B, L and V reads once pos runs past nb; p.nval is the index of the field being
// read, which names the field in the message.
short_body:
    std::snprintf(pkt->error, sizeof pkt->error, "%s: body ends inside field %s", form->name,
                  form->names ? form->names[p.nval] : "?");
    return -1;
}

// ---- telemetry -------------------------------------------------------------------------------

void target_block(const std::uint8_t* p, int form, int index, gnd_target* t)
{
    // form is the block's size in bytes. 16 bytes hold x, y, peak, background, flux, star and
    // votes. 68 bytes swap star and votes for box from byte 12, state at 61, amplitude at 62 and
    // fwhm at 64. 72 bytes add the four-byte pad at 68.
    t->form = form;
    t->index = index;
    t->x = f4(p);
    t->y = f4(p + 4);
    t->peak = p[8];
    t->background = p[9];
    t->flux = static_cast<int>(be16(p + 10));
    if (form == 16) {
        t->star = static_cast<int>(be16(p + 12));
        t->votes = static_cast<int>(be16(p + 14));
        return;
    }
    std::memcpy(t->box, p + 12, sizeof t->box);
    t->state = p[61];
    t->amplitude = static_cast<int>(be16(p + 62));
    t->fwhm = f4(p + 64);
    if (form == 72)
        t->pad = be32(p + 68);
}

// Notes the first fixed byte that does not hold what the tracker always sends.
void expect(gnd_packet* pkt, const char* what, long long got, long long want)
{
    // Only the first fault is kept: a later mismatch leaves an existing error alone.
    if (got != want && !pkt->error[0])
        std::snprintf(pkt->error, sizeof pkt->error, "%s is %lld, not %lld", what, got, want);
}

// The decoders' p points at the first byte after the CRC (tracker_id).
void decode_id(const std::uint8_t* p, gnd_tlm_id* h)
{
    h->tracker_id = p[0];
    h->zero = p[1];
    h->tlm_count = static_cast<int>(be16(p + 2));
}

void decode_head(const std::uint8_t* p, gnd_tlm_head* h)
{
    decode_id(p, h);
    h->lis_stage = p[4];
    h->seq_state = p[5];
    h->lis_busy = p[6];
    h->pit_pending = p[7];
    h->track_result = p[8];
    h->sibs = p[9];
    h->dibs = p[10];
    h->dobs = p[11];
}

void decode_acs(const std::uint8_t* p, gnd_packet* pkt)
{
    gnd_acs& a = pkt->acs;
    decode_head(p, &a);
    for (int i = 0; i < 4; ++i)
        a.q_acs[i] = f8(p + 12 + 8 * i);
    // Byte names in messages count from the frame's start. The ACS frame's one-byte count puts p
    // at byte 8, so p[1] is byte 9; a gml2 frame's two-byte count puts p at byte 9 and p[1] at
    // byte 10.
    expect(pkt, "byte 9", a.zero, 0);
    // Byte 16 (p[8]) must be 12 unless bit 2 is set in both dibs and sibs; 0xEF and 0xFD both have
    // it, and then any value passes.
    if (!(a.dibs & a.sibs & 4))
        expect(pkt, "byte 16 (bit 2 not set in dibs and sibs)", a.track_result, 12);
}

void decode_gml2(const std::uint8_t* p, long long wraps, gnd_packet* pkt)
{
    gnd_gml2& g = pkt->gml2;
    decode_head(p, &g);
    // wraps extends the 16-bit tlm_count. 65536 is a multiple of 8 and 32, so k and n do not
    // depend on wraps, but 65536 % 24 = 16, so m does. tlm_count 13 with no wraps gives k 5, m 13,
    // n 13.
    long long full = wraps * 65536 + g.tlm_count;
    g.k = static_cast<int>(full % 8);
    g.m = static_cast<int>(full % 24);
    g.n = static_cast<int>(full % 32);
    for (int i = 0; i < 4; ++i) {
        g.qr[i] = f4(p + 12 + 4 * i);
        g.q_trk[i] = f4(p + 28 + 4 * i);
    }
    g.tlm_time_s = be32(p + 44);
    g.status = be32(p + 48);
    g.rama_status = static_cast<int>(be16(p + 52));
    g.ramb_status = static_cast<int>(be16(p + 54));
    g.acq_result = p[56];
    g.zero66 = p[57];
    g.tlm_time_ms = static_cast<int>(be16(p + 58));
    g.csr1 = p[60];
    g.csr2 = p[61];
    g.wcount = p[62];
    g.zero72 = p[63];
    for (int i = 0; i < 4; ++i)
        g.dac[i] = s16(p + 64 + 2 * i);
    g.magnitude = f4(p + 72);
    g.adc1 = static_cast<int>(be16(p + 76));
    g.adc2 = static_cast<int>(be16(p + 78));
    g.a = p[80];
    g.b = p[81];
    g.c[0] = p[82];
    g.c[1] = p[83];
    g.d = f4(p + 84);
    g.e = f4(p + 88);
    // The blocks follow one another: 16 bytes at 92, 72 at 108 and 68 at 180, which leaves the
    // four bytes of g at 248.
    target_block(p + 92, 16, g.n, &g.acq);
    target_block(p + 108, 72, g.k, &g.trk);
    // The second tracked block's index is m offset by 8, so m 13 gives index 21.
    target_block(p + 180, 68, 8 + g.m, &g.trk2);
    std::memcpy(g.g, p + 248, 4);

    expect(pkt, "byte 10", g.zero, 0);
    expect(pkt, "byte 66", g.zero66, 0);
    expect(pkt, "byte 72", g.zero72, 0);
    expect(pkt, "padding of the tracked target block", g.trk.pad, 0);
    if (g.tlm_time_ms >= 1000 && !pkt->error[0])
        std::snprintf(pkt->error, sizeof pkt->error, "tlm_time_ms %d is not below 1000", g.tlm_time_ms);
    // Rows 0 and 1 carry fixed values in slot B, and row 7 carries zeros in slots B, C and D.
    if (g.k == 0)
        expect(pkt, "slot B of row 0 (major version)", g.b, 5);
    if (g.k == 1)
        expect(pkt, "slot B of row 1 (minor version)", g.b, 9);
    if (g.k == 7) {
        expect(pkt, "slot B of row 7", g.b, 0);
        expect(pkt, "slot C of row 7", g.c[0] << 8 | g.c[1], 0);
        // Slot D of row 7 is compared as raw bits, so a float minus zero counts as a fault.
        expect(pkt, "slot D of row 7", be32(p + 84), 0);
    }
}

void decode_hrtb(const std::uint8_t* p, gnd_packet* pkt)
{
    gnd_hrtb& h = pkt->hrtb;
    decode_id(p, &h);
    // Eight 72-byte blocks follow the four id bytes, at p + 4, p + 76 and so on.
    for (int i = 0; i < 8; ++i) {
        target_block(p + 4 + 72 * i, 72, i, &h.trk[i]);
        expect(pkt, "padding of a target block", h.trk[i].pad, 0);
    }
    expect(pkt, "byte 10", h.zero, 0);
}

}  // namespace

const char* gnd_kind_name(int kind)
{
    static const char* const names[GND_NKINDS] = {"malformed", "text", "unframed", "acs", "gml2",
                                                  "hrtb", "image_line", "image_end", "pit"};
    // An out-of-range kind gives "?" rather than reading past the table.
    return kind >= 0 && kind < GND_NKINDS ? names[kind] : "?";
}

// Base-128 with the lowest group first: each byte gives 7 bits and a set high bit means another
// byte follows, so 0x80 0x02 = 0 + 2 * 128 = 256. The result is the number of bytes used, 0 when
// the n bytes end first, or -1 when four bytes all continue; values therefore fit in 28 bits.
int gnd_uv(const std::uint8_t* p, int n, std::uint32_t* value)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (i >= n)
            return 0;
        v |= static_cast<std::uint32_t>(p[i] & 0x7F) << (7 * i);
        if (!(p[i] & 0x80)) {
            *value = v;
            return i + 1;
        }
    }
    return -1;
}

// The three leading bytes are not looked at here; the count starts at p[3]. The result is the
// whole frame length, which may exceed n so the caller knows how many bytes to wait for, or 0 when
// more bytes are needed to judge, or -1 with the reason in why, which must hold 160 characters.
// *hdr is set to where the address byte sits.
int gnd_frame_check(const std::uint8_t* p, int n, int* hdr, char* why)
{
    std::uint32_t count = 0;
    int u = gnd_uv(p + 3, n - 3, &count);
    if (u == 0)
        return 0;
    if (u < 0) {
        std::snprintf(why, 160, "bad count: more than four bytes");
        return -1;
    }
    *hdr = 3 + u;
    // The count covers the address byte and the body, so a count of 0 cannot be a frame.
    if (count == 0) {
        std::snprintf(why, 160, "bad count 0 (no address byte)");
        return -1;
    }
    if (count > static_cast<std::uint32_t>(GND_TEXT_MAX) + 1) {
        std::snprintf(why, 160, "count %u is longer than any frame", count);
        return -1;
    }
    if (n <= *hdr)
        return 0;
    int address = p[*hdr];
    int total = *hdr + static_cast<int>(count);
    // Text frames are accepted on their count alone, with no type byte.
    if (address == ZQ4M_ADDR_TEXT)
        return total;
    if (address != ZQ4M_ADDR_PIT && address != ZQ4M_ADDR_GSE && address != ZQ4M_ADDR_ACS) {
        std::snprintf(why, 160, "unknown address byte %d", address);
        return -1;
    }
    if (count < 2) {
        std::snprintf(why, 160, "address %d frame without a packet type", address);
        return -1;
    }
    // The type byte must have arrived before the type can be judged.
    if (n <= *hdr + 1)
        return 0;
    int type = p[*hdr + 1];
    if (address == ZQ4M_ADDR_PIT) {
        if (!pit_find(type)) {
            std::snprintf(why, 160, "unknown compressed-image packet type %d", type);
            return -1;
        }
        if (count > static_cast<std::uint32_t>(GND_PIT_MAX)) {
            std::snprintf(why, 160, "count %u is longer than any compressed-image packet", count);
            return -1;
        }
        return total;
    }
    int want = fixed_length(address, type);
    if (!want) {
        std::snprintf(why, 160, "unknown packet type %d for address %d", type, address);
        return -1;
    }
    // A count of 0x31 = 49 gives a total of 53 where the ACS packet is 52 bytes.
    if (total != want) {
        std::snprintf(why, 160, "count %u for packet type %d, which is always %d bytes", count, type, want);
        return -1;
    }
    return total;
}

int gnd_decode(const std::uint8_t* f, int n, int hdr, long long tlm_wraps, gnd_packet* pkt)
{
    // f, n and hdr are expected from an accepted gnd_frame_check, and pkt should start with an
    // empty error, since the result is read from error[0]. raw, text and the image data point into
    // f, so the packet is only usable while f lives.
    pkt->raw = f;
    pkt->length = n;
    pkt->address = f[hdr];
    pkt->type = -1;
    const std::uint8_t* b = f + hdr + 1;
    // nb counts from the type byte to the frame's end.
    int nb = n - hdr - 1;
    switch (pkt->address) {
    case ZQ4M_ADDR_TEXT:
        pkt->kind = GND_TEXT;
        // The text is not terminated; ntext gives its length.
        pkt->text = reinterpret_cast<const char*>(b);
        pkt->ntext = nb;
        pkt->decoded = 1;
        return 0;
    case ZQ4M_ADDR_PIT:
        pkt->kind = GND_PIT;
        pkt->type = b[0];
        return decode_pit(b, nb, pkt);
    default:
        break;
    }
    pkt->type = b[0];
    switch (pkt->type) {
    case GND_T_ACS:
    case GND_T_GML2:
    case GND_T_HRTB: {
        pkt->kind = pkt->type == GND_T_ACS ? GND_ACS : pkt->type == GND_T_GML2 ? GND_GML2 : GND_HRTB;
        pkt->has_crc = 1;
        // The CRC is the two big-endian bytes after the type and covers everything after them.
        pkt->crc_sent = be16(b + 1);
        pkt->crc_calc = zq4m_crc16(b + 3, nb - 3);
        pkt->crc_ok = pkt->crc_sent == pkt->crc_calc;
        if (pkt->kind == GND_ACS)
            decode_acs(b + 3, pkt);
        else if (pkt->kind == GND_GML2)
            decode_gml2(b + 3, tlm_wraps, pkt);
        else
            decode_hrtb(b + 3, pkt);
        // Fields are decoded even when the CRC fails, so the packet can still be shown.
        pkt->decoded = 1;
        if (!pkt->crc_ok)  // the CRC outranks any content check
            std::snprintf(pkt->error, sizeof pkt->error, "crc mismatch: sent 0x%04x, computed 0x%04x",
                          pkt->crc_sent, pkt->crc_calc);
        return pkt->error[0] ? -1 : 0;
    }
    case GND_T_IMAGE_FIRST:
    case GND_T_IMAGE_LINE: {
        gnd_image_line& im = pkt->img;
        pkt->kind = GND_IMAGE_LINE;
        im.sub = b[0];
        im.line = static_cast<int>(be16(b + 1));
        im.data = b + 3;
        pkt->decoded = 1;
        if (im.line >= GND_IMAGE_LINES)
            std::snprintf(pkt->error, sizeof pkt->error, "image line number %d outside 0..524", im.line);
        else if (im.sub == GND_T_IMAGE_FIRST && im.line != 0)
            std::snprintf(pkt->error, sizeof pkt->error, "first-line marker on line %d", im.line);
        else if (im.sub == GND_T_IMAGE_LINE && im.line == 0)
            std::snprintf(pkt->error, sizeof pkt->error, "line 0 without the first-line marker");
        return pkt->error[0] ? -1 : 0;
    }
    case GND_T_IMAGE_END:
        pkt->kind = GND_IMAGE_END;
        pkt->img.sub = b[0];
        pkt->img.line = -1;
        pkt->decoded = 1;
        return 0;
    default:  // gnd_frame_check lets no other type through
        pkt->kind = GND_MALFORMED;
        std::snprintf(pkt->error, sizeof pkt->error, "unknown packet type %d for address %d", pkt->type,
                      pkt->address);
        return -1;
    }
}

// out must hold eight entries: row 4 yields eight (two from C, two from G), every other row six.
int gnd_gml2_slots(const gnd_gml2* g, gnd_slot* out)
{
    int n = 0;
    auto put = [&](const char* name, double v, int integer, int angle = 0) {
        out[n].name = name;
        out[n].value = v;
        out[n].integer = integer;
        out[n].angle = angle;
        ++n;
    };
    static const char* const A[8] = {"nframes", "shutter", "gain", "track_start",
                                     "track_count", "track_target", "nacq", "track_result"};
    static const char* const B[8] = {"version_major", "version_minor", "head_id", "base_id",
                                     "ngood", "blobsize", "command_count", "zero_b"};
    static const char* const C[8] = {"n_cam_triangles", "nxtabs", "flux_ref_x1000", "magnitude_m0_x1000",
                                     nullptr, "blobflux", "mq_depth", "zero_c"};
    static const char* const D[8] = {"align_z1", "align_x", "align_z2", "yaw_window",
                                     "pitch_window", "roll_window", "magnitude_window", "zero_d"};
    static const char* const E[8] = {"shim_yaw", "shim_pitch", "shim_roll", "target_ra",
                                     "target_dec", "target_roll", "track_offset0", "track_offset1"};
    static const char* const G[8] = {"scat_size", "scat_mtime", "tcat_size", "tcat_mtime",
                                     nullptr, "cat_ra", "cat_dec", "cat_radius"};
    // Masking keeps the index inside the eight-row tables.
    int k = g->k & 7;
    put(A[k], g->a, 1);
    put(B[k], g->b, 1);
    // Row 4 splits slot C into its two bytes; the other rows read it as one big-endian 16-bit
    // number, so the null entries of C and G at row 4 are never used.
    if (k == 4) {
        put("gml_stats0", g->c[0], 1);
        put("gml_stats1_x10", g->c[1], 1);
    } else {
        put(C[k], g->c[0] << 8 | g->c[1], 1);
    }
    put(D[k], g->d, 0, k != 6 && k != 7);  // alignment angles and the three windows
    put(E[k], g->e, 0, 1);                 // shim, target attitude, track offset
    std::uint32_t gw = be32(g->g);
    if (k == 4) {
        // The 32-bit word is split into halves: 0xBEEFCAFE gives 0xBEEF and 0xCAFE.
        put("scat_crc", gw >> 16, 1);
        put("tcat_crc", gw & 0xFFFF, 1);
    } else if (k >= 5) {
        put(G[k], f4(g->g), 0, 1);  // catalogue centre and radius
    } else {
        put(G[k], gw, 1);
    }
    return n;
}
