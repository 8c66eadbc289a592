// One JSON object per packet, for tests and plots, built with nlohmann-json.
#include "ground/gnd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// Room kept at the end of the buffer for ,"cut":true} and the terminator.
constexpr int RESERVE = 16;

// Bytes are not characters here: each byte becomes the code point of its value, so the log
// stays valid UTF-8 and every byte outside printable ASCII is written as \u00XX.
std::string text(const char* s, int n)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A value sent as F4 keeps the nine digits that identify it, not the digits of its double.
json single(double v)
{
    char tmp[32];
    std::snprintf(tmp, sizeof tmp, "%.9g", v);
    return std::strtod(tmp, nullptr);
}

json hex(const std::uint8_t* b, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    h.reserve(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        h += digits[b[i] >> 4];
        h += digits[b[i] & 15];
    }
    return h;
}

template <typename T>
json singles(const T* v, int n)
{
    json a = json::array();
    for (int i = 0; i < n; ++i)
        a.push_back(single(static_cast<double>(v[i])));
    return a;
}

// A target block as an object.
json target(const gnd_target* t)
{
    json o;
    o["index"] = t->index;
    o["x"] = single(t->x);
    o["y"] = single(t->y);
    o["peak"] = t->peak;
    o["background"] = t->background;
    o["flux"] = t->flux;
    if (t->form == 16) {
        o["star"] = t->star;
        o["votes"] = t->votes;
    } else {
        json box = json::array();
        for (int i = 0; i < 49; ++i)
            box.push_back(static_cast<int>(t->box[i]));
        o["box"] = std::move(box);
        o["state"] = t->state;
        o["amplitude"] = t->amplitude;
        o["fwhm"] = single(t->fwhm);
    }
    return o;
}

void id_fields(json& w, const gnd_tlm_id* h)
{
    w["tracker_id"] = h->tracker_id;
    w["zero"] = h->zero;
    w["tlm_count"] = h->tlm_count;
}

// The eight status bytes; track_key names the one that holds track_result.
void status_fields(json& w, const gnd_tlm_head* h, const char* track_key)
{
    w["lis_stage"] = h->lis_stage;
    w["seq_state"] = h->seq_state;
    w["lis_busy"] = h->lis_busy;
    w["pit_pending"] = h->pit_pending;
    w[track_key] = h->track_result;
    w["sibs"] = h->sibs;
    w["dibs"] = h->dibs;
    w["dobs"] = h->dobs;
}

void acs_fields(json& w, const gnd_acs* a)
{
    id_fields(w, a);
    // Byte 16 holds track_result only while bit 2 is set in both dibs and sibs; otherwise the
    // tracker sends the constant 12, logged under the byte's own name.
    status_fields(w, a, (a->dibs & a->sibs & 4) ? "track_result" : "byte16");
    w["q_acs"] = json::array({a->q_acs[0], a->q_acs[1], a->q_acs[2], a->q_acs[3]});
    double ra, dec, roll;
    if (gnd_q2radec(a->q_acs, &ra, &dec, &roll) == 0) {
        w["ra"] = ra;
        w["dec"] = dec;
        w["roll"] = roll;
    }
}

void gml2_fields(json& w, const gnd_gml2* g)
{
    id_fields(w, g);
    w["k"] = g->k;
    w["m"] = g->m;
    w["n"] = g->n;
    status_fields(w, g, "track_result");
    w["qr"] = singles(g->qr, 4);
    w["q_trk"] = singles(g->q_trk, 4);
    w["tlm_time_s"] = g->tlm_time_s;
    w["status"] = g->status;
    w["rama_status"] = g->rama_status;
    w["ramb_status"] = g->ramb_status;
    w["acq_result"] = g->acq_result;
    w["zero66"] = g->zero66;
    w["tlm_time_ms"] = g->tlm_time_ms;
    w["csr1"] = g->csr1;
    w["csr2"] = g->csr2;
    w["wcount"] = g->wcount;
    w["zero72"] = g->zero72;
    w["dac"] = json(std::vector<int>(g->dac, g->dac + 4));
    w["magnitude"] = single(g->magnitude);
    w["adc1"] = g->adc1;
    w["adc2"] = g->adc2;
    gnd_slot slots[8];
    int ns = gnd_gml2_slots(g, slots);
    json sl = json::object();
    for (int i = 0; i < ns; ++i) {
        if (slots[i].integer)
            sl[slots[i].name] = static_cast<long long>(slots[i].value);
        else
            sl[slots[i].name] = single(slots[i].value);
    }
    w["slots"] = std::move(sl);
    w["acq_target"] = target(&g->acq);
    w["trk_target"] = target(&g->trk);
    w["trk_target2"] = target(&g->trk2);
}

void hrtb_fields(json& w, const gnd_hrtb* h)
{
    id_fields(w, h);
    json targets = json::array();
    for (int i = 0; i < 8; ++i)
        targets.push_back(target(&h->trk[i]));
    w["targets"] = std::move(targets);
}

void pit_fields(json& w, const gnd_pit* p)
{
    if (p->name)
        w["name"] = text(p->name, static_cast<int>(std::strlen(p->name)));
    for (int i = 0; i < p->nval && p->names; ++i)
        w[p->names[i]] = p->val[i];
    if (p->data)
        w["data"] = hex(p->data, p->ndata);
}

// The object's text in out, cut at a field when it does not fit: the fields that fit, in order,
// then "cut":true.
int put(const json& o, char* out, int cap)
{
    // ensure_ascii: every byte above 0x7E (a code point of text()) is written as \u00XX.
    std::string s = o.dump(-1, ' ', true);
    if (static_cast<int>(s.size()) - 1 <= cap - RESERVE) {
        std::memcpy(out, s.data(), s.size());
        out[s.size()] = 0;
        return static_cast<int>(s.size());
    }
    json kept = o;
    while (!kept.empty()) {
        kept.erase(std::prev(kept.end()).key());
        s = kept.dump(-1, ' ', true);
        if (static_cast<int>(s.size()) - 1 <= cap - RESERVE)
            break;
    }
    s.pop_back();  // the closing brace
    s += kept.empty() ? "\"cut\":true}" : ",\"cut\":true}";
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return static_cast<int>(s.size());
}

}  // namespace

int gnd_json(const gnd_packet* p, double t, char* out, int cap)
{
    json w;
    w["t"] = t;
    w["line"] = p->line;
    w["type"] = gnd_kind_name(p->kind);
    w["offset"] = p->offset;
    w["length"] = p->length;
    if (p->address >= 0)
        w["address"] = p->address;
    if (p->type >= 0)
        w["ptype"] = p->type;
    w["crc_ok"] = p->has_crc ? json(static_cast<bool>(p->crc_ok)) : json(nullptr);
    if (p->has_crc && p->decoded) {
        w["crc"] = p->crc_sent;
        w["crc_calc"] = p->crc_calc;
    }
    w["ok"] = !p->error[0];
    if (p->error[0])
        w["error"] = text(p->error, static_cast<int>(std::strlen(p->error)));
    if (p->decoded) {
        switch (p->kind) {
        case GND_TEXT:
        case GND_UNFRAMED:
            w["text"] = text(p->text, p->ntext);
            break;
        case GND_ACS:
            acs_fields(w, &p->acs);
            break;
        case GND_GML2:
            gml2_fields(w, &p->gml2);
            break;
        case GND_HRTB:
            hrtb_fields(w, &p->hrtb);
            break;
        case GND_IMAGE_LINE:
            w["sub"] = p->img.sub;
            w["image_line"] = p->img.line;
            w["data"] = hex(p->img.data, GND_IMAGE_BYTES);
            break;
        case GND_IMAGE_END:
            w["sub"] = p->img.sub;
            break;
        case GND_PIT:
            pit_fields(w, &p->pit);
            break;
        default:
            break;
        }
    } else if (p->raw && p->length > 0) {
        w["bytes"] = hex(p->raw, p->length < 64 ? p->length : 64);
    }
    return put(w, out, cap);
}
