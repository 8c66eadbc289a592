// The coder: transform layout and values, signs, bit planes, quadtrees, run forms, squeeze.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "pit/pit.h"

namespace {

using Img = std::vector<std::int32_t>;

// The transform written the plain way: each level's four bands computed into a fresh
// buffer and placed at their pyramid positions (no in-place shuffles).
void reference_haar(Img& x, int rows, int cols)
{
    const int levels = mylog(rows > cols ? rows : cols);
    int rk = rows, ck = cols;
    for (int k = 0; k < levels; ++k) {
        const int hr = (rk + 1) / 2, hc = (ck + 1) / 2;
        Img o(static_cast<std::size_t>(rk * ck));
        auto in = [&](int i, int j) { return x[static_cast<std::size_t>(i * cols + j)]; };
        auto put = [&](int i, int j, std::int32_t v) { o[static_cast<std::size_t>(i * ck + j)] = v; };
        const std::int32_t sh = 1 << (k + 1), she = 1 << k;
        for (int i = 0; i < rk; i += 2) {
            for (int j = 0; j < ck; j += 2) {
                const bool r2 = i + 1 < rk, c2 = j + 1 < ck;
                if (r2 && c2) {
                    std::int32_t a = in(i, j), b = in(i, j + 1), c = in(i + 1, j), d = in(i + 1, j + 1);
                    std::int32_t e = a - b - c + d, m = a - e / 2, b1 = b - m, c1 = c - m;
                    put(i / 2, j / 2, a + (2 * (b1 + c1) - e) / 4);
                    put(i / 2, hc + j / 2, b1 * sh);
                    put(hr + i / 2, j / 2, c1 * sh);
                    put(hr + i / 2, hc + j / 2, e * she);
                } else if (r2) {  // last column of an odd width
                    std::int32_t a = in(i, j), g = in(i + 1, j) - a;
                    put(i / 2, j / 2, a + g / 2);
                    put(hr + i / 2, j / 2, g * sh);
                } else if (c2) {  // last row of an odd height
                    std::int32_t a = in(i, j), g = in(i, j + 1) - a;
                    put(i / 2, j / 2, a + g / 2);
                    put(i / 2, hc + j / 2, g * sh);
                } else {
                    put(i / 2, j / 2, in(i, j));
                }
            }
        }
        for (int i = 0; i < rk; ++i)
            for (int j = 0; j < ck; ++j)
                x[static_cast<std::size_t>(i * cols + j)] = o[static_cast<std::size_t>(i * ck + j)];
        rk = hr;
        ck = hc;
    }
    x[0] *= 1 << (levels + 1);
}

Img random_image(int rows, int cols, unsigned seed, int max = 255)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, max);
    Img x(static_cast<std::size_t>(rows * cols));
    for (auto& v : x)
        v = d(rng);
    return x;
}

TEST(Coder, MylogAndSizes)
{
    EXPECT_EQ(mylog(1), 1);
    EXPECT_EQ(mylog(2), 1);
    EXPECT_EQ(mylog(3), 2);
    EXPECT_EQ(mylog(4), 2);
    EXPECT_EQ(mylog(5), 3);
    EXPECT_EQ(mylog(740), 10);
    EXPECT_EQ(mylog(1024), 10);
    EXPECT_EQ(mylog(1025), 11);
    EXPECT_EQ(pitQuad2xTreeSize(740, 460), 113621);
    EXPECT_EQ(pitQuad2xPlaneSize(740, 460), 85100);
    EXPECT_EQ(pitQuad2xPlaneSize(3, 3), 4);
    EXPECT_EQ(pitQuad2xPlaneSize(1, 1), 1);
    EXPECT_EQ(pitQuad2xTreeSize(1, 1), 1);
    EXPECT_EQ(pitQuad2xTreeSize(2, 2), 1);
    EXPECT_EQ(pitQuad2xTreeSize(3, 3), 4 + 1);
    EXPECT_EQ(pitQuad2xTreeSize(5, 3), 6 + 2 + 1);
}

TEST(Coder, TreeLevelsOf740x460)
{
    // A fully set plane: every level is full, so every byte of the tree is non-zero and the
    // level lengths can be read off the packing.
    static std::uint8_t tree[PIT_TREE];
    std::memset(tree, 15, PIT_PLANE);
    EXPECT_EQ(pitQuad2xTree(tree, tree, PIT_WIDTH, PIT_HEIGHT), PIT_TREE);
    const int sizes[] = {85100, 21275, 5394, 1363, 360, 96, 24, 6, 2, 1};
    int at = 0;
    for (int s : sizes) {
        for (int i = 0; i < s; ++i)
            ASSERT_NE(tree[at + i], 0) << "level starting at " << at << " byte " << i;
        at += s;
    }
    EXPECT_EQ(at, PIT_TREE);
    // The root of a 2 x 1 grid: only the two top bits.
    EXPECT_EQ(tree[PIT_TREE - 1], 8 | 4);
    EXPECT_EQ(pitQuad2xPack(tree, tree, PIT_TREE), PIT_TREE);
}

TEST(Coder, ConstantImage)
{
    for (int p : {0, 1, 7, 255}) {
        Img x(PIT_COEFS, p);
        htrans(x.data(), PIT_HEIGHT, PIT_WIDTH, 0);
        EXPECT_EQ(x[0], p << 11);
        for (int i = 1; i < PIT_COEFS; ++i)
            ASSERT_EQ(x[static_cast<std::size_t>(i)], 0) << "coefficient " << i << " of constant " << p;
    }
}

// A pattern that varies only at transform level k: with period 2^(k+1) along one axis (or
// both). Its details land in one band of level k, at the pyramid position of that band, and
// every coefficient elsewhere (the other bands of every level) is zero except x(0, 0).
struct Band {
    const char* name;
    int k;
    int axis;      // 1 columns (horizontal detail), 2 rows (vertical), 3 both (diagonal)
};

TEST(Coder, PyramidLayout)
{
    const Band cases[] = {{"horizontal 0", 0, 1}, {"vertical 0", 0, 2}, {"diagonal 0", 0, 3},
                          {"horizontal 1", 1, 1}, {"vertical 1", 1, 2}, {"diagonal 1", 1, 3},
                          {"horizontal 3", 3, 1}, {"vertical 3", 3, 2}};
    for (const Band& c : cases) {
        SCOPED_TRACE(c.name);
        Img x(PIT_COEFS);
        for (int i = 0; i < PIT_HEIGHT; ++i)
            for (int j = 0; j < PIT_WIDTH; ++j) {
                int h = (j >> c.k) & 1, v = (i >> c.k) & 1;
                int on = c.axis == 1 ? h : c.axis == 2 ? v : (h ^ v);
                x[static_cast<std::size_t>(i * PIT_WIDTH + j)] = on ? 64 : 0;
            }
        Img ref = x;
        htrans(x.data(), PIT_HEIGHT, PIT_WIDTH, 0);
        reference_haar(ref, PIT_HEIGHT, PIT_WIDTH);
        ASSERT_EQ(x, ref);
        // The band of level k: sub-image rk x ck, its halves hr, hc.
        int rk = PIT_HEIGHT, ck = PIT_WIDTH;
        for (int l = 0; l < c.k; ++l) {
            rk = (rk + 1) / 2;
            ck = (ck + 1) / 2;
        }
        const int hr = (rk + 1) / 2, hc = (ck + 1) / 2;
        const int r0 = c.axis == 1 ? 0 : hr, c0 = c.axis == 2 ? 0 : hc;
        const int r1 = c.axis == 1 ? hr : rk, c1 = c.axis == 2 ? hc : ck;
        // Whole pairs of pixels: the detail of a 0/64 pair is 64 shifted by k + 1 (k for
        // the diagonal, where e = -2 * 64 for a checker block).
        const std::int32_t want = c.axis == 3 ? -(128 << c.k) : 64 << (c.k + 1);
        long inside = 0;
        for (int i = 0; i < PIT_HEIGHT; ++i)
            for (int j = 0; j < PIT_WIDTH; ++j) {
                std::int32_t v = x[static_cast<std::size_t>(i * PIT_WIDTH + j)];
                if (i == 0 && j == 0)
                    continue;
                if (i >= r0 && i < r1 && j >= c0 && j < c1) {
                    inside += v == want;
                } else if (i < hr && j < hc) {
                    // coarser levels: their own content, checked against the reference
                } else if (i < rk && j < ck) {
                    // The other bands of level k: zero except the odd last row or column,
                    // which is only transformed one way.
                    if (!((rk & 1) && i == hr - 1) && !((ck & 1) && j == hc - 1)) {
                        ASSERT_EQ(v, 0) << "at " << i << "," << j;
                    }
                } else {
                    ASSERT_EQ(v, 0) << "finer level at " << i << "," << j;
                }
            }
        // Nearly the whole band carries the detail (the odd edges of levels past 2 differ).
        EXPECT_GE(inside, static_cast<long>(r1 - r0 - 1) * (c1 - c0 - 1));
    }
}

TEST(Coder, RandomImagesMatchTheReference)
{
    const int sizes[][2] = {{460, 740}, {1, 1}, {1, 2}, {2, 1}, {3, 3}, {5, 7}, {7, 5}, {17, 33}, {64, 64}, {115, 185}};
    unsigned seed = 1;
    for (auto& s : sizes) {
        SCOPED_TRACE(::testing::Message() << s[0] << " x " << s[1]);
        Img x = random_image(s[0], s[1], seed++);
        Img ref = x;
        htrans(x.data(), s[0], s[1], 0);
        reference_haar(ref, s[0], s[1]);
        EXPECT_EQ(x, ref);
    }
}

TEST(Coder, SignsAndMagnitudes)
{
    // 3 x 3: the quad plane is 2 x 2 blocks; the odd edge blocks keep their missing bits 0.
    std::int32_t x[9] = {-1, 2, -3, 4, -5, 6, 0, 8, -9};
    std::uint8_t sign[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(signs(sign, x, 3, 3), 4);
    const std::int32_t mag[9] = {1, 2, 3, 4, 5, 6, 0, 8, 9};
    EXPECT_EQ(0, std::memcmp(x, mag, sizeof x));
    // block (0,0): -1 top-left, -5 bottom-right; (0,1): -3 top-left; (1,1): -9 top-left.
    EXPECT_EQ(sign[0], 8 | 1);
    EXPECT_EQ(sign[1], 8);
    EXPECT_EQ(sign[2], 0);
    EXPECT_EQ(sign[3], 8);
}

TEST(Coder, BitplaneMarksBitsAndNewNegatives)
{
    // Magnitudes after signs; the sign plane says which were negative.
    std::int32_t x[4] = {5, -6, 4, -2};   // 2 x 2: one block
    std::uint8_t sign[1];
    signs(sign, x, 2, 2);
    std::uint8_t u[8], v[8];
    std::memset(u, 0xAA, sizeof u);
    std::memset(v, 0xAA, sizeof v);
    // bit 2: 5, 6, 4 have it; all three become significant there; 6 is negative.
    EXPECT_EQ(bitplane(u, v, sign, x, 2, 2, 2), 3);
    EXPECT_EQ(v[0], 8 | 4 | 2);
    EXPECT_EQ(u[0], 4);
    // bit 1: 6 and 2 have it; only 2 (negative) becomes significant here.
    EXPECT_EQ(bitplane(u, v, sign, x, 2, 2, 1), 2);
    EXPECT_EQ(v[0], 4 | 1);
    EXPECT_EQ(u[0], 1);
    // Bit 31 of a magnitude never set: an empty plane, and U/V cleared over the tree.
    EXPECT_EQ(bitplane(u, v, sign, x, 2, 2, 31), 0);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(u[0], 0);
}

TEST(Coder, AllZeroPlanePacksToTheRoot)
{
    static std::uint8_t tree[PIT_TREE];
    std::memset(tree, 0, sizeof tree);
    int len = pitQuad2xTree(tree, tree, PIT_WIDTH, PIT_HEIGHT);
    EXPECT_EQ(len, PIT_TREE);
    EXPECT_EQ(pitQuad2xPack(tree, tree, len), 1);
    EXPECT_EQ(tree[0], 0);
}

TEST(Coder, TreeOfOnePixel)
{
    // One set pixel at (row 5, column 9) of 740 x 460: one non-zero byte per level.
    static std::uint8_t tree[PIT_TREE];
    std::memset(tree, 0, sizeof tree);
    tree[(5 >> 1) * 370 + (9 >> 1)] = 8 >> 1 >> 2;   // odd row, odd column: bottom-right
    int len = pitQuad2xTree(tree, tree, PIT_WIDTH, PIT_HEIGHT);
    static std::uint8_t packed[PIT_TREE];
    int n = pitQuad2xPack(packed, tree, len);
    ASSERT_EQ(n, 10);
    // Level 0: odd row, odd column (bottom-right); level 1: grid (2, 4), top-left; level 2:
    // grid (1, 2), bottom-left; level 3: grid (0, 1), top-right; then top-left to the root.
    const std::uint8_t want[10] = {1, 8, 2, 4, 8, 8, 8, 8, 8, 8};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(packed[i], want[i]) << "level " << i;
    EXPECT_EQ(tree[85100 + 1 * 185 + 2], 8);
}

struct RunCase {
    const char* name;
    std::vector<std::uint8_t> symbols;
    std::vector<std::uint8_t> code;
};

std::vector<std::uint8_t> run(int v, int n)
{
    return std::vector<std::uint8_t>(static_cast<std::size_t>(n), static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Coder, RunForms)
{
    // The code starts with the sentinel (0 here: absent, or least frequent), then the runs.
    std::vector<std::uint8_t> every;   // each value 1..15 three times, 0 twice in a pair
    for (int r = 0; r < 3; ++r)
        for (int v = 1; v < 16; ++v)
            every.push_back(static_cast<std::uint8_t>(v));
    const RunCase cases[] = {
        {"3 3", {3, 3}, {0, 3, 3}},
        {"single", {7}, {0, 7}},
        {"three", run(5, 3), {0, 0, 3, 5}},
        {"fifteen", run(5, 15), {0, 0, 15, 5}},
        {"seventeen", run(5, 17), {0, 0, 0, 1, 1, 5}},
        {"255", run(9, 255), {0, 0, 0, 15, 15, 9}},
        {"256", run(9, 256), {0, 0, 0, 0, 1, 0, 0, 9}},
        {"4095", run(9, 4095), {0, 0, 0, 0, 15, 15, 15, 9}},
        {"4096", run(9, 4096), {0, 0, 0, 0, 0, 1, 0, 0, 0, 9}},
        {"65534", run(9, 65534), {0, 0, 0, 0, 0, 15, 15, 15, 14, 9}},
        {"65535 is cut", run(9, 65535), {0, 0, 0, 0, 0, 15, 15, 15, 14, 9, 9}},
        {"65537 is cut", run(9, 65537), {0, 0, 0, 0, 0, 15, 15, 15, 14, 9, 0, 3, 9}},
        {"sentinel pair", cat(run(0, 2), every), cat({0, 0, 2}, every)},
        {"single sentinel", cat(run(0, 1), cat(every, every)), cat({0, 0, 1}, cat(every, every))},
        {"mixed", {1, 1, 2, 2, 2, 3}, {0, 1, 1, 0, 3, 2, 3}},
        {"empty", {}, {0}},
    };
    std::vector<std::uint8_t> code(70000);
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        int n = pitQuadEncode(code.data(), c.symbols.data(), static_cast<int>(c.symbols.size()));
        EXPECT_EQ(std::vector<std::uint8_t>(code.begin(), code.begin() + n), c.code);
    }
}

TEST(Coder, Sentinel)
{
    const std::uint8_t a[] = {3, 3};
    EXPECT_EQ(pitQuadGetSentinel(a, 2), 0);
    const std::uint8_t b[] = {0, 1, 2, 0, 1, 2};
    EXPECT_EQ(pitQuadGetSentinel(b, 6), 3);
    std::vector<std::uint8_t> c;
    for (int v = 0; v < 16; ++v)
        for (int r = 0; r < (v == 11 ? 1 : 2); ++r)
            c.push_back(static_cast<std::uint8_t>(v));
    EXPECT_EQ(pitQuadGetSentinel(c.data(), static_cast<int>(c.size())), 11);
}

TEST(Coder, Squeeze)
{
    const std::uint8_t odd[] = {1, 2, 3};
    std::uint8_t out[8];
    ASSERT_EQ(pitQuadSqueeze(out, odd, 3), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0x12);
    EXPECT_EQ(out[2], 0x03);
    const std::uint8_t even[] = {15, 0, 10, 8};
    ASSERT_EQ(pitQuadSqueeze(out, even, 4), 3);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0xF0);
    EXPECT_EQ(out[2], 0xA8);
    EXPECT_EQ(pitQuadSqueeze(out, even, 0), 1);
    EXPECT_EQ(out[0], 0);
}

}  // namespace
