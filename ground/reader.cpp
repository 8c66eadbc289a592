// The frame reader: cuts one line's byte stream into frames and reports every byte.
//
// A frame is taken whole when its header is one the tracker sends and, for the packets with
// a CRC, the CRC verifies. A frame that is cut short lets the next frame's sync fall inside
// the bytes its count claims; the reader looks for such a sync before it trusts a frame that
// has no CRC (text, image lines, the compressed stream) or whose CRC fails, and starts again
// there. Bytes between frames are text (command echoes) or garbage, reported as such.
#include "ground/gnd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/codec.h"

namespace {

bool texty(std::uint8_t b)
{
    return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\r' || b == '\t';
}

bool is_sync(const std::uint8_t* p)
{
    return p[0] == 'Q' && p[1] == 'X' && p[2] == 'V';
}

// The first n (< 3) bytes at p could begin a sync.
bool sync_prefix(const std::uint8_t* p, int n)
{
    return (n < 1 || p[0] == 'Q') && (n < 2 || p[1] == 'X');
}

void reset_pkt(gnd_reader* r)
{
    std::memset(&r->pkt, 0, sizeof r->pkt);
    r->pkt.line = r->line;
    r->pkt.address = -1;
    r->pkt.type = -1;
}

int emit(gnd_reader* r, gnd_sink sink, void* ctx)
{
    if (sink)
        sink(&r->pkt, ctx);
    return 1;
}

int run_emit(gnd_reader* r, gnd_sink sink, void* ctx)
{
    if (!r->nrun)
        return 0;
    reset_pkt(r);
    gnd_packet& p = r->pkt;
    p.offset = r->run_off;
    p.length = r->nrun;
    p.raw = r->run;
    if (r->run_binary) {
        p.kind = GND_MALFORMED;
        std::snprintf(p.error, sizeof p.error, "%d bytes outside any frame", r->nrun);
    } else {
        p.kind = GND_UNFRAMED;
        p.text = reinterpret_cast<const char*>(r->run);
        p.ntext = r->nrun;
        p.decoded = 1;
    }
    r->nrun = 0;
    r->run_binary = 0;
    return emit(r, sink, ctx);
}

// One byte outside any frame; a text run ends with its line end.
int run_add(gnd_reader* r, std::uint8_t b, long long off, gnd_sink sink, void* ctx)
{
    if (!r->nrun)
        r->run_off = off;
    r->run[r->nrun++] = b;
    if (!texty(b))
        r->run_binary = 1;
    if ((!r->run_binary && (b == '\n' || b == '\r')) || r->nrun == GND_RUN)
        return run_emit(r, sink, ctx);
    return 0;
}

// The kind a header names, for reports on frames that could not be decoded.
int header_kind(const std::uint8_t* f, int hdr)
{
    int address = f[hdr];
    if (address == ZQ4M_ADDR_TEXT)
        return GND_TEXT;
    if (address == ZQ4M_ADDR_PIT)
        return GND_PIT;
    switch (f[hdr + 1]) {
    case GND_T_ACS:
        return GND_ACS;
    case GND_T_GML2:
        return GND_GML2;
    case GND_T_HRTB:
        return GND_HRTB;
    case GND_T_IMAGE_END:
        return GND_IMAGE_END;
    default:
        return GND_IMAGE_LINE;
    }
}

// Whether a frame the tracker sends starts at b[i] (avail bytes at b): 2 a whole frame that
// decodes cleanly, 1 a consistent header, 0 no, -1 cannot tell before more bytes arrive.
int candidate(const std::uint8_t* b, int avail, int i, bool flushing)
{
    if (avail - i < 3)
        return !flushing && sync_prefix(b + i, avail - i) ? -1 : 0;
    if (!is_sync(b + i))
        return 0;
    int hdr = 0;
    char why[160];
    int total = gnd_frame_check(b + i, avail - i, &hdr, why);
    if (total < 0)
        return 0;
    if (total == 0)
        return flushing ? 1 : -1;
    int have = std::min(total, avail - i);
    if (b[i + hdr] == ZQ4M_ADDR_TEXT)
        for (int j = hdr + 1; j < have; ++j)
            if (!texty(b[i + j]))
                return 0;
    if (have < total)
        return 1;
    gnd_packet scratch;
    std::memset(&scratch, 0, sizeof scratch);
    if (gnd_decode(b + i, total, hdr, 0, &scratch) == 0)
        return 2;
    return scratch.has_crc && !scratch.crc_ok ? 0 : 1;
}

// Reports the frame at b as cut short after len bytes.
int report_cut(gnd_reader* r, const std::uint8_t* b, long long off, int len, int hdr, const char* why,
               gnd_sink sink, void* ctx)
{
    reset_pkt(r);
    gnd_packet& p = r->pkt;
    p.kind = len > hdr + 1 ? header_kind(b, hdr) : GND_MALFORMED;
    p.offset = off;
    p.length = len;
    p.raw = b;
    p.address = len > hdr ? b[hdr] : -1;
    p.type = (p.address > 0 && len > hdr + 1) ? b[hdr + 1] : -1;
    p.has_crc = p.kind == GND_ACS || p.kind == GND_GML2 || p.kind == GND_HRTB;
    std::snprintf(p.error, sizeof p.error, "%s", why);
    return emit(r, sink, ctx);
}

int process(gnd_reader* r, gnd_sink sink, void* ctx, bool flushing)
{
    int np = 0;
    int pos = 0;
    while (pos < r->len) {
        std::uint8_t* b = r->buf + pos;
        int avail = r->len - pos;
        long long off = r->base + pos;
        if (avail < 3 ? !sync_prefix(b, avail) : !is_sync(b)) {
            np += run_add(r, b[0], off, sink, ctx);
            ++pos;
            continue;
        }
        if (avail < 3) {  // the start of a sync, or not
            if (!flushing)
                break;
            for (; pos < r->len; ++pos)
                np += run_add(r, r->buf[pos], r->base + pos, sink, ctx);
            break;
        }
        np += run_emit(r, sink, ctx);  // a sync ends the bytes between frames

        int hdr = 0;
        char why[160];
        int total = gnd_frame_check(b, avail, &hdr, why);
        if (total < 0) {
            // Only the sync is taken: the next frame may begin right after it.
            reset_pkt(r);
            r->pkt.kind = GND_MALFORMED;
            r->pkt.offset = off;
            r->pkt.length = 3;
            r->pkt.raw = b;
            std::snprintf(r->pkt.error, sizeof r->pkt.error, "bad frame header: %s", why);
            np += emit(r, sink, ctx);
            pos += 3;
            continue;
        }
        if (total == 0) {
            if (!flushing)
                break;
            std::snprintf(why, sizeof why, "truncated: the stream stopped inside the frame header (%d bytes)", avail);
            np += report_cut(r, b, off, avail, hdr ? hdr : avail, why, sink, ctx);
            pos = r->len;
            break;
        }
        bool crcd = header_kind(b, hdr) == GND_ACS || header_kind(b, hdr) == GND_GML2 ||
                    header_kind(b, hdr) == GND_HRTB;
        if (total > avail) {
            // Not all here yet. A new frame inside it proves it was cut short: for a packet
            // with a CRC only a whole clean frame counts as proof, until the stream stops.
            int cut = -1;
            for (int i = 3; i < avail; ++i) {
                if (b[i] != 'Q')
                    continue;
                int c = candidate(b, avail, i, flushing);
                if (c < 0)
                    break;
                if (c == 2 || (c == 1 && (!crcd || flushing))) {
                    cut = i;
                    break;
                }
            }
            if (cut < 0 && !flushing)
                break;
            if (cut < 0)
                std::snprintf(why, sizeof why, "truncated: the stream stopped after %d of %d bytes", avail, total);
            else
                std::snprintf(why, sizeof why, "truncated: a new frame starts at byte %d of %d", cut, total);
            np += report_cut(r, b, off, cut < 0 ? avail : cut, hdr, why, sink, ctx);
            pos += cut < 0 ? avail : cut;
            continue;
        }

        reset_pkt(r);
        gnd_decode(b, total, hdr, r->tlm_wraps, &r->pkt);
        if (!r->pkt.has_crc || !r->pkt.crc_ok) {
            // Nothing vouches for these bytes: a new frame inside them means this one was
            // cut short (or corrupted) and the reader starts again there.
            int cut = -1;
            bool wait = false;
            for (int i = 3; i < total; ++i) {
                if (b[i] != 'Q')
                    continue;
                int c = candidate(b, avail, i, flushing);
                if (c < 0) {
                    wait = true;
                    break;
                }
                if (c >= 1) {
                    cut = i;
                    break;
                }
            }
            if (wait)
                break;
            if (cut >= 0) {
                if (r->pkt.has_crc)
                    std::snprintf(why, sizeof why, "truncated: a new frame starts at byte %d of %d (crc mismatch: sent 0x%04x, computed 0x%04x)",
                                  cut, total, r->pkt.crc_sent, r->pkt.crc_calc);
                else
                    std::snprintf(why, sizeof why, "truncated: a new frame starts at byte %d of %d", cut, total);
                np += report_cut(r, b, off, cut, hdr, why, sink, ctx);
                pos += cut;
                continue;
            }
        }
        gnd_packet& p = r->pkt;
        if (p.kind == GND_GML2 && p.crc_ok) {
            // Carry the 16-bit count on, so the 24-row selector stays right after it wraps.
            int t = p.gml2.tlm_count;
            if (r->tlm_last >= 0 && t < r->tlm_last && r->tlm_last - t > 32768)
                ++r->tlm_wraps;
            r->tlm_last = t;
            long long full = r->tlm_wraps * 65536 + t;
            p.gml2.m = static_cast<int>(full % 24);
            p.gml2.trk2.index = 8 + p.gml2.m;
        }
        p.offset = off;
        np += emit(r, sink, ctx);
        pos += total;
    }
    if (pos > 0) {
        std::memmove(r->buf, r->buf + pos, static_cast<std::size_t>(r->len - pos));
        r->len -= pos;
        r->base += pos;
    }
    return np;
}

}  // namespace

void gnd_reader_init(gnd_reader* r, int line)
{
    std::memset(r, 0, sizeof *r);
    r->line = line;
    r->tlm_last = -1;
}

int gnd_feed(gnd_reader* r, const std::uint8_t* bytes, int n, gnd_sink sink, void* ctx)
{
    int np = 0;
    while (n > 0) {
        int k = std::min(n, GND_BUF - r->len);
        std::memcpy(r->buf + r->len, bytes, static_cast<std::size_t>(k));
        r->len += k;
        bytes += k;
        n -= k;
        np += process(r, sink, ctx, false);
        if (r->len == GND_BUF)  // no frame is this long; never expected
            np += process(r, sink, ctx, true);
    }
    return np;
}

int gnd_flush(gnd_reader* r, gnd_sink sink, void* ctx)
{
    int np = process(r, sink, ctx, true);
    np += run_emit(r, sink, ctx);
    return np;
}
