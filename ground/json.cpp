// One JSON object per packet, for tests and plots.
#include "ground/gnd.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Room kept at the end of the buffer for ,"cut":true} and the terminator.
constexpr int RESERVE = 16;

struct jw {
    char* out;
    int cap;
    int len;
    int cut;    // a field did not fit: nothing more is written
};

void raw(jw* w, const char* s, int n)
{
    if (w->cut)
        return;
    if (w->len + n > w->cap - RESERVE) {
        w->cut = 1;
        return;
    }
    std::memcpy(w->out + w->len, s, static_cast<std::size_t>(n));
    w->len += n;
}

void rawf(jw* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void rawf(jw* w, const char* fmt, ...)
{
    char tmp[64];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    raw(w, tmp, n < static_cast<int>(sizeof tmp) ? n : static_cast<int>(sizeof tmp) - 1);
}

// A field starts: the separator and the key. Returns the length before it, so that a
// field that does not fit can be dropped whole (done), also from inside nested values.
int key(jw* w, const char* k)
{
    int mark = w->len;
    if (w->cut)
        return mark;
    if (w->out[w->len - 1] != '{' && w->out[w->len - 1] != '[')
        raw(w, ",", 1);
    raw(w, "\"", 1);
    raw(w, k, static_cast<int>(std::strlen(k)));
    raw(w, "\":", 2);
    return mark;
}

// After a field: a cut field is taken back.
void done(jw* w, int mark)
{
    if (w->cut && w->len > mark)
        w->len = mark;
}

void str_body(jw* w, const char* s, int n)
{
    raw(w, "\"", 1);
    for (int i = 0; i < n && !w->cut; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            char e[2] = {'\\', static_cast<char>(c)};
            raw(w, e, 2);
        } else if (c == '\n') {
            raw(w, "\\n", 2);
        } else if (c == '\r') {
            raw(w, "\\r", 2);
        } else if (c == '\t') {
            raw(w, "\\t", 2);
        } else if (c < 0x20 || c >= 0x7F) {
            // Bytes are not characters here: each one outside printable ASCII is written
            // as the code point of its value, so the log stays valid UTF-8.
            rawf(w, "\\u%04x", c);
        } else {
            raw(w, reinterpret_cast<const char*>(&c), 1);
        }
    }
    raw(w, "\"", 1);
}

void num_body(jw* w, double v, bool single)
{
    if (!std::isfinite(v))
        raw(w, "null", 4);
    else
        rawf(w, single ? "%.9g" : "%.17g", v);
}

void fint(jw* w, const char* k, long long v)
{
    int mark = key(w, k);
    rawf(w, "%lld", v);
    done(w, mark);
}

void fnum(jw* w, const char* k, double v, bool single)
{
    int mark = key(w, k);
    num_body(w, v, single);
    done(w, mark);
}

void fstr(jw* w, const char* k, const char* s, int n)
{
    int mark = key(w, k);
    str_body(w, s, n);
    done(w, mark);
}

void fbool(jw* w, const char* k, int v)
{
    int mark = key(w, k);
    raw(w, v ? "true" : "false", v ? 4 : 5);
    done(w, mark);
}

void fhex(jw* w, const char* k, const std::uint8_t* b, int n)
{
    int mark = key(w, k);
    raw(w, "\"", 1);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < n && !w->cut; ++i) {
        char h[2] = {digits[b[i] >> 4], digits[b[i] & 15]};
        raw(w, h, 2);
    }
    raw(w, "\"", 1);
    done(w, mark);
}

template <typename T>
void farr(jw* w, const char* k, const T* v, int n, bool single)
{
    int mark = key(w, k);
    raw(w, "[", 1);
    for (int i = 0; i < n; ++i) {
        if (i)
            raw(w, ",", 1);
        num_body(w, static_cast<double>(v[i]), single);
    }
    raw(w, "]", 1);
    done(w, mark);
}

void farr_int(jw* w, const char* k, const int* v, int n)
{
    int mark = key(w, k);
    raw(w, "[", 1);
    for (int i = 0; i < n; ++i)
        rawf(w, i ? ",%d" : "%d", v[i]);
    raw(w, "]", 1);
    done(w, mark);
}

// A target block as an object (written in place of a value).
void target_body(jw* w, const gnd_target* t)
{
    raw(w, "{", 1);
    fint(w, "index", t->index);
    fnum(w, "x", t->x, true);
    fnum(w, "y", t->y, true);
    fint(w, "peak", t->peak);
    fint(w, "background", t->background);
    fint(w, "flux", t->flux);
    if (t->form == 16) {
        fint(w, "star", t->star);
        fint(w, "votes", t->votes);
    } else {
        int box[49];
        for (int i = 0; i < 49; ++i)
            box[i] = t->box[i];
        farr_int(w, "box", box, 49);
        fint(w, "state", t->state);
        fint(w, "amplitude", t->amplitude);
        fnum(w, "fwhm", t->fwhm, true);
    }
    raw(w, "}", 1);
}

void ftarget(jw* w, const char* k, const gnd_target* t)
{
    int mark = key(w, k);
    target_body(w, t);
    done(w, mark);
}

void acs_fields(jw* w, const gnd_acs* a)
{
    fint(w, "tracker_id", a->tracker_id);
    fint(w, "zero", a->zero);
    fint(w, "tlm_count", a->tlm_count);
    fint(w, "lis_stage", a->lis_stage);
    fint(w, "seq_state", a->seq_state);
    fint(w, "lis_busy", a->lis_busy);
    fint(w, "pit_pending", a->pit_pending);
    // Byte 16 holds track_result only while bit 2 is set in both dibs and sibs; otherwise the
    // tracker sends the constant 12, logged under the byte's own name.
    fint(w, (a->dibs & a->sibs & 4) ? "track_result" : "byte16", a->track_result);
    fint(w, "sibs", a->sibs);
    fint(w, "dibs", a->dibs);
    fint(w, "dobs", a->dobs);
    farr(w, "q_acs", a->q_acs, 4, false);
    double ra, dec, roll;
    if (gnd_q2radec(a->q_acs, &ra, &dec, &roll) == 0) {
        fnum(w, "ra", ra, false);
        fnum(w, "dec", dec, false);
        fnum(w, "roll", roll, false);
    }
}

void gml2_fields(jw* w, const gnd_gml2* g)
{
    fint(w, "tracker_id", g->tracker_id);
    fint(w, "zero", g->zero);
    fint(w, "tlm_count", g->tlm_count);
    fint(w, "k", g->k);
    fint(w, "m", g->m);
    fint(w, "n", g->n);
    fint(w, "lis_stage", g->lis_stage);
    fint(w, "seq_state", g->seq_state);
    fint(w, "lis_busy", g->lis_busy);
    fint(w, "pit_pending", g->pit_pending);
    fint(w, "track_result", g->track_result);
    fint(w, "sibs", g->sibs);
    fint(w, "dibs", g->dibs);
    fint(w, "dobs", g->dobs);
    farr(w, "qr", g->qr, 4, true);
    farr(w, "q_trk", g->q_trk, 4, true);
    fint(w, "tlm_time_s", g->tlm_time_s);
    fint(w, "status", g->status);
    fint(w, "rama_status", g->rama_status);
    fint(w, "ramb_status", g->ramb_status);
    fint(w, "acq_result", g->acq_result);
    fint(w, "zero66", g->zero66);
    fint(w, "tlm_time_ms", g->tlm_time_ms);
    fint(w, "csr1", g->csr1);
    fint(w, "csr2", g->csr2);
    fint(w, "wcount", g->wcount);
    fint(w, "zero72", g->zero72);
    farr_int(w, "dac", g->dac, 4);
    fnum(w, "magnitude", g->magnitude, true);
    fint(w, "adc1", g->adc1);
    fint(w, "adc2", g->adc2);
    gnd_slot slots[8];
    int ns = gnd_gml2_slots(g, slots);
    int mark = key(w, "slots");
    raw(w, "{", 1);
    for (int i = 0; i < ns; ++i) {
        if (slots[i].integer)
            fint(w, slots[i].name, static_cast<long long>(slots[i].value));
        else
            fnum(w, slots[i].name, slots[i].value, true);
    }
    raw(w, "}", 1);
    done(w, mark);
    ftarget(w, "acq_target", &g->acq);
    ftarget(w, "trk_target", &g->trk);
    ftarget(w, "trk_target2", &g->trk2);
}

void hrtb_fields(jw* w, const gnd_hrtb* h)
{
    fint(w, "tracker_id", h->tracker_id);
    fint(w, "zero", h->zero);
    fint(w, "tlm_count", h->tlm_count);
    int mark = key(w, "targets");
    raw(w, "[", 1);
    for (int i = 0; i < 8; ++i) {
        if (i)
            raw(w, ",", 1);
        target_body(w, &h->trk[i]);
    }
    raw(w, "]", 1);
    done(w, mark);
}

void pit_fields(jw* w, const gnd_pit* p)
{
    if (p->name)
        fstr(w, "name", p->name, static_cast<int>(std::strlen(p->name)));
    for (int i = 0; i < p->nval && p->names; ++i)
        fint(w, p->names[i], p->val[i]);
    if (p->data)
        fhex(w, "data", p->data, p->ndata);
}

}  // namespace

int gnd_json(const gnd_packet* p, double t, char* out, int cap)
{
    jw w{out, cap, 0, 0};
    raw(&w, "{", 1);
    fnum(&w, "t", t, false);
    fint(&w, "line", p->line);
    const char* kind = gnd_kind_name(p->kind);
    fstr(&w, "type", kind, static_cast<int>(std::strlen(kind)));
    fint(&w, "offset", p->offset);
    fint(&w, "length", p->length);
    if (p->address >= 0)
        fint(&w, "address", p->address);
    if (p->type >= 0)
        fint(&w, "ptype", p->type);
    int mark = key(&w, "crc_ok");
    if (!p->has_crc)
        raw(&w, "null", 4);
    else
        raw(&w, p->crc_ok ? "true" : "false", p->crc_ok ? 4 : 5);
    done(&w, mark);
    if (p->has_crc && p->decoded) {
        fint(&w, "crc", p->crc_sent);
        fint(&w, "crc_calc", p->crc_calc);
    }
    fbool(&w, "ok", !p->error[0]);
    if (p->error[0])
        fstr(&w, "error", p->error, static_cast<int>(std::strlen(p->error)));
    if (p->decoded) {
        switch (p->kind) {
        case GND_TEXT:
        case GND_UNFRAMED:
            fstr(&w, "text", p->text, p->ntext);
            break;
        case GND_ACS:
            acs_fields(&w, &p->acs);
            break;
        case GND_GML2:
            gml2_fields(&w, &p->gml2);
            break;
        case GND_HRTB:
            hrtb_fields(&w, &p->hrtb);
            break;
        case GND_IMAGE_LINE:
            fint(&w, "sub", p->img.sub);
            fint(&w, "image_line", p->img.line);
            fhex(&w, "data", p->img.data, GND_IMAGE_BYTES);
            break;
        case GND_IMAGE_END:
            fint(&w, "sub", p->img.sub);
            break;
        case GND_PIT:
            pit_fields(&w, &p->pit);
            break;
        default:
            break;
        }
    } else if (p->raw && p->length > 0) {
        fhex(&w, "bytes", p->raw, p->length < 64 ? p->length : 64);
    }
    // The reserve always leaves room for the end.
    if (w.cut) {
        std::memcpy(out + w.len, ",\"cut\":true", 11);
        w.len += 11;
    }
    out[w.len++] = '}';
    out[w.len] = 0;
    return w.len;
}
