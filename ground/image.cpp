// Ground decoder of the compressed-image stream.
#include "ground/image.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

// ---- the codes ---------------------------------------------------------------------------------

int gpi_unsqueeze(const std::uint8_t* in, int n, std::uint8_t* sym, int cap, char* why)
{
    // The first byte is 1 when the symbol count is odd, else 0. Each further byte carries two
    // 4-bit symbols, high nibble first, and with an odd count the last byte carries one in its low
    // nibble. Example: n = 3 with in[0] = 1 gives count 2*2 - 1 = 3. With n = 1 the code is empty
    // when in[0] is 0, and rejected when it is 1.
    if (n < 1) {
        std::snprintf(why, 160, "empty code");
        return -1;
    }
    if (in[0] > 1) {
        std::snprintf(why, 160, "code starts with %d, not 0 or 1", in[0]);
        return -1;
    }
    const int count = 2 * (n - 1) - in[0];
    if (count < 0) {
        std::snprintf(why, 160, "odd code of no symbol");
        return -1;
    }
    if (count > cap) {
        std::snprintf(why, 160, "code of %d symbols is longer than any plane's", count);
        return -1;
    }
    int k = 0;
    for (int i = 1; i < n; ++i) {
        // The lone last symbol lives in the low nibble, so its high nibble must be zero.
        if (in[0] == 1 && i == n - 1) {   // an odd last symbol has a byte of its own
            if (in[i] >> 4) {
                std::snprintf(why, 160, "odd last code byte 0x%02x has a high symbol", in[i]);
                return -1;
            }
            sym[k++] = in[i] & 15;
        } else {
            sym[k++] = in[i] >> 4;
            sym[k++] = in[i] & 15;
        }
    }
    return count;
}

int gpi_unrun(const std::uint8_t* code, int n, std::uint8_t* out, int cap, char* why)
{
    // code[0] is the sentinel symbol; every other symbol is a literal byte. After a sentinel, zero
    // to three 0 symbols choose how many base-16 digits follow (1 to 4). Example with sentinel 15:
    // "15 2" is two 15s, "15 5 9" is five 9s, and "15 0 2 3 7" is 0x23 = 35 sevens.
    if (n < 1) {
        std::snprintf(why, 160, "run code without its sentinel");
        return -1;
    }
    const int s = code[0];
    int k = 0;
    int i = 1;
    auto emit = [&](int v, long count) -> bool {
        // Written as cap - k so that no sum can overflow. Since k never exceeds cap, out is never
        // written past cap.
        if (count > cap - k) {
            std::snprintf(why, 160, "runs give more bytes than the tree holds");
            return false;
        }
        std::memset(out + k, v, static_cast<std::size_t>(count));
        k += static_cast<int>(count);
        return true;
    };
    while (i < n) {
        const int c = code[i++];
        if (c != s) {
            if (!emit(c, 1))
                return -1;
            continue;
        }
        // The sentinel: a count follows in one of four forms, then the value.
        int digits[4];
        int nd = 0;
        int zeros = 0;
        // Stops at three zeros, so in the four-digit form the first digit may itself be 0. That
        // case is rejected below.
        while (i < n && code[i] == 0 && zeros < 3) {
            ++zeros;
            ++i;
        }
        const int want = zeros == 0 ? 1 : zeros == 1 ? 2 : zeros == 2 ? 3 : 4;
        for (; nd < want && i < n; ++nd)
            digits[nd] = code[i++];
        if (nd < want) {
            std::snprintf(why, 160, "code ends inside a run");
            return -1;
        }
        long count = 0;
        for (int d = 0; d < nd; ++d)
            count = count * 16 + digits[d];
        // One digit of 1 or 2 means that many sentinel values, with no value symbol after. Here
        // the digit cannot be 0, because a 0 would have been taken as a zero above.
        if (zeros == 0 && count <= 2) {   // one or two sentinel values
            if (!emit(s, count))
                return -1;
            continue;
        }
        const long least = zeros == 0 ? 3 : zeros == 1 ? 16 : zeros == 2 ? 256 : 4096;
        // Each form must be the shortest for its count. Form 0 takes 3 to 15, form 1 takes 16 and
        // up, and so on, and a leading 0 digit is refused.
        if (count < least || digits[0] == 0) {
            std::snprintf(why, 160, "run of %ld in a form for %ld or more", count, least);
            return -1;
        }
        if (i >= n) {
            std::snprintf(why, 160, "code ends before the value of a run");
            return -1;
        }
        if (!emit(code[i++], count))
            return -1;
    }
    return k;
}

namespace {

inline int bit_of(int r, int c)
{
    // The bit of pixel (r, c) inside its 2x2 quad: (0,0) is 8, (0,1) is 4, (1,0) is 2, (1,1) is 1.
    return 8 >> (c & 1) >> 2 * (r & 1);
}

// Grid sizes of the levels of a tree over a width x height image, level 0 first.
int tree_levels(int width, int height, int* gw, int* gh)
{
    // Halves each side, rounding up, until a grid has a single cell. Example 5x3: 3x2, then 2x1,
    // then 1x1, so 3 levels.
    int n = 0;
    for (;;) {
        gw[n] = (width + 1) / 2;
        gh[n] = (height + 1) / 2;
        ++n;
        if (gw[n - 1] * gh[n - 1] < 2)
            return n;
        width = gw[n - 1];
        height = gh[n - 1];
    }
}

}  // namespace

int gpi_untree(const std::uint8_t* packed, int n, int width, int height, std::uint8_t* plane, char* why)
{
    // The packed bytes store level 0 first and the root last. A cell has a byte (a nonzero quad)
    // only when its parent's bit for it is set, so reading goes backwards from the end. A zero
    // root means an empty plane of one byte.
    int gw[40], gh[40];
    const int levels = tree_levels(width, height, gw, gh);
    if (n < 1) {
        std::snprintf(why, 160, "tree without a root");
        return -1;
    }
    // Levels from the root down, each in a scratch buffer; the last one written is level 0.
    static thread_local std::vector<std::uint8_t> upper, lower;
    int end = n - 1;   // packed bytes before `end` belong to the levels below
    upper.assign(1, packed[n - 1]);
    if (packed[n - 1] > 15) {
        std::snprintf(why, 160, "root byte %d is not a quad", packed[n - 1]);
        return -1;
    }
    for (int l = levels - 2; l >= 0; --l) {
        // Level l + 1 (upper) has one bit for each byte of level l.
        const int w = gw[l], h = gh[l], uw = gw[l + 1];
        lower.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        // Counts the marked cells of level l, i.e. how many bytes it takes from just below end.
        int need = 0;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                need += (upper[static_cast<std::size_t>((r >> 1) * uw + (c >> 1))] & bit_of(r, c)) != 0;
        if (need > end) {
            std::snprintf(why, 160, "tree level %d needs %d bytes, %d left", l, need, end);
            return -1;
        }
        int at = end - need;
        end = at;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (upper[static_cast<std::size_t>((r >> 1) * uw + (c >> 1))] & bit_of(r, c)) {
                    const std::uint8_t b = packed[at++];
                    // A marked cell must have at least one child marked, hence 1 to 15.
                    if (b == 0 || b > 15) {
                        std::snprintf(why, 160, "tree level %d byte %d is %d where a quad of 1 to 15 belongs", l,
                                      r * w + c, b);
                        return -1;
                    }
                    lower[static_cast<std::size_t>(r * w + c)] = b;
                }
        // Bits of the upper level that point past the edge of this one.
        const int uh = gh[l + 1];
        // The upper grid rounds up, so its bits for rows or columns at or beyond h or w have
        // nothing to point at.
        for (int r = 0; r < uh; ++r)
            for (int c = 0; c < uw; ++c) {
                const int q = upper[static_cast<std::size_t>(r * uw + c)];
                for (int k = 0; k < 4; ++k) {
                    const int rr = 2 * r + (k >> 1), cc = 2 * c + (k & 1);
                    if ((q & bit_of(rr, cc)) && (rr >= h || cc >= w)) {
                        std::snprintf(why, 160, "tree level %d marks a block outside the image", l + 1);
                        return -1;
                    }
                }
            }
        upper.swap(lower);
    }
    // Every byte must belong to some level: with a single level, n must be exactly 1.
    if (end != 0) {
        std::snprintf(why, 160, "%d tree bytes left over", end);
        return -1;
    }
    // Bits of level 0 past the image's odd edge.
    const int w0 = gw[0], h0 = gh[0];
    for (int r = 0; r < h0; ++r)
        for (int c = 0; c < w0; ++c) {
            const int q = upper[static_cast<std::size_t>(r * w0 + c)];
            // With an odd width the last quad column has no right pixels (bits 4 and 1, mask 5).
            // With an odd height the last row has no lower pixels (bits 2 and 1, mask 3).
            if (((width & 1) && c == w0 - 1 && (q & 5)) || ((height & 1) && r == h0 - 1 && (q & 3))) {
                std::snprintf(why, 160, "plane marks a pixel outside the image");
                return -1;
            }
        }
    std::memcpy(plane, upper.data(), upper.size());
    return 0;
}

int gpi_plane(const std::uint8_t* code, int n, int width, int height, std::uint8_t* plane, char* why)
{
    // Scratch per thread, reused across calls. The decoded plane ends in the caller's buffer of
    // gw[0] * gh[0] quads.
    static thread_local std::vector<std::uint8_t> sym, packed;
    int gw[40], gh[40];
    const int levels = tree_levels(width, height, gw, gh);
    int tree = 0;
    // tree is the number of cells over all levels, the most bytes a packed tree can have.
    for (int l = 0; l < levels; ++l)
        tree += gw[l] * gh[l];
    // A run code is at most a symbol longer than the tree it codes, plus slack for the forms.
    sym.resize(static_cast<std::size_t>(2 * tree + 16));
    packed.resize(static_cast<std::size_t>(tree));
    // The three stages run in order: nibbles, then runs, then the tree. Any stage failing leaves
    // its reason in why.
    int ns = gpi_unsqueeze(code, n, sym.data(), static_cast<int>(sym.size()), why);
    if (ns < 0)
        return -1;
    int np = gpi_unrun(sym.data(), ns, packed.data(), tree, why);
    if (np < 0)
        return -1;
    return gpi_untree(packed.data(), np, width, height, plane, why);
}

// Undoes the transform in place on the top-left R x C region of each level, coarsest first.
// Example 5x3: levels = 3 (2^3 >= 5), with rows 5, 3, 2 and columns 3, 2, 1.
void gpi_inverse(std::int64_t* x, int rows, int cols)
{
    if (rows < 1 || cols < 1)
        return;
    int levels = 1;
    while ((1L << levels) < std::max(rows, cols))
        ++levels;
    int rk[40], ck[40];
    rk[0] = rows;
    ck[0] = cols;
    for (int k = 1; k < levels; ++k) {
        rk[k] = (rk[k - 1] + 1) / 2;
        ck[k] = (ck[k - 1] + 1) / 2;
    }
    // The overall value at x[0] is scaled by 2^(levels+1) and comes back here before the levels
    // are undone.
    x[0] /= std::int64_t{1} << (levels + 1);
    static thread_local std::vector<std::int64_t> t;
    t.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    for (int k = levels - 1; k >= 0; --k) {
        // hr and hc count the even indices. For R = 5, hr = 3: places 0, 1, 2 hold rows 0, 2, 4,
        // and places 3, 4 hold rows 1, 3.
        const int R = rk[k], C = ck[k], hr = (R + 1) / 2, hc = (C + 1) / 2;
        // Back from the pyramid order: place (p, q) holds pixel (orig(p), orig(q)).
        auto orig_r = [&](int p) { return p < hr ? 2 * p : 2 * (p - hr) + 1; };
        auto orig_c = [&](int q) { return q < hc ? 2 * q : 2 * (q - hc) + 1; };
        for (int p = 0; p < R; ++p)
            for (int q = 0; q < C; ++q)
                t[static_cast<std::size_t>(orig_r(p) * C + orig_c(q))] = x[static_cast<long>(p) * cols + q];
        auto at = [&](int i, int j) -> std::int64_t& { return t[static_cast<std::size_t>(i * C + j)]; };
        // The two details of a 2x2 block are scaled by 2^(k+1) and the diagonal one by 2^k.
        // Division truncates toward zero.
        const std::int64_t s1 = std::int64_t{1} << (k + 1), s0 = std::int64_t{1} << k;
        for (int i = 0; i + 1 < R; i += 2) {
            int j = 0;
            for (; j + 1 < C; j += 2) {
                const std::int64_t a1 = at(i, j), b1 = at(i, j + 1) / s1, c1 = at(i + 1, j) / s1,
                                   e = at(i + 1, j + 1) / s0;
                // Rebuilds the block's four values from its average and three differences. The
                // last value comes from e = a - b - c + d.
                const std::int64_t a = a1 - (2 * (b1 + c1) - e) / 4;
                const std::int64_t m = a - e / 2;
                const std::int64_t b = b1 + m, c = c1 + m;
                at(i, j) = a;
                at(i, j + 1) = b;
                at(i + 1, j) = c;
                at(i + 1, j + 1) = e - a + b + c;
            }
            if (j < C) {   // odd width: the last column, in pairs of rows
                const std::int64_t A = at(i, j), g = at(i + 1, j) / s1;
                const std::int64_t a = A - g / 2;
                at(i, j) = a;
                at(i + 1, j) = g + a;
            }
        }
        // When both sides are odd, the corner cell has no partner and keeps its value.
        if (R & 1) {   // odd height: the last row, in pairs of columns
            const int i = R - 1;
            for (int j = 0; j + 1 < C; j += 2) {
                const std::int64_t A = at(i, j), g = at(i, j + 1) / s1;
                const std::int64_t a = A - g / 2;
                at(i, j) = a;
                at(i, j + 1) = g + a;
            }
        }
        // Copies back in natural order, so the next finer level finds this region already undone.
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < C; ++j)
                x[static_cast<long>(i) * cols + j] = at(i, j);
    }
}

// ---- the picture -------------------------------------------------------------------------------

int gpi_png_write(const char* path, const std::uint8_t* grey, int width, int height)
{
    std::FILE* f = std::fopen(path, "wb");
    if (!f)
        return -1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng jumps back here on any later error. The structures are freed, the file is closed and
    // errno is set, but the partly written file is left in place.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        errno = EIO;
        return -1;
    }
    png_init_io(png, f);
    // 8-bit greyscale, rows written top to bottom from a buffer packed width bytes per row.
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int r = 0; r < height; ++r)
        png_write_row(png, grey + static_cast<long>(r) * width);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0 ? 0 : -1;
}

int gpi_png_read(const char* path, std::vector<std::uint8_t>* grey, int* width, int* height)
{
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path))
        return -1;
    // Asking for PNG_FORMAT_GRAY makes libpng convert any input to 8-bit grey, sized by
    // PNG_IMAGE_SIZE. A stride of 0 means packed rows.
    img.format = PNG_FORMAT_GRAY;
    grey->resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, grey->data(), 0, nullptr)) {
        png_image_free(&img);
        return -1;
    }
    *width = static_cast<int>(img.width);
    *height = static_cast<int>(img.height);
    return 0;
}

// ---- the stream --------------------------------------------------------------------------------

namespace {

void say(gpi_stream* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(gpi_stream* s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Truncated to the buffer. new_message tells the reader that message changed.
    std::vsnprintf(s->message, sizeof s->message, fmt, ap);
    va_end(ap);
    s->new_message = 1;
}

// The picture of the planes applied so far, into pixels, and its PNG (written beside and
// renamed, so a viewer never sees half a file).
void picture(gpi_stream* s)
{
    const std::size_t n = static_cast<std::size_t>(s->width) * static_cast<std::size_t>(s->height);
    s->work.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        s->work[i] = s->neg[i] ? -static_cast<std::int64_t>(s->mag[i]) : static_cast<std::int64_t>(s->mag[i]);
    gpi_inverse(s->work.data(), s->height, s->width);
    s->pixels.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        s->pixels[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(s->work[i], 0, 255));
    if (!s->dir[0])
        return;
    // The name is fixed once per image from its start time. Later planes overwrite the same file,
    // with .2 to .99 tried on a clash. Past .99 the last name is kept, and rename replaces
    // whatever is there.
    if (!s->png[0]) {
        std::time_t t = static_cast<std::time_t>(s->started);
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d.%H%M%S", &tm);
        std::snprintf(s->png, sizeof s->png, "%s/pit.%s.png", s->dir, stamp);
        struct stat sb;
        for (int k = 2; stat(s->png, &sb) == 0 && k < 100; ++k)
            std::snprintf(s->png, sizeof s->png, "%s/pit.%s.%d.png", s->dir, stamp, k);
    }
    char tmp[700];
    std::snprintf(tmp, sizeof tmp, "%s.part", s->png);
    if (gpi_png_write(tmp, s->pixels.data(), s->width, s->height) != 0 || std::rename(tmp, s->png) != 0) {
        say(s, "can't write %s: %s", s->png, std::strerror(errno));
        std::remove(tmp);
        return;
    }
    ++s->pngs_written;
}

void reset_image(gpi_stream* s)
{
    s->active = 0;
    s->open = 0;
    s->planes = 0;
    // 32 is above every bit 0 to 31, so the first plane always counts as lower.
    s->lowest_bit = 32;
    s->code_bytes = 0;
    s->bytes = 0;
    s->packets = 0;
    s->broken = 0;
    s->png[0] = 0;
}

// The image in progress ends without its image end.
void cut(gpi_stream* s, const char* why)
{
    // Only an image in progress is counted as cut.
    if (!s->active)
        return;
    ++s->images_cut;
    if (s->planes)
        say(s, "image cut (%s) after %d planes down to bit %d; best so far: %s", why, s->planes, s->lowest_bit,
            s->png[0] ? s->png : "(not written)");
    else
        say(s, "image cut (%s) before its first plane", why);
    if (s->png[0])
        std::snprintf(s->last_png, sizeof s->last_png, "%s", s->png);
    reset_image(s);
}

// A plane that can't be used: the signs of the coefficients it makes significant are lost
// with it, so the planes after it can't be placed either and the image stays as it is.
void drop_object(gpi_stream* s, const char* why)
{
    ++s->planes_dropped;
    say(s, "plane of bit %d (object %d) dropped: %s; the image keeps %d planes", s->bit, s->obj_id, why, s->planes);
    s->open = 0;
    // broken makes every later object of this image count as dropped without decoding, because
    // their signs would be placed wrongly.
    s->broken = 1;
}

// Both codes of the object are in: decode the planes and add them to the coefficients.
void apply_object(gpi_stream* s)
{
    char why[160];
    if (s->broken) {
        ++s->planes_dropped;
        s->open = 0;
        return;
    }
    if (s->damaged) {
        drop_object(s, "a packet of it was lost or damaged");
        return;
    }
    if (s->ucode.empty() || s->vcode.empty()) {
        drop_object(s, s->ucode.empty() ? "no sign data" : "no plane data");
        return;
    }
    // Planes must arrive from the top bit down, each strictly lower than the last applied.
    if (s->bit >= s->lowest_bit) {
        drop_object(s, "bit planes out of order");
        return;
    }
    const int w = s->width, h = s->height, qw = (w + 1) / 2;
    const std::size_t plane = static_cast<std::size_t>(qw) * static_cast<std::size_t>((h + 1) / 2);
    s->uplane.resize(plane);
    s->vplane.resize(plane);
    if (gpi_plane(s->ucode.data(), static_cast<int>(s->ucode.size()), w, h, s->uplane.data(), why) != 0) {
        char m[200];
        std::snprintf(m, sizeof m, "sign code: %s", why);
        drop_object(s, m);
        return;
    }
    if (gpi_plane(s->vcode.data(), static_cast<int>(s->vcode.size()), w, h, s->vplane.data(), why) != 0) {
        char m[200];
        std::snprintf(m, sizeof m, "plane code: %s", why);
        drop_object(s, m);
        return;
    }
    // A sign belongs to a coefficient that becomes significant in this very plane.
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const std::size_t q = static_cast<std::size_t>((i >> 1) * qw + (j >> 1));
            const int b = bit_of(i, j);
            // A sign bit is allowed only where this plane sets the value bit and the magnitude was
            // still zero. Both checks run before anything changes, so a refused plane leaves the
            // coefficients untouched.
            if ((s->uplane[q] & b) &&
                (!(s->vplane[q] & b) || s->mag[static_cast<std::size_t>(i) * static_cast<std::size_t>(w) + j])) {
                drop_object(s, "a sign for a coefficient that is not new in this plane");
                return;
            }
        }
    // Example: bit 5 adds 32 to each marked magnitude.
    const std::uint64_t one = std::uint64_t{1} << s->bit;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const std::size_t q = static_cast<std::size_t>((i >> 1) * qw + (j >> 1));
            const std::size_t k = static_cast<std::size_t>(i) * static_cast<std::size_t>(w) + j;
            const int b = bit_of(i, j);
            if (s->vplane[q] & b)
                s->mag[k] |= one;
            if (s->uplane[q] & b)
                s->neg[k] = 1;
        }
    ++s->planes;
    s->lowest_bit = s->bit;
    s->code_bytes += static_cast<long long>(s->ucode.size() + s->vcode.size());
    s->open = 0;
    picture(s);
}

}  // namespace

void gpi_init(gpi_stream* s, const char* dir)
{
    std::snprintf(s->dir, sizeof s->dir, "%s", dir ? dir : "");
    // A failing mkdir (for example, the directory exists) is ignored; write errors surface later
    // through say.
    if (s->dir[0])
        mkdir(s->dir, 0755);
    s->last_png[0] = 0;
    s->message[0] = 0;
    s->new_message = 0;
    s->images_done = s->images_cut = s->planes_dropped = s->pngs_written = 0;
    reset_image(s);
}

void gpi_packet(gpi_stream* s, const gnd_packet* p, double t)
{
    const gnd_pit& k = p->pit;
    // A packet with an error or not decoded only spoils the open object. Its own type is not
    // looked at.
    if (p->error[0] || !p->decoded) {
        // Which packet it was can't be trusted; the object it belonged to can't be complete.
        if (s->open)
            s->damaged = 1;
        say(s, "damaged packet: %s", p->error[0] ? p->error : "not decoded");
        return;
    }
    // Counted before the switch, so an image start resets the count to 1.
    if (s->active)
        ++s->packets;
    switch (k.type) {
    case 103: {   // image start 1
        // The previous image ends even when the new one's size is refused. In that case no image
        // is active afterwards.
        cut(s, "a new image started");
        const int cols = static_cast<int>(k.val[5]), rows = static_cast<int>(k.val[6]);
        if (cols < 1 || rows < 1 || cols > GPI_MAX_SIDE || rows > GPI_MAX_SIDE) {
            say(s, "image of %d x %d pixels is not one this decoder takes", cols, rows);
            return;
        }
        reset_image(s);
        s->active = 1;
        s->width = cols;
        s->height = rows;
        s->started = t;
        s->packets = 1;
        const std::size_t n = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
        s->mag.assign(n, 0);
        s->neg.assign(n, 0);
        return;
    }
    case 97:
    case 121:
    case 120:
    case 96:
        if (!s->active)
            say(s, "%s outside an image", k.name);
        return;
    case 113:   // object start
        if (!s->active) {
            say(s, "object %d outside an image", k.obj_id);
            return;
        }
        if (s->open)
            drop_object(s, "its object end was lost");
        s->open = 1;
        s->damaged = 0;
        s->obj_id = k.obj_id;
        // val[7] must be 8*bit + 1, and the bit must be 31 - obj_id. Example: val[7] = 241 gives
        // bit 30, which needs obj_id 1 and val[14] = 340400. Any mismatch marks the object
        // damaged, and apply_object drops it.
        s->bit = static_cast<int>((k.val[7] - 1) / 8);
        s->ucode.clear();
        s->vcode.clear();
        if (k.val[7] % 8 != 1 || s->bit != 31 - s->obj_id || k.val[14] != static_cast<std::int64_t>(s->obj_id) * 340400 ||
            k.val[4] != s->width || k.val[5] != s->height)
            s->damaged = 1;
        return;
    case 117:   // sign data
    case 118:   // plane data
        if (!s->active)
            return;
        // Counted even when the data is refused below.
        s->bytes += k.ndata;
        if (!s->open || k.obj_id != s->obj_id) {
            if (s->open)
                s->damaged = 1;
            say(s, "%s of object %d outside its object", k.name, k.obj_id);
            return;
        }
        // Data is still stored, but the object is marked damaged so it is dropped at its end.
        if (k.type == 117 && !s->vcode.empty())
            s->damaged = 1;   // sign data after plane data: out of order
        (k.type == 117 ? s->ucode : s->vcode).insert((k.type == 117 ? s->ucode : s->vcode).end(), k.data,
                                                     k.data + k.ndata);
        return;
    case 112:   // object end
        if (!s->active)
            return;
        if (!s->open || k.obj_id != s->obj_id) {
            say(s, "end of object %d that did not start", k.obj_id);
            if (s->open)
                drop_object(s, "its object end was lost");
            return;
        }
        apply_object(s);
        return;
    case 102:   // image end 3
        if (!s->active) {
            say(s, "image end outside an image");
            return;
        }
        if (s->open)
            drop_object(s, "its object end was lost");
        // With no plane applied, no picture exists yet, so one is made from all-zero coefficients
        // (black).
        if (!s->planes)
            picture(s);   // a frame with no set coefficient: the black picture
        ++s->images_done;
        if (s->png[0])
            std::snprintf(s->last_png, sizeof s->last_png, "%s", s->png);
        say(s, "image done: %d planes down to bit %d, %lld code bytes: %s", s->planes, s->lowest_bit, s->code_bytes,
            s->png[0] ? s->png : "(not written)");
        reset_image(s);
        return;
    default:
        return;
    }
}

void gpi_finish(gpi_stream* s)
{
    // Reports and counts an image left without its end; nothing happens when none is active.
    cut(s, "the stream ended");
}

int gpi_status(const gpi_stream* s, char* out, int cap)
{
    int n;
    if (s->active)
        n = std::snprintf(out, static_cast<std::size_t>(cap),
                          "image: receiving %dx%d, %d planes (down to bit %d), %lld code bytes, %d packets", s->width,
                          s->height, s->planes, s->planes ? s->lowest_bit : -1, s->bytes, s->packets);
    else
        n = std::snprintf(out, static_cast<std::size_t>(cap), "image: none in progress");
    // snprintf returns the length it wanted. When the first part was truncated, the second is
    // skipped, and the result is clamped to the characters actually stored.
    if (n < cap)
        n += std::snprintf(out + n, static_cast<std::size_t>(cap - n), "; %lld done, %lld cut; last: %s",
                           s->images_done, s->images_cut, s->last_png[0] ? s->last_png : "none");
    return std::min(n, cap - 1);
}
