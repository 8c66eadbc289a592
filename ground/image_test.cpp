// The ground image decoder against the flight coder: whole streams through the frame reader,
// planes within the budget, damaged and cut streams, and the codes of odd-sized images.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emu/sky.h"
#include "ground/gnd.h"
#include "ground/image.h"
#include "hw/hw.h"
#include "pit/pit.h"
#include "plat/testutil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stands in for the flight link: each frame the coder sends is appended as its own byte vector to
// the list in ctx, so tests can drop, cut, corrupt or interleave whole frames; it always returns
// 0.
int cap_send(const std::uint8_t* f, int len, void* ctx)
{
    static_cast<std::vector<Bytes>*>(ctx)->emplace_back(f, f + len);
    return 0;
}

// Does nothing, so the coder runs straight through without pausing.
void no_pause(void*) {}

// One image through the coder: its pixels, its coefficients (signed), and the frames sent.
struct Coded {
    std::vector<int> pixels;
    std::vector<std::int64_t> coef;
    std::vector<Bytes> frames;
    int planes = 0, lowest_bit = -1;
};

// The snapshot in coef is taken after do_haar and before do_signs, so it holds the signed
// transform that keep_planes and the plane tests compare against.
Coded encode(const std::vector<int>& pixels, long budget)
{
    Coded c;
    c.pixels = pixels;
    auto s = std::make_unique<pit_state>();
    for (int i = 0; i < PIT_COEFS; ++i)
        s->coef[i] = pixels[static_cast<std::size_t>(i)];
    do_haar(s.get());
    c.coef.assign(s->coef, s->coef + PIT_COEFS);
    do_signs(s.get());
    pit_io io{cap_send, no_pause, &c.frames};
    pit_set_io(&io);
    // The budget and the io hooks are set only for this one image and put back afterwards
    // (PIT_BUDGET, nullptr), so a later encode or test starts from the defaults; the tests pass -1
    // where every plane is expected.
    pit_set_budget(budget);
    do_bitplanes(s.get());
    pit_set_budget(PIT_BUDGET);
    pit_set_io(nullptr);
    c.planes = pit_last_result().planes;
    c.lowest_bit = pit_last_result().lowest_bit;
    return c;
}

// The image that keeping only the bits from `lowest` up of every coefficient gives.
std::vector<int> keep_planes(const std::vector<std::int64_t>& coef, int lowest, int rows, int cols)
{
    std::vector<std::int64_t> x(coef);
    // Keeps the magnitude bits from `lowest` up and the sign apart, as sign and magnitude planes
    // do; with lowest 3 the mask clears the low three bits, so -13 becomes -8 and 13 becomes 8;
    // lowest 0 or below keeps every bit.
    const std::int64_t mask = lowest <= 0 ? -1 : ~((std::int64_t{1} << lowest) - 1);
    for (auto& v : x)
        v = v < 0 ? -((-v) & mask) : (v & mask);
    gpi_inverse(x.data(), rows, cols);
    std::vector<int> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<int>(std::clamp<std::int64_t>(x[i], 0, 255));
    return out;
}

// Carries the decoder, the fixed receive time handed to every packet, and a count of packets the
// reader marked malformed.
struct Sink {
    gpi_stream* s;
    double t;
    long malformed = 0;
};

void sink(const gnd_packet* p, void* ctx)
{
    auto* k = static_cast<Sink*>(ctx);
    // Only compressed-image packets reach the decoder; malformed ones are counted here, and
    // packets of any other kind are ignored.
    if (p->kind == GND_PIT)
        gpi_packet(k->s, p, k->t);
    else if (p->kind == GND_MALFORMED)
        ++k->malformed;
}

struct Decoded {
    std::unique_ptr<gpi_stream> s = std::make_unique<gpi_stream>();
    std::unique_ptr<gnd_reader> r = std::make_unique<gnd_reader>();
    Sink k{nullptr, 0};
    explicit Decoded(const std::string& dir, double t = 1.8e9)
    {
        gpi_init(s.get(), dir.c_str());
        gnd_reader_init(r.get(), 3);
        k.s = s.get();
        k.t = t;
    }
    void feed(const Bytes& b) { gnd_feed(r.get(), b.data(), static_cast<int>(b.size()), sink, &k); }
    void feed(const std::vector<Bytes>& frames)
    {
        for (const auto& f : frames)
            feed(f);
    }
    void end()
    {
        // The reader is flushed before gpi_finish so that packets it still holds reach the decoder
        // while the image is open; in the other order they would come after the image was closed.
        gnd_flush(r.get(), sink, &k);
        gpi_finish(s.get());
    }
    std::vector<int> pixels() const { return std::vector<int>(s->pixels.begin(), s->pixels.end()); }
};

// A fixed seed gives the same pixels on every run, so a failure can be repeated.
std::vector<int> random_pixels(unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<int> p(PIT_COEFS);
    for (auto& v : p)
        v = d(rng);
    return p;
}

// Star fields rendered by the emulator, default noise, at a few pointings.
std::vector<std::vector<int>> rendered(int count)
{
    auto cat = std::make_unique<emu_catalog>();
    char err[256];
    EXPECT_GT(emu_catalog_load(cat.get(), ZQ4M_EMU_CATALOG, err, sizeof err), 0) << err;
    emu_work* w = emu_work_create();
    auto truth = std::make_unique<emu_truth>();
    std::vector<std::uint8_t> frame(EMU_FRAME_BYTES);
    std::vector<std::vector<int>> out;
    // There are three pointings, so count must not exceed 3.
    const double pointings[][3] = {{1.45, -0.02, 0.3}, {4.6, -0.5, 1.0}, {0.2, 1.1, -2.0}};
    const zq4m_geometry g = ZQ4M_GEOMETRY;
    for (int k = 0; k < count; ++k) {
        emu_view v;
        std::memset(&v, 0, sizeof v);
        emu_pointing_matrix(v.A, pointings[k][0], pointings[k][1], pointings[k][2]);
        v.exp = emu_exposure{1, 0, 0, 0.0};
        v.noise = EMU_NOISE_DEFAULT;
        v.seed = static_cast<std::uint64_t>(k + 1);
        emu_render(w, cat.get(), &v, frame.data(), truth.get());
        std::vector<int> p(PIT_COEFS);
        // Only the g.width by g.height window starting at (g.x0, g.y0) is copied out of the
        // rendered frame, row by row through zq4m_row_offset, giving the PIT_COEFS pixels the
        // coder takes.
        for (int r = 0; r < g.height; ++r)
            for (int c = 0; c < g.width; ++c)
                p[static_cast<std::size_t>(r * g.width + c)] =
                    frame[static_cast<std::size_t>(zq4m_row_offset(g, r + g.y0) + g.x0 + c)];
        out.push_back(std::move(p));
    }
    emu_work_destroy(w);
    return out;
}

std::vector<int> read_png(const std::string& path, int* w, int* h)
{
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    std::vector<int> out;
    // On any read failure an empty vector is returned and w and h are left as they were, so a
    // missing picture fails the comparison instead of aborting.
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return out;
    img.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> buf(PNG_IMAGE_SIZE(img));
    // A row stride of 0 asks libpng for packed rows, so buf holds width times height grey bytes.
    if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr))
        return out;
    *w = static_cast<int>(img.width);
    *h = static_cast<int>(img.height);
    return std::vector<int>(buf.begin(), buf.end());
}

std::string fresh_dir(const char* name)
{
    // The counter gives every call a new directory, so a PNG written by an earlier case can never
    // satisfy the read of a later one.
    static int n = 0;
    return zq4m_test_root() + "/" + name + std::to_string(++n);
}

TEST(GroundImage, AllPlanesRebuildTheImageExactly)
{
    auto frames = rendered(2);
    frames.push_back(random_pixels(7));
    // An all-zero and an all-one image are the edge cases with almost no planes to send.
    frames.push_back(std::vector<int>(PIT_COEFS, 0));
    frames.push_back(std::vector<int>(PIT_COEFS, 1));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "frame " << k);
        Coded c = encode(frames[k], -1);
        Decoded d(fresh_dir("all"));
        d.feed(c.frames);
        d.end();
        EXPECT_EQ(d.s->images_done, 1);
        EXPECT_EQ(d.s->images_cut, 0);
        EXPECT_EQ(d.s->planes_dropped, 0);
        EXPECT_EQ(d.pixels(), c.pixels);
        // The picture on disk is the same image.
        int w = 0, h = 0;
        EXPECT_EQ(read_png(d.s->last_png, &w, &h), c.pixels) << d.s->last_png;
        EXPECT_EQ(w, PIT_WIDTH);
        EXPECT_EQ(h, PIT_HEIGHT);
    }
}

TEST(GroundImage, BudgetPlanesGiveTheImageOfThosePlanes)
{
    auto frames = rendered(3);
    frames.push_back(random_pixels(8));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "frame " << k);
        Coded c = encode(frames[k], PIT_BUDGET);
        // Without this the budget would send every plane and the comparison with keep_planes below
        // would prove nothing new.
        ASSERT_GT(c.lowest_bit, 0) << "the budget should end the image early";
        Decoded d(fresh_dir("budget"));
        d.feed(c.frames);
        d.end();
        EXPECT_EQ(d.s->images_done, 1);
        EXPECT_EQ(d.s->lowest_bit, 32);   // reset after the image end
        const auto want = keep_planes(c.coef, c.lowest_bit, PIT_HEIGHT, PIT_WIDTH);
        EXPECT_EQ(d.pixels(), want);
        // Checks that the truncated image really differs from the original, so the equality above
        // is not the full image by accident.
        EXPECT_NE(want, c.pixels);
        EXPECT_NE(std::string(d.s->message).find("image done"), std::string::npos) << d.s->message;
    }
}

// Where the frames of object `n` (0 = first coded plane) begin and end.
std::pair<std::size_t, std::size_t> object_frames(const std::vector<Bytes>& f, int n)
{
    int seen = -1;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        // The header is 5 bytes when the top bit of byte 3 is set and 4 otherwise; the byte after
        // it is the frame type, 113 opening an object and 112 closing it.
        int hdr = f[i][3] & 0x80 ? 5 : 4;
        int type = f[i][static_cast<std::size_t>(hdr + 1)];
        if (type == 113 && ++seen == n)
            begin = i;
        if (type == 112 && seen == n)
            return {begin, i + 1};
    }
    // {0, 0} is returned when object n has no closing frame in the list.
    return {0, 0};
}

// The lowest bit of the first n planes of a coded image.
int bit_after(const Coded& c, int n)
{
    auto [b, e] = object_frames(c.frames, n - 1);
    int hdr = c.frames[b][3] & 0x80 ? 5 : 4;
    // Reads the byte 10 past the type byte in the opening frame of plane n and maps it with (value
    // - 1) / 8; for instance 89 gives 11.
    return (c.frames[b][static_cast<std::size_t>(hdr + 1 + 10)] - 1) / 8;
}

TEST(GroundImage, DamagedStreamsKeepTheBestImageSoFar)
{
    const Coded c = encode(rendered(1)[0], PIT_BUDGET);
    ASSERT_GE(c.planes, 5);
    // Object 3 counting from 0 is the fourth plane, so every case that damages it should leave the
    // first three.
    const auto third = object_frames(c.frames, 3);   // the fourth plane
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        int planes;         // planes the decoder keeps
        int done, cut;      // images finished / cut
        const char* says;   // in the last message
    };
    std::vector<Case> cases;
    {
        // Keeps the fourth plane's opening frame and one frame after it, then the stream ends:
        // three planes stay and the image counts as cut, not done.
        std::vector<Bytes> f(c.frames.begin(), c.frames.begin() + static_cast<long>(third.first + 2));
        cases.push_back({"cut inside a plane", f, 3, 0, 1, "image cut (the stream ended) after 3 planes"});
    }
    {
        auto f = c.frames;
        // The frame just before the object end is the plane's last data packet; losing it drops
        // the fourth plane, and the planes after it can no longer be placed.
        f.erase(f.begin() + static_cast<long>(third.second - 2));   // the last plane data packet
        cases.push_back({"lost data packet", f, 3, 1, 0, "image done: 3 planes"});
    }
    {
        auto f = c.frames;
        f.erase(f.begin() + static_cast<long>(third.second - 1));   // its object end
        cases.push_back({"lost object end", f, 3, 1, 0, "image done: 3 planes"});
    }
    {
        auto f = c.frames;
        Bytes& d = f[third.second - 2];
        d[d.size() - 1] ^= 0x5A;
        d[d.size() - 2] ^= 0xA5;
        // Flipping the last two bytes and dropping one makes the packet fail its own checks, so
        // the plane is treated like a lost one.
        d.pop_back();   // one code byte short: the count no longer matches
        cases.push_back({"malformed data packet", f, 3, 1, 0, "image done: 3 planes"});
    }
    {
        // A new image starts in the middle: the first is cut, the second decodes whole.
        std::vector<Bytes> f(c.frames.begin(), c.frames.begin() + static_cast<long>(third.first + 3));
        f.insert(f.end(), c.frames.begin(), c.frames.end());
        // The restart inside the fourth plane cuts the first image; the full copy after it must
        // then decode as if alone, with all c.planes planes.
        cases.push_back({"new image mid-way", f, c.planes, 1, 1, "image done"});
    }
    {
        // Noise between the frames costs nothing.
        std::vector<Bytes> f;
        std::mt19937 rng(3);
        for (const auto& fr : c.frames) {
            Bytes junk(static_cast<std::size_t>(rng() % 40));
            for (auto& b : junk)
                b = static_cast<std::uint8_t>(rng() % 200);   // no 'Q' (0x51 < 200, but never "QXV")
            // Junk bytes are kept below 200 and any 'Q' is turned into 'q', so the noise holds no
            // 'Q' byte.
            std::replace(junk.begin(), junk.end(), std::uint8_t{'Q'}, std::uint8_t{'q'});
            f.push_back(junk);
            f.push_back(fr);
        }
        cases.push_back({"noise between frames", f, c.planes, 1, 0, "image done"});
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Decoded d(fresh_dir("damage"));
        d.feed(k.frames);
        // Taken before end because after it the image is no longer in progress; a cut stream still
        // has its image active here, a finished one does not, and then the check is skipped.
        const int planes_before_end = d.s->active ? d.s->planes : -1;
        d.end();
        EXPECT_EQ(d.s->images_done, k.done);
        EXPECT_EQ(d.s->images_cut, k.cut);
        EXPECT_NE(std::string(d.s->message).find(k.says), std::string::npos) << d.s->message;
        // A case that keeps every plane is compared at the coder's own lowest bit; otherwise the
        // lowest bit after k.planes planes is read from the frames.
        const int lowest = k.planes == c.planes ? c.lowest_bit : bit_after(c, k.planes);
        EXPECT_EQ(d.pixels(), keep_planes(c.coef, lowest, PIT_HEIGHT, PIT_WIDTH));
        if (planes_before_end >= 0) {
            EXPECT_EQ(planes_before_end, k.planes);
        }
        // The picture of the best image so far is on disk.
        int w = 0, h = 0;
        // last_png must hold the same picture as the decoder's pixels, damaged or not.
        EXPECT_EQ(read_png(d.s->last_png, &w, &h), d.pixels());
    }
}

TEST(GroundImage, StatusLineSaysWhereTheImageIs)
{
    // A flat image of value 3 codes into few planes, so holding back the last three frames leaves
    // exactly two planes applied.
    const Coded c = encode(std::vector<int>(PIT_COEFS, 3), PIT_BUDGET);
    Decoded d(fresh_dir("status"));
    char line[512];
    gpi_status(d.s.get(), line, sizeof line);
    EXPECT_STREQ(line, "image: none in progress; 0 done, 0 cut; last: none");
    d.feed(std::vector<Bytes>(c.frames.begin(), c.frames.end() - 3));
    gpi_status(d.s.get(), line, sizeof line);
    EXPECT_NE(std::string(line).find("image: receiving 740x460, 2 planes (down to bit 11)"), std::string::npos)
        << line;
    d.feed(std::vector<Bytes>(c.frames.end() - 3, c.frames.end()));
    gpi_status(d.s.get(), line, sizeof line);
    // Only the start of the file name is checked, since the full name of the last PNG is built by
    // the decoder.
    EXPECT_NE(std::string(line).find("1 done, 0 cut; last: " + std::string(d.s->dir) + "/pit."), std::string::npos)
        << line;
}

// ---- the codes of odd-sized images, plane by plane -------------------------------------------

TEST(GroundImage, PlanesOfOddSizesRoundTrip)
{
    // Sizes include 1 x 1 and odd sides in both orders, so every rounding-up of the half-size quad
    // plane is reached.
    const int sizes[][2] = {{1, 1}, {1, 2}, {3, 3}, {5, 7}, {7, 5}, {33, 17}, {115, 185}, {460, 740}};
    unsigned seed = 11;
    for (auto& sz : sizes) {
        const int rows = sz[0], cols = sz[1];
        SCOPED_TRACE(::testing::Message() << rows << " x " << cols);
        std::mt19937 rng(seed++);
        std::vector<std::int32_t> x(static_cast<std::size_t>(rows * cols));
        for (auto& v : x)
            v = static_cast<std::int32_t>(rng() % 256);
        const std::vector<int> original(x.begin(), x.end());
        // htrans works on 32-bit integers in place; the coefficients are widened to 64 bits
        // afterwards for the comparison with the rebuilt ones.
        htrans(x.data(), rows, cols, 0);
        const std::vector<std::int64_t> coef(x.begin(), x.end());
        const int plane = pitQuad2xPlaneSize(cols, rows), tree = pitQuad2xTreeSize(cols, rows);
        std::vector<std::uint8_t> sign(static_cast<std::size_t>(plane)), u(static_cast<std::size_t>(tree)),
            v(static_cast<std::size_t>(tree)), level0(static_cast<std::size_t>(plane)),
            u0(static_cast<std::size_t>(plane)), v0(static_cast<std::size_t>(plane)),
            code(static_cast<std::size_t>(tree) + 2), out(static_cast<std::size_t>(tree) + 2),
            back(static_cast<std::size_t>(plane));
        signs(sign.data(), x.data(), cols, rows);
        std::uint32_t m = 0;
        // ORing every coefficient as unsigned marks each bit used by any of them; negative values
        // set high bits in two's complement, so those planes are not skipped.
        for (auto c : x)
            m |= static_cast<std::uint32_t>(c);
        std::vector<std::uint64_t> mag(x.size());
        std::vector<std::int64_t> got(x.size());
        std::vector<std::uint8_t> neg(x.size());
        char why[160];
        for (int bit = 31; bit >= 0; --bit) {
            if (!(m & (1u << bit)))
                continue;
            bitplane(u.data(), v.data(), sign.data(), x.data(), cols, rows, bit);
            for (int which = 0; which < 2; ++which) {
                std::uint8_t* t = which ? v.data() : u.data();
                // The level-0 quad plane is saved first because pitQuad2xTree and pitQuad2xPack
                // then overwrite t in place.
                std::memcpy(level0.data(), t, level0.size());
                (which ? v0 : u0) = level0;
                int len = pitQuad2xTree(t, t, cols, rows);
                int packed = pitQuad2xPack(t, t, len);
                // The tree goes through the same steps as in flight, build, pack, run code,
                // squeeze, and gpi_plane must turn the squeezed bytes back into the saved level-0
                // plane.
                int n = pitQuadEncode(code.data(), t, packed);
                int sq = pitQuadSqueeze(out.data(), code.data(), n);
                ASSERT_EQ(gpi_plane(out.data(), sq, cols, rows, back.data(), why), 0) << why << " bit " << bit;
                ASSERT_EQ(back, level0) << "bit " << bit;
            }
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    const std::size_t q = static_cast<std::size_t>((i >> 1) * ((cols + 1) / 2) + (j >> 1));
                    // Picks the bit of pixel (i, j) within its 2 x 2 block: row 1, column 0 gives
                    // 8 >> 0 >> 2 = 2, bottom-left as the header's 8 4 2 1 order has it.
                    const int b = 8 >> (j & 1) >> 2 * (i & 1);
                    const std::size_t k = static_cast<std::size_t>(i * cols + j);
                    // A set bit in the v plane adds this bit to the magnitude, and a set bit in
                    // the u plane marks the coefficient negative.
                    if (v0[q] & b)
                        mag[k] |= 1u << bit;
                    if (u0[q] & b)
                        neg[k] = 1;
                }
        }
        for (std::size_t k = 0; k < x.size(); ++k)
            got[k] = neg[k] ? -static_cast<std::int64_t>(mag[k]) : static_cast<std::int64_t>(mag[k]);
        EXPECT_EQ(got, coef);
        gpi_inverse(got.data(), rows, cols);
        EXPECT_EQ(std::vector<int>(got.begin(), got.end()), original);
    }
}

TEST(GroundImage, BadCodesAreRefused)
{
    // Four bytes hold the quad plane of a 3 x 3 image, ceil(3/2) squared.
    std::uint8_t plane[4];
    char why[160];
    struct Case {
        const char* name;
        Bytes code;
        const char* says;
    } cases[] = {
        {"empty", {}, "empty code"},
        {"bad parity byte", {2, 0x00}, "not 0 or 1"},
        {"high nibble of an odd end", {1, 0x08, 0x18}, "high symbol"},
        {"run ends early", {0, 0x00, 0x03}, "ends"},
        {"too many bytes", {0, 0x0F, 0xFF, 0xFF, 0xFF}, "tree"},
        {"zero byte below a set bit", {1, 0x10, 0x08}, "tree level 0"},
        {"bytes left over", {0, 0x18, 0x88}, "left over"},
        {"bit outside a 3 x 3 image", {0, 0x08, 0x48, 0x8F}, "outside"},
    };
    // Each bad code must be refused with -1, and the reason written into why must contain the
    // case's words.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(gpi_plane(k.code.data(), static_cast<int>(k.code.size()), 3, 3, plane, why), -1);
        EXPECT_NE(std::string(why).find(k.says), std::string::npos) << why;
    }
}

}  // namespace
