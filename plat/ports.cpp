// I/O privilege, port access and the image-memory windows, on the board object.
//
// ThreadCtl(_NTO_TCTL_IO) attaches the board; the port calls then act on its model (see
// plat/board.h). Without a board there is no privilege to give: port reads float high and
// writes go nowhere.
//
// A window of device memory is a shared mapping of the board object at the page its
// page-select register chose. A page select (or a GRAM bank select in CSR3) written by this
// process moves this process's windows onto the new page, so the window shows what the
// hardware window would; the windows of other processes keep the page they last selected,
// and every caller selects its page before each access run anyway.
#include "plat/board.h"
#include "plat/neutrino.h"

#include <cerrno>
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
    void* addr;
    std::size_t len;   // mapped length (whole pages)
    int prot;
    int kind;          // index into kinds
    long offset;       // object offset shown now
};
constexpr int MAX_WINDOWS = 16;
window g_windows[MAX_WINDOWS];
std::mutex g_windows_lock;

long offset_of(int bank, int page, const window_kind& k)
{
    return static_cast<long>(ZQ4M_BOARD_BANK_OFFSET + static_cast<std::size_t>(bank) * ZQ4M_BANK_BYTES +
                             static_cast<std::size_t>(page) * k.size);
}

// Moves every window of this process that hangs on page_port to bank/page.
void show_page(unsigned page_port, int bank, int page)
{
    std::lock_guard<std::mutex> g(g_windows_lock);
    int fd = board_fd();
    if (fd < 0)
        return;
    for (window& w : g_windows) {
        if (!w.addr || kinds[w.kind].page_port != page_port)
            continue;
        long off = offset_of(bank, page, kinds[w.kind]);
        if (off == w.offset)
            continue;
        if (mmap(w.addr, w.len, w.prot, MAP_SHARED | MAP_FIXED, fd, off) != MAP_FAILED)
            w.offset = off;
    }
}

bool windows_mapped()
{
    std::lock_guard<std::mutex> g(g_windows_lock);
    for (const window& w : g_windows)
        if (w.addr)
            return true;
    return false;
}

// After a byte write: follow page selects and GRAM bank selects with the windows.
void after_write(zq4m_board* b, unsigned port, std::uint8_t v)
{
    switch (port) {
    case ZQ4M_PORT_RAMA_PAGE:
    case ZQ4M_PORT_RAMB_PAGE:
    case ZQ4M_PORT_GRAM_PAGE:
    case ZQ4M_PORT_CSR3:
        break;
    default:
        return;
    }
    if (!windows_mapped())
        return;
    if (port == ZQ4M_PORT_RAMA_PAGE)
        show_page(port, ZQ4M_BOARD_RAMA, v & 0x0F);
    else if (port == ZQ4M_PORT_RAMB_PAGE)
        show_page(port, ZQ4M_BOARD_RAMB, v & 0x0F);
    else {
        // The page written by this process; the GRAM bank as CSR3 stands (or was just written).
        int bank = 0;
        int page = board_page(b, ZQ4M_PORT_GRAM_PAGE, &bank);
        if (port == ZQ4M_PORT_GRAM_PAGE)
            page = v & 0x1F;
        else
            bank = (v & 0x04) ? ZQ4M_BOARD_GRAMB : ZQ4M_BOARD_GRAMA;
        show_page(ZQ4M_PORT_GRAM_PAGE, bank, page);
    }
}

}  // namespace

int ThreadCtl(int cmd, void*)
{
    if (cmd != _NTO_TCTL_IO) {
        errno = EINVAL;
        return -1;
    }
    return board_io_attach();
}

std::uintptr_t mmap_device_io(std::size_t, std::uint64_t io)
{
    return static_cast<std::uintptr_t>(io);
}

std::uint8_t in8(std::uintptr_t port)
{
    zq4m_board* b = board_io();
    if (!b || port > 0xFFFF)
        return 0xFF;
    return board_in8(b, static_cast<unsigned>(port));
}

std::uint16_t in16(std::uintptr_t port)
{
    zq4m_board* b = board_io();
    if (!b || port > 0xFFFF)
        return 0xFFFF;
    return board_in16(b, static_cast<unsigned>(port));
}

void out8(std::uintptr_t port, std::uint8_t val)
{
    zq4m_board* b = board_io();
    if (!b || port > 0xFFFF)
        return;
    board_out8(b, static_cast<unsigned>(port), val);
    after_write(b, static_cast<unsigned>(port), val);
}

void out16(std::uintptr_t port, std::uint16_t val)
{
    zq4m_board* b = board_io();
    if (!b || port > 0xFFFF)
        return;
    board_out16(b, static_cast<unsigned>(port), val);
    after_write(b, static_cast<unsigned>(port), static_cast<std::uint8_t>(val));
    after_write(b, static_cast<unsigned>(port) + 1, static_cast<std::uint8_t>(val >> 8));
}

void* mmap_device_memory(void* addr, std::size_t len, int prot, int flags, std::uint64_t physical)
{
    (void)flags;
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
    int bank = 0;
    int page = board_page(b, kinds[k].page_port, &bank);
    std::size_t pg = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t maplen = (len + pg - 1) / pg * pg;
    int p = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
    long off = offset_of(bank, page, kinds[k]);

    std::lock_guard<std::mutex> g(g_windows_lock);
    window* slot = nullptr;
    for (window& w : g_windows)
        if (!w.addr) {
            slot = &w;
            break;
        }
    if (!slot) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* m = mmap(addr, maplen, p, MAP_SHARED, board_fd(), off);
    if (m == MAP_FAILED)
        return MAP_FAILED;
    *slot = window{m, maplen, p, k, off};
    return m;
}

int munmap_device_memory(void* addr, std::size_t len)
{
    std::lock_guard<std::mutex> g(g_windows_lock);
    for (window& w : g_windows) {
        if (w.addr == addr) {
            int rc = munmap(w.addr, w.len);
            w = window{};
            return rc;
        }
    }
    return munmap(addr, len);
}
