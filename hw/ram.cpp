// The image memory banks: windows, whole-bank and box copies, the image tag, grab files,
// image line packets, fill and pattern tests, and the diagnostic views.
//
// The processor sees a bank only through its window and page-select port: bank offset a is
// byte a mod window of the window after page a / window has been selected. Every operation
// selects the page it needs right before each access run; the page registers are shared by
// all processes and nothing here assumes a page left by an earlier call.
#include "hw/hw.h"

#include "lib/codec.h"
#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "plat/neutrino.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int BANK = ZQ4M_BANK_SIZE;
// 919 = 5 head bytes + type + sub-type + 2 line bytes + 910 line bytes.
constexpr int LINE_PACKET = 919;  // "QXV", 0x92 0x07, type, sub-type, line, 910 bytes

// zq4m_port_set writes only the low byte, so a page number above 255 wraps.
void select_page(int port, int page) { zq4m_port_set(port, page); }

// After writing a bank through its window: select page 0 again, which also hands the last
// page written to the memory behind the window at once.
void settle(int port) { select_page(port, 0); }

// For example, 524288 / 32768 = 16 pages and 524288 / 16384 = 32. A non-positive size gives 0, so
// the page loops do nothing.
int pages_of(int page_size) { return page_size > 0 ? BANK / page_size : 0; }

// Copies n bytes from bank offset a into dst, page by page.
void bank_read(std::uint8_t* dst, int port, const std::uint8_t* window, int page_size, long a, long n)
{
    // Splits the run at page borders. With a = 32760, n = 20 and page_size 32768, it copies 8
    // bytes from page 0 at offset 32760, then 12 bytes from page 1 at offset 0.
    while (n > 0) {
        long off = a % page_size;
        long k = std::min<long>(n, page_size - off);
        select_page(port, static_cast<int>(a / page_size));
        std::memcpy(dst, window + off, static_cast<std::size_t>(k));
        dst += k;
        a += k;
        n -= k;
    }
}

}  // namespace

// ---- geometry -------------------------------------------------------------------------------------

int zq4m_frame_line(const zq4m_geometry& g, int r) { return (r & 1) * g.field_lines + (r >> 1); }

long zq4m_row_offset(const zq4m_geometry& g, int r) { return static_cast<long>(zq4m_frame_line(g, r)) * g.line_bytes; }

// ---- windows --------------------------------------------------------------------------------------

std::uint8_t* zq4m_ram_attach(std::uint64_t phys, int size)
{
    // PROT_NOCACHE keeps each read and write going to the board rather than to a cached copy,
    // which the page switching relies on.
    void* p = mmap_device_memory(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE | PROT_NOCACHE, 0,
                                 phys);
    if (p == MAP_FAILED) {
        zq4m::fprintf(stderr, "zq4m_ram_attach: can't attach memory\n");
        zq4m::perror("zq4m_ram_attach");
        return nullptr;
    }
    return static_cast<std::uint8_t*>(p);
}

void zq4m_ram_attach_banks(const char* name, std::uint8_t** rama, std::uint8_t** ramb)
{
    *rama = zq4m_ram_attach(ZQ4M_RAMA_PHYS, ZQ4M_RAM_WINDOW);
    // The banks are attached independently, so a failure on one still leaves the other usable.
    if (!*rama)
        zq4m::fprintf(stderr, "%s: can't attach RAMA\n", name);
    *ramb = zq4m_ram_attach(ZQ4M_RAMB_PHYS, ZQ4M_RAM_WINDOW);
    if (!*ramb)
        zq4m::fprintf(stderr, "%s: can't attach RAMB\n", name);
}

// ---- copies ---------------------------------------------------------------------------------------

int zq4m_ram_copy(const char*, std::uint8_t* dst, int port, std::uint8_t* window, int page_size)
{
    // The rejected cases return before any page is selected or any byte is written.
    if (!dst || !window || page_size <= 0)
        return -1;
    // Page p lands at dst + p * page_size, so dst receives the bank in bank order and must hold
    // 524288 bytes. The last page stays selected because this function only reads.
    for (int page = 0; page < pages_of(page_size); ++page) {
        select_page(port, page);
        std::memcpy(dst + static_cast<long>(page) * page_size, window, static_cast<std::size_t>(page_size));
    }
    return 0;
}

int zq4m_ram_tag(std::uint8_t* image, const zq4813_rec* rec)
{
    // Big-endian fields over the start of stored line 0, outside the active area.
    int p = 0;
    // Each encoder writes at p with 24 as the limit and returns the next offset. The widths are
    // 2+4+1+1+1+1+4+2+2+1+1+1+1+1+1, which add up to 24.
    p = encodeU2(image, p, 24, rec->tlm_count & 0xFFFF);
    p = encodeU4(image, p, 24, rec->tlm_time_s);
    p = encodeU1(image, p, 24, rec->csr1 & 0xFF);
    p = encodeU1(image, p, 24, rec->csr2 & 0xFF);
    p = encodeU1(image, p, 24, rec->dibs & 0xFF);
    p = encodeU1(image, p, 24, rec->dobs & 0xFF);
    // The status word is stored whole, in 4 bytes, with no masking.
    p = encodeU4(image, p, 24, zq4m_status_get(rec));
    p = encodeU2(image, p, 24, rec->rama_status & 0xFFFF);
    p = encodeU2(image, p, 24, rec->ramb_status & 0xFFFF);
    p = encodeU1(image, p, 24, rec->nframes & 0xFF);
    p = encodeU1(image, p, 24, rec->shutter & 0xFF);
    p = encodeU1(image, p, 24, rec->gain & 0xFF);
    p = encodeU1(image, p, 24, rec->head_id & 0xFF);
    p = encodeU1(image, p, 24, rec->base_id & 0xFF);
    p = encodeU1(image, p, 24, rec->reserved136 & 0xFF);
    return p;
}

int zq4m_box_copy(std::uint8_t* dst, int port, std::uint8_t* window, int page_size, zq4m_geometry g, int x, int y,
                  int w, int h)
{
    if (!dst || !window || page_size <= 0 || w <= 0 || h <= 0)
        return -1;
    // Tracks whether any row contributed a byte; this decides the return value.
    bool copied = false;
    for (int i = y; i < y + h; ++i) {
        // y, like x, is relative to the active area, so row 0 of the box is frame row 40.
        int r = g.y0 + i;
        if (r < 0 || r >= g.frame_lines)
            continue;  // no such frame row
        // a addresses the bank in stored-line (interlaced) order, while d places the same pixels
        // in dst in frame-row order at r * 910. This is the layout that zq4m_box_show reads.
        long a = zq4m_row_offset(g, r) + g.x0 + x;
        long d = static_cast<long>(r) * g.line_bytes + g.x0 + x;
        // Keep both ends inside the bank and inside the 524288-byte destination.
        long lo = std::max({0L, -a, -d});
        // hi drops the trailing columns that would run past 524288 in either the bank or dst.
        long hi = std::max({0L, a + w - BANK, d + w - BANK});
        long n = w - lo - hi;
        // The row lies wholly outside the bank, so nothing is copied for it.
        if (n <= 0)
            continue;
        bank_read(dst + d + lo, port, window, page_size, a + lo, n);
        copied = true;
    }
    return copied ? 0 : -1;
}

int zq4m_box_show(std::FILE* file, const std::uint8_t* data, zq4m_geometry g, int x, int y, int w, int h)
{
    zq4m::fprintf(stdout, "dump: %dx%d+%d+%d\n", w, h, x, y);
    char text[1024];
    for (int i = y; i < y + h; ++i) {
        int len = 0;
        for (int k = x; k < x + w; ++k) {
            long at = static_cast<long>(i + g.y0) * g.line_bytes + g.x0 + k;
            // Positions outside the bank print as 0.
            int v = (at >= 0 && at < BANK) ? data[at] : 0;
            len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), " %3d", v);
            // Each entry is always 4 characters (" %3d" of 0..255). Flushing once fewer than 8
            // bytes remain keeps snprintf inside text and lets the buffer be reused.
            if (len > static_cast<int>(sizeof text) - 8) {
                zq4m::fprintf(file, "%s", text);
                len = 0;
            }
        }
        if (len > 0)
            zq4m::fprintf(file, "%s", text);
        zq4m::fprintf(stdout, "\n");
    }
    return 0;
}

// ---- files ----------------------------------------------------------------------------------------

int zq4m_ram_load(const char* name, int port, std::uint8_t* window, int page_size, const char* path)
{
    zq4m::fprintf(stdout, "load %s\n", path);
    int fd = plat::open(path, O_RDONLY);
    if (fd < 0) {
        zq4m::fprintf(stderr, "%s: can't open file %s\n", name, path);
        zq4m::perror(path);
        return -1;
    }
    // Each page is filled straight into the window after its page is selected. A short file leaves
    // the rest of that page, and every later page, as they were; later pages report n_got 0.
    for (int page = 0; page < pages_of(page_size); ++page) {
        select_page(port, page);
        int got = 0;
        while (got < page_size) {
            ssize_t k = read(fd, window + got, static_cast<std::size_t>(page_size - got));
            // A read interrupted by a signal is retried. End of file and errors both end this
            // page.
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                break;
            got += static_cast<int>(k);
        }
        zq4m::fprintf(stdout, "page %d n_ask %d n_got %d\n", page, page_size, got);
    }
    close(fd);
    // Re-selecting page 0 hands the last page loaded to the memory. The result is 0 even when the
    // file was short.
    settle(port);
    return 0;
}

int zq4m_grab_write(const char* sysname, const std::uint8_t* image)
{
    // The whole 478800-byte record buffer is built before the file is opened. Every call shares
    // this one static buffer.
    static std::uint8_t grab[ZQ4M_GRAB_SIZE];
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    std::uint8_t* p = grab;
    for (int line = 0; line < g.frame_lines; ++line) {
        *p++ = static_cast<std::uint8_t>(line >> 8);
        *p++ = static_cast<std::uint8_t>(line);
        std::memcpy(p, image + static_cast<long>(line) * g.line_bytes, static_cast<std::size_t>(g.line_bytes));
        p += g.line_bytes;
    }
    // A name that cannot be placed under the run root is not written anywhere else.
    int fd = plat::open(sysname, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return -1;
    long done = 0;
    while (done < ZQ4M_GRAB_SIZE) {
        ssize_t k = write(fd, grab + done, static_cast<std::size_t>(ZQ4M_GRAB_SIZE - done));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            // A zero-byte write is reported as EIO, so errno always holds a cause when -2 is
            // returned.
            int e = k < 0 ? errno : EIO;
            close(fd);
            errno = e;
            return -2;
        }
        done += k;
    }
    close(fd);
    return 0;
}

int zq4m_ram_save(const char* name, const std::uint8_t* image)
{
    // The system's name of the file goes in the message; the file lives under the run root.
    char sysname[1024];
    // The file name is built from name and the current zq4m_time().
    zq4m_fname_raw(sysname, sizeof sysname, name, zq4m_time());
    zq4m::fprintf(stdout, "save to file %s\n", sysname);
    int r = zq4m_grab_write(sysname, image);
    // Only an open failure gets the "can't open" line. Both failure kinds are passed to perror
    // with the errno left by open or write.
    if (r == -1)
        zq4m::fprintf(stderr, "%s: can't open file %s\n", name, sysname);
    if (r < 0) {
        zq4m::perror(name);
        return -1;
    }
    return 0;
}

// ---- image line packets -------------------------------------------------------------------------------

int zq4m_ram_line_packet(std::uint8_t* buf, const std::uint8_t* image, int line)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    // The payload length is 3 + 910 = 913 (type, 2-byte line number, line bytes), with 919 as the
    // buffer limit; p is the offset after the head.
    int p = zq4m_frame_head(buf, LINE_PACKET, 3 + g.line_bytes, ZQ4M_ADDR_GSE);
    // Type 10 marks the first line and 11 marks every other line. The closing packet from
    // zq4m_ram_send carries 12.
    p = encodeU1(buf, p, LINE_PACKET, line == 0 ? 10 : 11);
    p = encodeU2(buf, p, LINE_PACKET, line);
    std::memcpy(buf + p, image + static_cast<long>(line) * g.line_bytes, static_cast<std::size_t>(g.line_bytes));
    return p + g.line_bytes;
}

int zq4m_ram_send(const char*, const std::uint8_t* image)
{
    std::uint8_t packet[LINE_PACKET];
    // Queues 525 packets at priority 41. A packet that can't be queued is reported and skipped, so
    // the receiver may see gaps. The function returns 0 in every case.
    for (int line = 0; line < ZQ4M_GEOMETRY.frame_lines; ++line) {
        int n = zq4m_ram_line_packet(packet, image, line);
        if (zq4m_mqueue(packet, n, ZQ4M_IMAGE_PRIORITY) < 0)
            zq4m::fprintf(stderr, "zq4m_ram_send: can't queue msg\n");
    }
    // The closing packet has a one-byte payload, the type 12.
    int n = zq4m_frame_head(packet, LINE_PACKET, 1, ZQ4M_ADDR_GSE);
    packet[n++] = 12;
    if (zq4m_mqueue(packet, n, ZQ4M_IMAGE_PRIORITY) < 0)
        zq4m::fprintf(stderr, "zq4m_ram_send: can't queue msg\n");
    return 0;
}

// ---- fill and pattern tests ---------------------------------------------------------------------------

int zq4m_ram_set(const char* name, int port, std::uint8_t* window, int page_size, int value)
{
    // The volatile pointer makes every store and read-back reach the window instead of being
    // folded away.
    volatile std::uint8_t* win = window;
    auto v = static_cast<std::uint8_t>(value);
    int failures = 0;
    for (int page = 0; page < pages_of(page_size); ++page) {
        select_page(port, page);
        for (int i = 0; i < page_size; ++i) {
            win[i] = v;
            std::uint8_t got = win[i];
            if (got != v) {
                ++failures;
                // Only the first 15 failures are printed, though all of them are counted. The
                // third read, again, shows whether the wrong value persists.
                if (failures <= 15) {
                    std::uint8_t again = win[i];
                    zq4m::fprintf(stderr, "%s page %d byte %d ask 0x%02x got 0x%02x addr 0x%02x\n", name, page, i, v,
                                  got, again);
                }
            }
        }
    }
    // Returns 0 whatever the failure count; the count is only printed.
    settle(port);
    zq4m::fprintf(stderr, "%s set had %d failures\n", name, failures);
    return 0;
}

int zq4m_ram_test(const char* name, int port, std::uint8_t* window, int page_size)
{
    volatile std::uint8_t* win = window;
    // counter is a byte that keeps running across pages. The value written at bank offset a is a
    // mod 256, so bytes that alias another address show up as differences.
    std::uint8_t counter = 0;
    int differences = 0;
    for (int page = 0; page < pages_of(page_size); ++page) {
        zq4m::fprintf(stdout, "%s page %d...\n", name, page);
        select_page(port, page);
        for (int i = 0; i < page_size; ++i, ++counter) {
            win[i] = counter;
            std::uint8_t got = win[i];
            if (got != counter) {
                zq4m::fprintf(stdout, "page %d byte %d ask %d got %d\n", page, i, counter, got);
                // Stops at the 18th difference, settling page 0 first, and returns 0 either way.
                if (++differences >= 18) {
                    settle(port);
                    return 0;
                }
            }
        }
    }
    settle(port);
    return 0;
}

// ---- views --------------------------------------------------------------------------------------------
namespace {

// What the last hex view showed, for show_continue.
struct show_state {
    char name[16];
    int port;
    std::uint8_t* window;
    int page_size;
    int offset;
};
// One state per process, zero-initialised, so the first view starts at offset 0.
show_state g_show;

}  // namespace

int zq4m_ram_show(const char* name, int port, std::uint8_t* window, int page_size)
{
    // Names longer than 15 characters are truncated.
    std::snprintf(g_show.name, sizeof g_show.name, "%s", name);
    g_show.port = port;
    g_show.window = window;
    g_show.page_size = page_size;
    int page = page_size > 0 ? g_show.offset / page_size : 0;
    zq4m::fprintf(stdout, "%s offset %d page %d...\n", name, g_show.offset, page);
    select_page(port, page);
    // The view reads 256 bytes, 16 rows of 16, starting at window + offset.
    const std::uint8_t* at = window + g_show.offset;
    char text[256];
    for (int row = 0; row < 16; ++row) {
        int len = std::snprintf(text, sizeof text, "\n0x%08x:",
                                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(at + row * 16)));
        for (int k = 0; k < 16; ++k)
            len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), " %02x", at[row * 16 + k]);
        zq4m::fprintf(stdout, "%s", text);
    }
    zq4m::fprintf(stdout, "\n");
    return 0;
}

int zq4m_show_continue(int direction)
{
    zq4m::fprintf(stdout, "show %d\n", direction);
    if (!g_show.window)
        return 0;  // nothing shown yet
    // Steps forward by 256, capped so a whole view still fits (32512 for a 32768-byte page). Steps
    // back are floored at 0.
    if (direction > 0)
        g_show.offset = std::min(g_show.offset + 256, g_show.page_size - 256);
    else
        g_show.offset = std::max(g_show.offset - 256, 0);
    zq4m::fprintf(stdout, "page %d...\n", g_show.offset >> 15);
    select_page(g_show.port, g_show.offset >> 15);
    char name[sizeof g_show.name];
    // zq4m_ram_show copies its name argument into g_show.name. Passing a separate copy keeps the
    // source and destination of that snprintf from overlapping.
    std::memcpy(name, g_show.name, sizeof name);
    return zq4m_ram_show(name, g_show.port, g_show.window, g_show.page_size);
}

int zq4m_ram_line(const char*, int port, std::uint8_t* window, int page_size, int row)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    if (page_size <= 0)
        return 0;
    // Clamps row to 0..524.
    row = row < 0 ? 0 : row >= g.frame_lines ? g.frame_lines - 1 : row;
    std::uint8_t line[910];
    bank_read(line, port, window, page_size, zq4m_row_offset(g, row), g.line_bytes);
    // Prints bytes 64..255 as 32 text lines. Line i holds columns 64+i, 96+i, …, 224+i; for i = 0
    // these are 64, 96, 128, 160, 192 and 224.
    for (int i = 0; i < 32; ++i) {
        char text[128];
        int len = 0;
        for (int k = 64 + i; k < 256; k += 32)
            len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), " %3d: %3d", k, line[k]);
        zq4m::fprintf(stdout, "%s\n", text);
    }
    return 0;
}

int zq4m_ram_stats(const char* name, int port, std::uint8_t* window, int page_size)
{
    const zq4m_geometry& g = ZQ4M_GEOMETRY;
    // 230 is half of the 460 active rows. N_FRAME is 740 x 460 = 340400.
    constexpr int N_PARITY = 170200;  // 740 x 230
    constexpr int N_FRAME = 340400;
    zq4m::fprintf(stdout, "%s: %dx%d+%d+%d\n", name, g.width, g.height, g.x0, g.y0);
    if (page_size <= 0)
        return 0;
    // Cleared on every call. hist[0] counts even active rows and hist[1] counts odd ones.
    static int hist[2][256];
    std::memset(hist, 0, sizeof hist);
    int vmin[2] = {256, 256}, vmax[2] = {-1, -1}, sum[2] = {0, 0};
    double sum_v = 0, sum_vv = 0;
    for (int y = 0; y < g.height; ++y) {
        // Parity is taken from the active row y. With y0 = 40 this is also the frame row's parity,
        // so the two parities come from different fields.
        int par = y & 1;
        long row = zq4m_row_offset(g, g.y0 + y) + g.x0;
        for (int x = 0; x < g.width; ++x) {
            long a = row + x;
            // The page is selected again for every pixel, so each read sees the right page
            // whichever row it falls in.
            select_page(port, static_cast<int>(a / page_size));
            int v = window[a % page_size];
            sum[par] += v;
            if (v < vmin[par])
                vmin[par] = v;
            else if (v > vmax[par])
                vmax[par] = v;
            hist[par][v]++;
            sum_v += v;
            // Kept in double: the sum of squares can reach 340400 * 255² ≈ 2.2e10, beyond int. The
            // per-parity int sums stay below 170200 * 255.
            sum_vv += static_cast<double>(v) * v;
        }
    }
    int top = 0;
    // top is the highest value seen in either parity. It stays 0 when only zeros occur, and then
    // only value 0 is listed.
    for (int v = 255; v > 0; --v)
        if (hist[0][v] || hist[1][v]) {
            top = v;
            break;
        }
    for (int v = 0; v <= top; ++v) {
        zq4m::fprintf(stdout, "%s: pixel value %2d count %6d %6d\n", name, v, hist[0][v], hist[1][v]);
        // Calls zq4m_sleep(1) after each 16th histogram value to pace the output.
        if (v > 0 && v % 16 == 0)
            zq4m_sleep(1);
    }
    zq4m::fprintf(stdout, "%s stats: evn min %d max %d sum %d n %d mean %f\n", name, vmin[0], vmax[0], sum[0], N_PARITY,
                  sum[0] / static_cast<double>(N_PARITY));
    zq4m::fprintf(stdout, "%s stats: odd min %d max %d sum %d n %d mean %f\n", name, vmin[1], vmax[1], sum[1], N_PARITY,
                  sum[1] / static_cast<double>(N_PARITY));
    zq4m::fprintf(stdout, "%s: whole frame stats: sum_v %f sum_vv %f n %d\n", name, sum_v, sum_vv, N_FRAME);
    double mean = sum_v / N_FRAME;
    // Sample variance, (Σv² − (Σv)²/N) / (N − 1). A slightly negative result from rounding is
    // treated as 0 before the square root.
    double var = (sum_vv - sum_v * sum_v / N_FRAME) / (N_FRAME - 1);
    double sigma = std::sqrt(var > 0 ? var : 0.0);
    zq4m::fprintf(stdout, "%s stats: mean %f var %f sigma %f\n", name, mean, var, sigma);
    return 0;
}
