// The wavelet bit-plane coder: integer Haar transform, signs, bit planes as quadtrees, the
// sentinel run-length code and the squeeze.
#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "pit/pit.h"

namespace {

// Division truncated towards zero, as the transform's arithmetic wants it.
inline std::int32_t half(std::int32_t v)
{
    return v / 2;
}

// Division truncates towards zero here too, so quarter(-7) is -1, where an arithmetic shift would
// give -2.
inline std::int32_t quarter(std::int32_t v)
{
    return v / 4;
}

// Left shift of a possibly negative value, as two's complement.
inline std::int32_t shl(std::int32_t v, int s)
{
    // Going through uint32_t keeps the shift defined for negative v; shl(-3, 2) comes back as -12.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << s);
}

// Scratch for one row, shared by xshuffle and yshuffle; 744 is the widest row either accepts.
std::int32_t row_buf[744];
// Per-row flags for yshuffle's cycles, cleared for the first rows rows on each call.
unsigned char row_moved[480];

// Even positions of each of the first rows rows, in order, to the first ceil(cols / 2) places,
// odd positions after them.
void xshuffle(std::int32_t* x, int rows, int cols, int stride)
{
    if (cols <= 0 || cols > 744)
        return;
    // h = ceil(cols / 2); for cols 5 (h 3), places 0, 2, 4 go to 0, 1, 2 and places 1, 3 go to 3,
    // 4.
    const int h = (cols + 1) >> 1;
    for (int i = 0; i < rows; ++i) {
        std::int32_t* r = x + static_cast<long>(i) * stride;
        // The row is copied out first because the scatter below overwrites places not yet read.
        std::memcpy(row_buf, r, sizeof(std::int32_t) * static_cast<std::size_t>(cols));
        for (int j = 0; j < cols; ++j)
            r[(j & 1) ? h + (j >> 1) : (j >> 1)] = row_buf[j];
    }
}

// Row r goes to r / 2 when even, to ceil(rows / 2) + (r - 1) / 2 when odd; only the first
// cols elements of each row (the current sub-image) move. In place, cycle by cycle: each
// place is filled from the row that belongs there, the first row of a cycle saved.
void yshuffle(std::int32_t* x, int rows, int cols, int stride, int k)
{
    if (rows <= 0 || rows > 480)
        return;
    const int h = (rows + 1) >> 1;
    const std::size_t bytes = sizeof(std::int32_t) * static_cast<std::size_t>(cols);
    std::memset(row_moved, 0, static_cast<std::size_t>(rows));
    // A row already flagged was placed by an earlier cycle. For rows 5 (h 3), start 1 runs 1 from
    // 2, 2 from 4, 4 from 3, then 3 from the saved row 1.
    for (int start = 0; start < rows; ++start) {
        if (row_moved[start])
            continue;
        std::memcpy(row_buf, x + static_cast<long>(start) * stride, bytes);
        int at = start;
        for (;;) {
            row_moved[at] = 1;
            // The row that moves into place `at`.
            int from = at < h ? 2 * at : 2 * (at - h) + 1;
            if (from == start) {
                std::memcpy(x + static_cast<long>(at) * stride, row_buf, bytes);
                break;
            }
            // A source already moved would mean the index map is not a permutation; the cycle is
            // abandoned with a message on stderr.
            if (row_moved[from]) {
                std::fprintf(stderr, "error: bad yshuffle j=%d k=%d\n", start, at);
                break;
            }
            std::memcpy(x + static_cast<long>(at) * stride, x + static_cast<long>(from) * stride, bytes);
            at = from;
        }
    }
    (void)k;
}

}  // namespace

// Smallest n of at least 1 with 2^n >= m, so m 1 and 2 give 1, 740 gives 10 and 1025 gives 11.
int mylog(int m)
{
    int n = 1;
    while ((1L << n) < m)
        ++n;
    return n;
}

// Forward integer Haar transform, level by level on the top-left rk x ck sub-image, which halves
// (rounding up) each pass. compact 0 keeps the row stride at cols; non-zero uses ck, for a
// sub-image stored densely.
void htrans(std::int32_t* x, int rows, int cols, int compact)
{
    // The shuffles' static row buffer and flags hold a frame of up to 744 x 480.
    if (rows < 1 || cols < 1 || rows > 480 || cols > 744)
        return;
    // 740 x 460 takes 10 levels, after which rk and ck are both 1.
    const int levels = mylog(rows > cols ? rows : cols);
    int rk = rows, ck = cols;
    for (int k = 0; k < levels; ++k) {
        const long s = compact ? ck : cols;
        auto at = [&](int i, int j) -> std::int32_t& { return x[i * s + j]; };
        // For each whole 2 x 2 block: e is the diagonal detail, b1 and c1 the horizontal and
        // vertical details, a1 the low value. For a, b, c, d = 0, 64, 0, 64 at level 0: e 0, m 0,
        // b1 64, c1 0, a1 32, stored b1 << 1 = 128.
        for (int i = 0; i + 1 < rk; i += 2) {
            int j = 0;
            for (; j + 1 < ck; j += 2) {
                std::int32_t a = at(i, j), b = at(i, j + 1), c = at(i + 1, j), d = at(i + 1, j + 1);
                std::int32_t e = a - b - c + d;
                std::int32_t m = a - half(e);
                std::int32_t b1 = b - m;
                std::int32_t c1 = c - m;
                std::int32_t a1 = a + quarter(2 * (b1 + c1) - e);
                at(i, j) = a1;
                at(i, j + 1) = shl(b1, k + 1);
                at(i + 1, j) = shl(c1, k + 1);
                at(i + 1, j + 1) = shl(e, k);
            }
            // With an odd width the last column only pairs vertically: mean-like a + g / 2 on top,
            // difference g below.
            if (ck & 1) {
                std::int32_t a = at(i, ck - 1), c = at(i + 1, ck - 1);
                std::int32_t g = c - a;
                at(i, ck - 1) = a + half(g);
                at(i + 1, ck - 1) = shl(g, k + 1);
            }
        }
        // With an odd height the last row only pairs horizontally; when both sizes are odd the
        // corner element passes through unchanged.
        if (rk & 1) {
            const int i = rk - 1;
            for (int j = 0; j + 1 < ck; j += 2) {
                std::int32_t a = at(i, j), b = at(i, j + 1);
                std::int32_t g = b - a;
                at(i, j) = a + half(g);
                at(i, j + 1) = shl(g, k + 1);
            }
        }
        // The shuffles gather the low values into the top-left ceil(rk / 2) x ceil(ck / 2) block
        // that the next level works on.
        xshuffle(x, rk, ck, static_cast<int>(s));
        yshuffle(x, rk, ck, static_cast<int>(s), k);
        rk = (rk + 1) >> 1;
        ck = (ck + 1) >> 1;
    }
    // The final low value is scaled by levels + 1, so a constant image of p ends as p << 11 for
    // 740 x 460.
    x[0] = shl(x[0], levels + 1);
}

// One sign byte per 2 x 2 block, bit 8 top-left, 4 top-right, 2 bottom-left, 1 bottom-right.
// Negative coefficients are flagged, made positive in place and counted.
int signs(std::uint8_t* sign, std::int32_t* x, int width, int height)
{
    const int qw = (width + 1) >> 1;
    std::memset(sign, 0, static_cast<std::size_t>(pitQuad2xPlaneSize(width, height)));
    int negatives = 0;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            std::int32_t& v = x[static_cast<long>(i) * width + j];
            if (v < 0) {
                sign[(i >> 1) * qw + (j >> 1)] |= static_cast<std::uint8_t>(8 >> (j & 1) >> 2 * (i & 1));
                v = -v;
                ++negatives;
            }
        }
    }
    return negatives;
}

// v marks every coefficient that has this bit. u marks those whose highest set bit is this one and
// which are negative. Both are cleared over the whole tree size, so the levels above can be built
// in them afterwards.
int bitplane(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* sign, const std::int32_t* x, int width, int height,
             int bit)
{
    const std::uint32_t mask = 1u << bit;
    const int qw = (width + 1) >> 1;
    const int plane = pitQuad2xPlaneSize(width, height);
    const std::size_t tree = static_cast<std::size_t>(pitQuad2xTreeSize(width, height));
    std::memset(u, 0, tree);
    std::memset(v, 0, tree);
    int count = 0;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            const std::uint32_t c = static_cast<std::uint32_t>(x[static_cast<long>(i) * width + j]);
            if (!(c & mask))
                continue;
            const int byte = (i >> 1) * qw + (j >> 1);
            const std::uint8_t q = static_cast<std::uint8_t>(8 >> (j & 1) >> 2 * (i & 1));
            v[byte] |= q;
            ++count;
            // Example with mask 2: c 2 gives 0 <= 1, highest; c 6 gives 4 > 3, a higher bit is
            // set.
            if ((c & ~mask) <= (c >> 1))   // the highest set bit: significant from here on
                u[byte] |= q;
        }
    }
    // Only the plane bytes are masked; the tree part of u stays zero.
    for (int b = 0; b < plane; ++b)
        u[b] &= sign[b];
    return count;
}

// 740 x 460 gives 370 * 230 = 85100 bytes.
int pitQuad2xPlaneSize(int width, int height)
{
    return ((width + 1) >> 1) * ((height + 1) >> 1);
}

// Plane sizes summed while halving until a level has one byte: 740 x 460 totals 113621, and 2 x 2
// is a single byte.
int pitQuad2xTreeSize(int width, int height)
{
    int total = 0;
    for (;;) {
        const int p = pitQuad2xPlaneSize(width, height);
        total += p;
        if (p < 2)
            return total;
        width = (width + 1) >> 1;
        height = (height + 1) >> 1;
    }
}

// Each non-zero byte of a level sets its quadrant bit in the parent level, stored right after it.
// tree may be level0 itself. The return value equals pitQuad2xTreeSize.
int pitQuad2xTree(std::uint8_t* tree, const std::uint8_t* level0, int width, int height)
{
    int p = pitQuad2xPlaneSize(width, height);
    if (tree != level0)
        std::memmove(tree, level0, static_cast<std::size_t>(p));
    std::uint8_t* cur = tree;
    int total = p;
    while (p >= 2) {
        // The current level as a binary image of byte-grid size gw x gh.
        const int gw = (width + 1) >> 1, gh = (height + 1) >> 1;
        const int nw = (gw + 1) >> 1;
        std::uint8_t* next = cur + p;
        const int np = pitQuad2xPlaneSize(gw, gh);
        std::memset(next, 0, static_cast<std::size_t>(np));
        for (int r = 0; r < gh; ++r)
            for (int c = 0; c < gw; ++c)
                if (cur[r * gw + c])
                    next[(r >> 1) * nw + (c >> 1)] |= static_cast<std::uint8_t>(8 >> (c & 1) >> 2 * (r & 1));
        cur = next;
        p = np;
        total += p;
        width = gw;
        height = gh;
    }
    return total;
}

// Keeps the non-zero bytes and always the last one, the root, so an all-zero tree packs to one
// zero byte.
int pitQuad2xPack(std::uint8_t* packed, const std::uint8_t* tree, int length)
{
    if (length <= 0)
        return 0;
    int n = 0;
    for (int i = 0; i < length - 1; ++i)
        if (tree[i])
            packed[n++] = tree[i];
    packed[n++] = tree[length - 1];
    return n;
}

// Least frequent value of 0..15, the lowest on ties because of the strict comparison; larger
// symbols are counted but never chosen.
int pitQuadGetSentinel(const std::uint8_t* symbols, int count)
{
    int hist[256] = {};
    for (int i = 0; i < count; ++i)
        ++hist[symbols[i]];
    int best = 0;
    for (int v = 1; v < 16; ++v)
        if (hist[v] < hist[best])
            best = v;
    return best;
}

namespace {

// The run forms of three symbols or more.
int put_code(std::uint8_t* code, int pos, int s, int n, int v)
{
    // The count's nibble length is signalled by leading zero nibbles. For example, 17 is written
    // s, 0, 0x1, 0x1, v, and 256 is written s, 0, 0, 0x1, 0x0, 0x0, v.
    code[pos++] = static_cast<std::uint8_t>(s);
    if (n <= 15) {
        code[pos++] = static_cast<std::uint8_t>(n);
    } else if (n <= 255) {
        code[pos++] = 0;
        code[pos++] = static_cast<std::uint8_t>(n >> 4);
        code[pos++] = static_cast<std::uint8_t>(n & 15);
    } else if (n <= 4095) {
        code[pos++] = 0;
        code[pos++] = 0;
        code[pos++] = static_cast<std::uint8_t>((n >> 8) & 15);
        code[pos++] = static_cast<std::uint8_t>((n >> 4) & 15);
        code[pos++] = static_cast<std::uint8_t>(n & 15);
    } else {
        code[pos++] = 0;
        code[pos++] = 0;
        code[pos++] = 0;
        code[pos++] = static_cast<std::uint8_t>((n >> 12) & 15);
        code[pos++] = static_cast<std::uint8_t>((n >> 8) & 15);
        code[pos++] = static_cast<std::uint8_t>((n >> 4) & 15);
        code[pos++] = static_cast<std::uint8_t>(n & 15);
    }
    code[pos++] = static_cast<std::uint8_t>(v);
    return pos;
}

}  // namespace

// The code starts with the sentinel; runs are capped at 65534 symbols, so 65535 equal symbols end
// in one extra literal.
int pitQuadEncode(std::uint8_t* code, const std::uint8_t* symbols, int count)
{
    const int s = pitQuadGetSentinel(symbols, count);
    int pos = 0;
    code[pos++] = static_cast<std::uint8_t>(s);
    int i = 0;
    while (i < count) {
        const int v = symbols[i];
        int n = 1;
        while (i + n < count && symbols[i + n] == v && n < 65534)
            ++n;
        // Short runs of other values go out as literals; the sentinel itself is always escaped as
        // s followed by 1 or 2.
        if (n <= 2) {
            if (v != s) {
                for (int r = 0; r < n; ++r)
                    code[pos++] = static_cast<std::uint8_t>(v);
            } else {
                code[pos++] = static_cast<std::uint8_t>(s);
                code[pos++] = static_cast<std::uint8_t>(n);
            }
        } else {
            pos = put_code(code, pos, s, n, v);
        }
        i += n;
    }
    return pos;
}

// out[0] holds the parity of count, then symbols go two per byte, high nibble first. {1, 2, 3}
// gives 1, 0x12, 0x03.
int pitQuadSqueeze(std::uint8_t* out, const std::uint8_t* code, int count)
{
    out[0] = static_cast<std::uint8_t>(count & 1);
    int o = 1;
    int i = 0;
    for (; i + 1 < count; i += 2)
        out[o++] = static_cast<std::uint8_t>((code[i] << 4) | (code[i + 1] & 15));
    if (i < count)
        out[o++] = static_cast<std::uint8_t>(code[i] & 15);
    return o;
}

void do_haar(pit_state* s)
{
    htrans(s->coef, PIT_HEIGHT, PIT_WIDTH, 0);
}

int do_signs(pit_state* s)
{
    return signs(s->sign, s->coef, PIT_WIDTH, PIT_HEIGHT);
}

// Once do_signs has left magnitudes, the highest set bit of this OR is the highest non-empty bit
// plane.
std::uint32_t do_mask(const pit_state* s)
{
    std::uint32_t m = 0;
    for (int i = 0; i < PIT_COEFS; ++i)
        m |= static_cast<std::uint32_t>(s->coef[i]);
    return m;
}

// Copies the geometry's window, rows y0 onward and columns x0 onward, into coef with row stride
// g.width; each source line comes from zq4m_frame_line.
void pit_take_pixels(pit_state* s, const std::uint8_t* image)
{
    const zq4m_geometry g = ZQ4M_GEOMETRY;
    for (int r = g.y0; r < g.y0 + g.height; ++r) {
        const std::uint8_t* line = image + static_cast<long>(zq4m_frame_line(g, r)) * g.line_bytes;
        std::int32_t* dst = s->coef + static_cast<long>(r - g.y0) * g.width;
        for (int c = 0; c < g.width; ++c)
            dst[c] = line[g.x0 + c];
    }
}
