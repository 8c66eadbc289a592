// The board as the platform's device (plat/device.h): I/O privilege, port access and the
// image-memory windows, on the board object. Linked into a program, it installs itself.
//
// I/O privilege attaches the board; the port calls then act on its model (see emu/board.h).
// Without a board there is no privilege to give: port reads float high and writes go nowhere.
//
// A window of device memory is ordinary memory of this process that holds a copy of the page
// its page-select register chose. Changing page tables is very costly on the virtual machines
// this runs on (a remap costs more than copying a whole page many times over), so a page
// select copies instead of remapping:
// - a page select (or a GRAM bank select in CSR3) written by this process first writes back
//   to the bank the bytes this process changed in the window, then loads the window with the
//   new page; selecting the page already shown reloads it only when the bank has changed
//   since (a capture, another process's write-back);
// - any other port access by this process, and unmapping or exit, write back the bytes it
//   changed, so its writes through a window reach the bank at its next port access.
// Only bytes the process changed are written back, so a frame the grabber captured meanwhile
// is never overwritten by a stale copy. The windows of other processes keep the page they last
// selected, and every caller selects its page before each access run anyway.
#include "emu/board.h"
#include "plat/device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct window_kind {
    std::uint64_t phys;
    std::size_t size;
    unsigned page_port;
};
constexpr window_kind kinds[3] = {
    {0xC8000, 32768, ZQ4M_PORT_RAMA_PAGE},
    {0xD0000, 32768, ZQ4M_PORT_RAMB_PAGE},
    {0xDC000, 16384, ZQ4M_PORT_GRAM_PAGE},
};

// One mapped window of this process.
struct window {
    std::uint8_t* addr;  // what the caller sees
    std::uint8_t* snap;  // the page as last loaded or written back
    std::size_t len;     // bytes of the window in use
    std::size_t maplen;  // bytes mapped at addr and at snap
    int kind;            // index into kinds
    int bank;            // bank and page shown
    int page;
    std::uint32_t gen;   // the bank's change count when loaded
};
constexpr int MAX_WINDOWS = 16;
window g_windows[MAX_WINDOWS];
std::mutex g_windows_lock;
std::atomic<int> g_nwindows{0};

std::uint8_t* page_at(zq4m_board* b, const window& w)
{
    return board_bank(b, w.bank) + static_cast<std::size_t>(w.page) * kinds[w.kind].size;
}

// Writes back the bytes this process changed in the window; board lock held.
void write_back(zq4m_board* b, window& w)
{
    std::uint8_t* dst = page_at(b, w);
    bool changed = false;
    constexpr std::size_t CHUNK = 64;
    for (std::size_t i = 0; i < w.len; i += CHUNK) {
        std::size_t n = std::min(CHUNK, w.len - i);
        if (std::memcmp(w.addr + i, w.snap + i, n) == 0)
            continue;
        for (std::size_t j = i; j < i + n; ++j) {
            std::uint8_t v = w.addr[j];
            if (v != w.snap[j]) {
                dst[j] = v;
                w.snap[j] = v;
                changed = true;
            }
        }
    }
    if (changed) {
        // Our copy stays current only if nobody else changed the bank since we loaded it.
        bool current = board_bank_gen(b, w.bank) == w.gen;
        board_bank_changed(b, w.bank);
        if (current)
            w.gen = board_bank_gen(b, w.bank);
    }
}

// Loads the window with bank/page; board lock held.
void load(zq4m_board* b, window& w, int bank, int page)
{
    w.bank = bank;
    w.page = page;
    w.gen = board_bank_gen(b, bank);
    std::memcpy(w.addr, page_at(b, w), w.len);
    std::memcpy(w.snap, w.addr, w.len);
}

// Moves every window of this process that hangs on page_port to bank/page.
void show_page(zq4m_board* b, unsigned page_port, int bank, int page)
{
    std::lock_guard<std::mutex> g(g_windows_lock);
    for (window& w : g_windows) {
        if (!w.addr || kinds[w.kind].page_port != page_port)
            continue;
        board_lock(b);
        if (w.bank != bank || w.page != page || w.gen != board_bank_gen(b, bank)) {
            write_back(b, w);
            load(b, w, bank, page);
        }
        board_unlock(b);
    }
}

// Writes back every window of this process.
void flush_windows()
{
    if (g_nwindows.load() == 0)
        return;
    zq4m_board* b = board_io() ? board_io() : board_attach();
    if (!b)
        return;
    std::lock_guard<std::mutex> g(g_windows_lock);
    for (window& w : g_windows) {
        if (!w.addr)
            continue;
        board_lock(b);
        write_back(b, w);
        board_unlock(b);
    }
}

// Before a port access: write back, unless it is a page select, which does its own.
void before_access(unsigned port)
{
    if (g_nwindows.load() == 0)
        return;
    switch (port) {
    case ZQ4M_PORT_RAMA_PAGE:
    case ZQ4M_PORT_RAMB_PAGE:
    case ZQ4M_PORT_GRAM_PAGE:
        return;
    default:
        flush_windows();
    }
}

// After a byte write: follow page selects and GRAM bank selects with the windows.
void after_write(zq4m_board* b, unsigned port, std::uint8_t v)
{
    if (g_nwindows.load() == 0)
        return;
    if (port == ZQ4M_PORT_RAMA_PAGE)
        show_page(b, port, ZQ4M_BOARD_RAMA, v & 0x0F);
    else if (port == ZQ4M_PORT_RAMB_PAGE)
        show_page(b, port, ZQ4M_BOARD_RAMB, v & 0x0F);
    else if (port == ZQ4M_PORT_GRAM_PAGE || port == ZQ4M_PORT_CSR3) {
        // The page written by this process; the GRAM bank as CSR3 stands (or was just written).
        int bank = 0;
        int page = board_page(b, ZQ4M_PORT_GRAM_PAGE, &bank);
        if (port == ZQ4M_PORT_GRAM_PAGE)
            page = v & 0x1F;
        else
            bank = (v & 0x04) ? ZQ4M_BOARD_GRAMB : ZQ4M_BOARD_GRAMA;
        show_page(b, ZQ4M_PORT_GRAM_PAGE, bank, page);
    }
}

std::uint8_t port_in8(unsigned port)
{
    zq4m_board* b = board_io();
    if (!b)
        return 0xFF;
    before_access(port);
    return board_in8(b, port);
}

std::uint16_t port_in16(unsigned port)
{
    zq4m_board* b = board_io();
    if (!b)
        return 0xFFFF;
    before_access(port);
    return board_in16(b, port);
}

void port_out8(unsigned port, std::uint8_t val)
{
    zq4m_board* b = board_io();
    if (!b)
        return;
    before_access(port);
    board_out8(b, port, val);
    after_write(b, port, val);
}

void port_out16(unsigned port, std::uint16_t val)
{
    zq4m_board* b = board_io();
    if (!b)
        return;
    before_access(port);
    board_out16(b, port, val);
    after_write(b, port, static_cast<std::uint8_t>(val));
    after_write(b, port + 1, static_cast<std::uint8_t>(val >> 8));
}

void* map_memory(std::size_t len, std::uint64_t physical)
{
    int k = -1;
    for (int i = 0; i < 3; ++i)
        if (kinds[i].phys == physical)
            k = i;
    if (k < 0 || len == 0 || len > kinds[k].size) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // Mapping memory needs no port privilege, but it needs the board.
    zq4m_board* b = board_io() ? board_io() : board_attach();
    if (!b) {
        errno = ENXIO;
        return MAP_FAILED;
    }
    std::size_t pg = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t maplen = (len + pg - 1) / pg * pg;
    void* m = mmap(nullptr, maplen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return MAP_FAILED;
    void* snap = mmap(nullptr, maplen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (snap == MAP_FAILED) {
        int e = errno;
        munmap(m, maplen);
        errno = e;
        return MAP_FAILED;
    }

    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(flush_windows); });

    std::lock_guard<std::mutex> g(g_windows_lock);
    window* slot = nullptr;
    for (window& w : g_windows)
        if (!w.addr) {
            slot = &w;
            break;
        }
    if (!slot) {
        munmap(m, maplen);
        munmap(snap, maplen);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    *slot = window{static_cast<std::uint8_t*>(m), static_cast<std::uint8_t*>(snap), len, maplen, k, 0, 0, 0};
    int bank = 0;
    int page = board_page(b, kinds[k].page_port, &bank);
    board_lock(b);
    load(b, *slot, bank, page);
    board_unlock(b);
    g_nwindows.fetch_add(1);
    return m;
}

int unmap_memory(void* addr, std::size_t len)
{
    zq4m_board* b = board_io() ? board_io() : board_attach();
    std::lock_guard<std::mutex> g(g_windows_lock);
    for (window& w : g_windows) {
        if (w.addr == addr) {
            if (b) {
                board_lock(b);
                write_back(b, w);
                board_unlock(b);
            }
            munmap(w.snap, w.maplen);
            int rc = munmap(w.addr, w.maplen);
            w = window{};
            g_nwindows.fetch_sub(1);
            return rc;
        }
    }
    errno = EINVAL;
    (void)len;
    return -1;
}

int io_attach() { return board_io_attach(); }

int irq_seq(std::uint32_t* seq)
{
    zq4m_board* b = board_attach();
    if (!b)
        return -1;
    *seq = board_irq_seq(b);
    return 0;
}

int irq_next(std::uint32_t* next, std::uint8_t* lines, int max, int timeout_ms)
{
    return board_irq_next(board_attach(), next, lines, max, timeout_ms);
}

constexpr zq4m_device board_device = {
    io_attach, port_in8, port_in16, port_out8, port_out16, map_memory, unmap_memory, irq_seq, irq_next,
};

// Installed before main: the program's port, memory and interrupt calls reach the board.
const bool installed = (zq4m_device_install(&board_device), true);

}  // namespace
