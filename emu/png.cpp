// A small PNG encoder on top of zlib: one IHDR, one IDAT, one IEND.
#include "emu/png.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <zlib.h>

namespace {

// Stores v as four bytes, most significant first, the byte order PNG uses for chunk lengths, image
// sizes and CRCs.
void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes one chunk as length, type, data, then a CRC. The CRC covers the type and data but not the
// length. Returns false if any write comes up short.
bool chunk(std::FILE* f, const char* type, const std::uint8_t* data, std::uint32_t n)
{
    std::uint8_t head[8];
    put32(head, n);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    // With n zero, as for IEND with a null pointer, the data is neither hashed nor written.
    if (n)
        crc = crc32(crc, data, n);
    std::uint8_t tail[4];
    put32(tail, static_cast<std::uint32_t>(crc));
    return std::fwrite(head, 1, 8, f) == 8 && (n == 0 || std::fwrite(data, 1, n, f) == n) &&
           std::fwrite(tail, 1, 4, f) == 4;
}

}  // namespace

int emu_png_write(const char* path, const std::uint8_t* rgb, int width, int height)
{
    // Each scanline is one filter byte plus three bytes per pixel; a width of 640 gives 1921 bytes
    // per row.
    std::size_t row = static_cast<std::size_t>(width) * 3 + 1;
    std::size_t raw_n = row * static_cast<std::size_t>(height);
    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[raw_n]);
    for (int y = 0; y < height; y++) {
        raw[row * y] = 0;  // filter: none
        std::memcpy(&raw[row * y + 1], rgb + static_cast<std::size_t>(y) * width * 3, row - 1);
    }
    // compressBound sizes the buffer for the worst case. compress2 then replaces zn with the real
    // compressed length, and IDAT uses that length.
    uLongf zn = compressBound(static_cast<uLong>(raw_n));
    std::unique_ptr<std::uint8_t[]> z(new std::uint8_t[zn]);
    if (compress2(z.get(), &zn, raw.get(), static_cast<uLong>(raw_n), 6) != Z_OK) {
        std::fprintf(stderr, "emu_png_write: %s: compression failed\n", path);
        return -1;
    }
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "emu_png_write: can't create %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t ihdr[13];
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr + 4, static_cast<std::uint32_t>(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // colour type: RGB
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // no interlace
    bool ok = std::fwrite(sig, 1, 8, f) == 8 && chunk(f, "IHDR", ihdr, 13) &&
              chunk(f, "IDAT", z.get(), static_cast<std::uint32_t>(zn)) && chunk(f, "IEND", nullptr, 0);
    // A failed close also counts as a write error, since buffered bytes may only fail when
    // flushed. On any failure a partial file may be left behind.
    if (std::fclose(f) != 0)
        ok = false;
    if (!ok) {
        std::fprintf(stderr, "emu_png_write: error writing %s\n", path);
        return -1;
    }
    return 0;
}

namespace {

void plot(std::uint8_t* rgb, int x, int y, const std::uint8_t* c)
{
    // Points outside the frame are dropped, so circles near an edge are clipped rather than
    // wrapped.
    if (x < 0 || x >= EMU_NX || y < 0 || y >= EMU_NY)
        return;
    std::memcpy(rgb + (static_cast<std::size_t>(y) * EMU_NX + x) * 3, c, 3);
}

void circle(std::uint8_t* rgb, double cx, double cy, double r, const std::uint8_t* c)
{
    // About two steps per pixel of circumference plus eight, so neighbouring points land about
    // half a pixel apart; r = 5 gives 62 + 8 = 70 steps.
    int steps = static_cast<int>(2 * 3.14159265358979 * r * 2) + 8;
    for (int i = 0; i < steps; i++) {
        double a = 2 * 3.14159265358979 * i / steps;
        plot(rgb, static_cast<int>(std::lround(cx + r * std::cos(a))),
             static_cast<int>(std::lround(cy + r * std::sin(a))), c);
    }
}

}  // namespace

int emu_png_frame(const char* path, const std::uint8_t* frame, const emu_truth* truth)
{
    // Stretch: the 2nd percentile is black, full scale white, a square-root curve between,
    // so the noise floor stays dark and faint stars show.
    long hist[256] = {};
    for (int y = 0; y < EMU_NY; y++) {
        const std::uint8_t* row = frame + emu_pixel_offset(0, y);
        for (int x = 0; x < EMU_NX; x++)
            hist[row[x]]++;
    }
    // want is 2% of the pixels. lo stops at the first value where the running count would reach
    // want. The 254 cap keeps 255 - lo from reaching zero.
    long want = static_cast<long>(EMU_NX) * EMU_NY / 50, acc = 0;
    int lo = 0;
    while (lo < 254 && acc + hist[lo] < want)
        acc += hist[lo++];
    std::uint8_t lut[256];
    for (int v = 0; v < 256; v++) {
        // Values at or below lo map to black and 255 to white. With lo = 20, v = 79 gives t ≈ 0.25
        // and an output near 128.
        double t = std::clamp((v - lo) / static_cast<double>(255 - lo), 0.0, 1.0);
        lut[v] = static_cast<std::uint8_t>(std::lround(255.0 * std::sqrt(t)));
    }
    std::unique_ptr<std::uint8_t[]> rgb(new std::uint8_t[static_cast<std::size_t>(EMU_NX) * EMU_NY * 3]);
    for (int y = 0; y < EMU_NY; y++) {
        const std::uint8_t* row = frame + emu_pixel_offset(0, y);
        for (int x = 0; x < EMU_NX; x++) {
            std::uint8_t g = lut[row[x]];
            std::uint8_t* o = &rgb[(static_cast<std::size_t>(y) * EMU_NX + x) * 3];
            o[0] = o[1] = o[2] = g;
        }
    }
    if (truth) {
        static const std::uint8_t green[3] = {40, 220, 60};
        static const std::uint8_t yellow[3] = {250, 220, 40};
        for (int i = 0; i < truth->n; i++) {
            const emu_truth_star& s = truth->star[i];
            // Radius is 9 minus half the magnitude, kept between 5 and 12. Magnitude 0 gives 9,
            // and magnitude 8 or fainter gives 5. Stars brighter than magnitude 5 are drawn in
            // yellow.
            double r = std::clamp(9.0 - 0.5 * s.mag, 5.0, 12.0);
            circle(rgb.get(), s.x, s.y, r, s.mag < 5.0f ? yellow : green);
        }
    }
    // The marked-up image is written at the frame's full EMU_NX by EMU_NY size. The return value
    // is emu_png_write's.
    return emu_png_write(path, rgb.get(), EMU_NX, EMU_NY);
}
