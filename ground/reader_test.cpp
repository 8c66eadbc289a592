// The frame reader: splitting, resynchronisation after damage, and hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ground/gnd.h"
#include "ground/test_packets.h"

namespace {

using tp::Bytes;

// One reported packet, reduced to what the tests compare: ok is true exactly when the error string
// is empty.
struct Got {
    int kind;
    bool ok;
    long long off;
    int len;
    std::string error;
    std::string text;
    // m and index2 stay -1 except for decoded GML2 packets.
    int m = -1;
    int index2 = -1;
    std::string json;
};

void collect(const gnd_packet* p, void* ctx)
{
    auto* v = static_cast<std::vector<Got>*>(ctx);
    // Aggregate order follows the fields: kind, ok, off, len, error, text, m, index2, json.
    Got g{p->kind, !p->error[0], p->offset, p->length, p->error, "", -1, -1, ""};
    if (p->kind == GND_TEXT || p->kind == GND_UNFRAMED)
        g.text.assign(p->text, static_cast<std::size_t>(p->ntext));
    if (p->kind == GND_GML2 && p->decoded) {
        g.m = p->gml2.m;
        g.index2 = p->gml2.trk2.index;
    }
    // Every packet is formatted, damaged ones too, so the tests can check that each log line
    // parses and compare the JSON across chunkings; the fixed 0.5 keeps that output identical
    // between runs.
    static char out[GND_JSON_MAX];
    int n = gnd_json(p, 0.5, out, sizeof out);
    g.json.assign(out, static_cast<std::size_t>(n));
    v->push_back(g);
}

// Feeds the stream in chunks (0: all at once; negative: random sizes up to -chunk) and
// flushes at the end.
std::vector<Got> read_all(const Bytes& s, int chunk, unsigned seed = 1)
{
    static gnd_reader r;  // large: kept out of the stack
    gnd_reader_init(&r, 3);
    std::vector<Got> got;
    std::mt19937 rng(seed);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = s.size() - i;
        // With chunk -40 each feed is 1 to 40 bytes, drawn from the seeded generator so a failure
        // can be replayed.
        if (chunk > 0)
            n = std::min<std::size_t>(n, static_cast<std::size_t>(chunk));
        else if (chunk < 0)
            n = std::min<std::size_t>(n, 1 + rng() % static_cast<unsigned>(-chunk));
        gnd_feed(&r, s.data() + i, static_cast<int>(n), collect, &got);
        i += n;
    }
    // Without the flush, a trailing text run or a frame still waiting for bytes would never be
    // reported.
    gnd_flush(&r, collect, &got);
    return got;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes head(const Bytes& b, std::size_t n)
{
    // Needs n <= b.size().
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// Every byte is reported once, in order.
void expect_contiguous(const std::vector<Got>& got, std::size_t total)
{
    // Offsets must start at 0, each report must begin where the last ended and be non-empty, and
    // the lengths must add up to the stream size.
    long long at = 0;
    for (const auto& g : got) {
        ASSERT_EQ(g.off, at) << g.error;
        ASSERT_GT(g.len, 0);
        at += g.len;
    }
    EXPECT_EQ(at, static_cast<long long>(total));
}

// A stream of every kind the tracker sends, and where each frame starts.
struct sample {
    std::vector<Bytes> frames;
    Bytes stream;
    std::vector<long long> at;
};

// Two GML2 and two ACS packets with different counts, so the second pair decodes differently from
// the first; at holds each frame's start in the joined stream.
sample make_sample(int tlm)
{
    sample s;
    auto r = tp::record(tlm);
    s.frames.push_back(tp::acs(*r));
    s.frames.push_back(tp::gml2(*r));
    s.frames.push_back(tp::text("zq4m_tlm: my pid is 1234\n"));
    s.frames.push_back(tp::hrtb(*r));
    for (int l = 0; l < 3; ++l)
        s.frames.push_back(tp::image_line(l, static_cast<std::uint8_t>(tlm)));
    s.frames.push_back(tp::image_end());
    for (const auto& p : tp::pit_constant_one())
        s.frames.push_back(p);
    // Bumps the count so the second GML2 and ACS frames carry tlm + 1.
    r->tlm_count = tlm + 1;
    s.frames.push_back(tp::gml2(*r));
    s.frames.push_back(tp::acs(*r));
    s.frames.push_back(tp::text("x"));
    for (const auto& f : s.frames) {
        s.at.push_back(static_cast<long long>(s.stream.size()));
        s.stream.insert(s.stream.end(), f.begin(), f.end());
    }
    return s;
}

}  // namespace

TEST(Reader, CleanStreamDecodesTheSameWhateverTheChunks)
{
    sample s = make_sample(13);
    // The whole stream in one feed is the reference: one clean report per frame, at its own offset
    // and length.
    std::vector<Got> whole = read_all(s.stream, 0);
    ASSERT_EQ(whole.size(), s.frames.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_TRUE(whole[i].ok) << i << ": " << whole[i].error;
        EXPECT_EQ(whole[i].off, s.at[i]);
        EXPECT_EQ(whole[i].len, static_cast<int>(s.frames[i].size()));
    }
    for (int chunk : {1, 2, 3, 5, 64, -40, -700}) {
        // Negative sizes draw random chunks with seed chunk + 100, so -40 uses seed 60.
        std::vector<Got> got = read_all(s.stream, chunk, static_cast<unsigned>(chunk + 100));
        ASSERT_EQ(got.size(), whole.size()) << chunk;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, whole[i].kind) << chunk;
            EXPECT_EQ(got[i].off, whole[i].off) << chunk;
            // Equal JSON means every decoded field, the 24-row selector included, does not depend
            // on how the bytes arrived.
            EXPECT_EQ(got[i].json, whole[i].json) << chunk;
        }
    }
}

TEST(Reader, DamageCostsOnlyTheDamagedFrame)
{
    auto r = tp::record(3);
    Bytes acs = tp::acs(*r), gml2 = tp::gml2(*r), hrtb = tp::hrtb(*r);
    Bytes bad_hrtb = hrtb;
    // Flipping one bit inside the HRTB packet leaves its header whole, so only the CRC check
    // fails.
    bad_hrtb[300] ^= 0x01;
    Bytes bad_count = gml2;
    // The expected reports show the header is refused: the 3 sync bytes become one malformed
    // report and the other 258 of the 261 bytes are reported as bytes outside any frame.
    bad_count[3] = 0x81;
    struct Want {
        int kind;
        bool ok;
        std::string error;  // prefix of the error, when not ok
    };
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<Want> want;
    } cases[] = {
        {"garbage before a frame", cat({{0x01, 0xFF, 0x00}, acs}),
         {{GND_MALFORMED, false, "3 bytes outside any frame"}, {GND_ACS, true, ""}}},
        {"cut-short status packet", cat({head(gml2, 100), acs, gml2}),
         {{GND_GML2, false, "truncated: a new frame starts at byte 100 of 261"}, {GND_ACS, true, ""}, {GND_GML2, true, ""}}},
        {"cut-short text", cat({{'Q', 'X', 'V', 21, 0, 'h', 'e', 'l'}, tp::text("abc")}),
         {{GND_TEXT, false, "truncated: a new frame starts at byte 8 of 25"}, {GND_TEXT, true, ""}}},
        {"cut-short image line", cat({head(tp::image_line(4, 9), 500), tp::image_line(5, 9), tp::image_end()}),
         {{GND_IMAGE_LINE, false, "truncated: a new frame starts at byte 500 of 919"},
          {GND_IMAGE_LINE, true, ""},
          {GND_IMAGE_END, true, ""}}},
        {"cut-short ACS packet before a status packet", cat({head(acs, 20), gml2}),
         {{GND_ACS, false, "truncated: a new frame starts at byte 20 of 52"}, {GND_GML2, true, ""}}},
        {"corrupt target packet", cat({bad_hrtb, acs}),
         {{GND_HRTB, false, "crc mismatch: sent"}, {GND_ACS, true, ""}}},
        {"unknown address byte", cat({{'Q', 'X', 'V', 4, 7, 'a', 'b', 'c'}, acs}),
         {{GND_MALFORMED, false, "bad frame header: unknown address byte 7"},
          {GND_MALFORMED, false, "5 bytes outside any frame"},
          {GND_ACS, true, ""}}},
        {"status packet with a wrong count", cat({bad_count, acs}),
         {{GND_MALFORMED, false, "bad frame header: count 257 for packet type 17"},
          {GND_MALFORMED, false, "258 bytes outside any frame"},
          {GND_ACS, true, ""}}},
        {"a sync with nothing after it", cat({{'Q', 'X', 'V'}, tp::text("abc")}),
         {{GND_MALFORMED, false, "bad frame header: unknown address byte 88"}, {GND_TEXT, true, ""}}},
        {"stream stops inside a packet", cat({acs, head(gml2, 30)}),
         {{GND_ACS, true, ""}, {GND_GML2, false, "truncated: the stream stopped after 30 of 261 bytes"}}},
        {"stream stops inside a header", cat({acs, {'Q', 'X', 'V', 0x80}}),
         {{GND_ACS, true, ""}, {GND_MALFORMED, false, "truncated: the stream stopped inside the frame header (4 bytes)"}}},
    };
    // Each case runs whole, byte by byte and in random chunks of up to 30, so the cut points
    // cannot depend on buffering.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int chunk : {0, 1, -30}) {
            std::vector<Got> got = read_all(c.stream, chunk);
            expect_contiguous(got, c.stream.size());
            ASSERT_EQ(got.size(), c.want.size()) << "chunk " << chunk;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].kind, c.want[i].kind) << i << " " << got[i].error;
                EXPECT_EQ(got[i].ok, c.want[i].ok) << i << " " << got[i].error;
                // rfind with position 0 tests for a prefix; an empty wanted error matches any
                // message.
                EXPECT_EQ(got[i].error.rfind(c.want[i].error, 0), 0u) << got[i].error;
            }
        }
    }
}

TEST(Reader, TextBetweenFramesIsReportedAsUnframedText)
{
    auto r = tp::record(1);
    // "status" has no line end, so it stays in the run until the GML2 sync ends it; "noop\n" ends
    // at its newline; "hi" waits for the flush.
    Bytes s = cat({Bytes{'s', 't', 'a', 't', 'u', 's'}, tp::gml2(*r), Bytes{'n', 'o', 'o', 'p', '\n', 'h', 'i'}});
    std::vector<Got> got = read_all(s, 0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, GND_UNFRAMED);
    EXPECT_EQ(got[0].text, "status");
    EXPECT_EQ(got[1].kind, GND_GML2);
    EXPECT_EQ(got[2].text, "noop\n");
    EXPECT_EQ(got[3].text, "hi");  // handed over when the stream goes quiet
    EXPECT_TRUE(got[3].ok);
}

TEST(Reader, The24RowSelectorFollowsTheCountAcrossItsWrap)
{
    Bytes s;
    // Counts 65534, 65535, 0, 1 run on as 65534 to 65537 once the wrap is counted, giving m = 14,
    // 15, 16, 17 and index2 = 22 to 25; without the carry the third packet would give m = 0.
    for (int t : {65534, 65535, 0, 1}) {
        auto r = tp::record(t);
        s = cat({s, tp::gml2(*r)});
    }
    std::vector<Got> got = read_all(s, 0);
    ASSERT_EQ(got.size(), 4u);
    const int m[] = {65534 % 24, 65535 % 24, 65536 % 24, 65537 % 24};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].m, m[i]);
        EXPECT_EQ(got[i].index2, 8 + m[i]);
    }
}

TEST(Reader, OneDamagedFrameNeverCostsAnother)
{
    // Damage one frame of a stream of every kind, many ways; every other frame still decodes
    // cleanly at its own offset, every byte is reported once and every log line is valid.
    std::mt19937 rng(4813);
    std::vector<sample> samples;
    for (int tlm : {0, 5, 13, 22, 31, 77, 150, 65535})
        samples.push_back(make_sample(tlm));
    for (int iter = 0; iter < 1500; ++iter) {
        const sample& s = samples[rng() % samples.size()];
        std::size_t j = rng() % s.frames.size();
        Bytes f = s.frames[j];
        // Five kinds of damage chosen at random: cut short, one byte changed, bytes inserted, one
        // byte lost, or the whole frame replaced by noise.
        int how = static_cast<int>(rng() % 5);
        switch (how) {
        case 0:  // cut short
            // Keeps 1 to size - 1 bytes, so the frame is always shorter than its count claims.
            f.resize(1 + rng() % (f.size() - 1));
            break;
        case 1:  // one byte changed
            f[rng() % f.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            break;
        case 2: {  // bytes inserted
            Bytes ins(1 + rng() % 20);
            for (auto& b : ins)
                b = static_cast<std::uint8_t>(rng());
            f.insert(f.begin() + static_cast<long>(rng() % f.size()), ins.begin(), ins.end());
            break;
        }
        case 3:  // one byte lost
            f.erase(f.begin() + static_cast<long>(rng() % f.size()));
            break;
        default:  // replaced by noise
            for (auto& b : f)
                b = static_cast<std::uint8_t>(rng());
            break;
        }
        Bytes stream;
        std::vector<long long> at;
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            at.push_back(static_cast<long long>(stream.size()));
            const Bytes& x = i == j ? f : s.frames[i];
            stream.insert(stream.end(), x.begin(), x.end());
        }
        // Every third iteration feeds the stream whole; the rest use random chunks of up to 1 +
        // iter % 600 bytes.
        std::vector<Got> got = read_all(stream, iter % 3 == 0 ? 0 : -(1 + iter % 600), static_cast<unsigned>(iter));
        SCOPED_TRACE("iteration " + std::to_string(iter) + " frame " + std::to_string(j) + " damage " +
                     std::to_string(how));
        expect_contiguous(got, stream.size());
        std::size_t g = 0;
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            if (i == j)
                continue;
            // Skips the reports made from the damaged frame's bytes, which may come as several
            // pieces before the next intact frame.
            while (g < got.size() && got[g].off < at[i])
                ++g;
            ASSERT_LT(g, got.size()) << "frame " << i << " lost";
            EXPECT_EQ(got[g].off, at[i]) << "frame " << i;
            EXPECT_EQ(got[g].len, static_cast<int>(s.frames[i].size())) << "frame " << i;
            EXPECT_TRUE(got[g].ok) << "frame " << i << ": " << got[g].error;
        }
        for (const auto& x : got)
            ASSERT_TRUE(tp::json_ok(x.json)) << x.json;
    }
}

TEST(Reader, HostileBytesNeitherCrashNorLoseTrack)
{
    // Noise rich in syncs, counts, address and type bytes, in random chunks.
    const std::uint8_t alphabet[] = {'Q', 'X', 'V', 'Q', 'X', 'V', 0x00, 0x01, 0x02, 0x08, 0x0A, 0x0B, 0x0C,
                                     0x10, 0x11, 0x12, 0x30, 0x80, 0x02, 0xC8, 0x04, 0x92, 0x07, 0x71,
                                     0x75, 0x76, 0xFF, 'a', '\n'};
    std::mt19937 rng(99);
    auto r = tp::record(9);
    const Bytes gml2 = tp::gml2(*r), acs = tp::acs(*r);
    for (int iter = 0; iter < 400; ++iter) {
        // Up to 5999 bytes, three in four drawn from the alphabet and the rest fully random.
        Bytes s(static_cast<std::size_t>(rng() % 6000));
        for (auto& b : s)
            b = (rng() % 4) ? alphabet[rng() % sizeof alphabet] : static_cast<std::uint8_t>(rng());
        // Every other time a real packet inside the noise, which must come through.
        long long at = -1;
        // Odd iterations insert one clean packet at a random point: GML2 when iter % 4 is 1, ACS
        // when it is 3, at offset 0 when the noise is empty.
        if (iter % 2) {
            const Bytes& p = (iter % 4 == 1) ? gml2 : acs;
            at = s.empty() ? 0 : static_cast<long long>(rng() % s.size());
            s.insert(s.begin() + at, p.begin(), p.end());
        }
        std::vector<Got> got = read_all(s, -(1 + iter % 300), static_cast<unsigned>(iter));
        expect_contiguous(got, s.size());
        if (at >= 0) {
            bool found = false;
            for (const auto& x : got)
                found |= x.off == at && x.ok && (x.kind == GND_GML2 || x.kind == GND_ACS);
            EXPECT_TRUE(found) << "iteration " << iter;
        }
        for (const auto& x : got)
            ASSERT_TRUE(tp::json_ok(x.json)) << x.json;
    }
}
