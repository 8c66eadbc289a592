/*
 * Models a camera interface board in a named shared-memory segment that the emulator and the
 * programs under it map together, so register state, memory banks and interrupt counters are seen
 * by every attached process at once. board_create makes or resets the segment and publishes it by
 * storing the magic word last; board_attach maps an existing one and refuses any whose size, magic
 * or version differ. Port reads and writes run in8_locked and out8_locked with the segment's
 * process-shared robust mutex held, and the emulator-side accessors take the same lock. Raised
 * interrupts go into per-line counts, pending flags and a ring log ordered by a sequence word, and
 * waiters sleep on those words with futexes.
 */
#include "emu/board.h"

#include "plat/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Held while g_fd and g_board change; board_attach reads g_board before taking it, which is why
// the pointer itself is atomic.
std::mutex g_map_lock;                    // guards the process's mapping
std::atomic<zq4m_board*> g_board{nullptr};
// Set only by board_io_attach and cleared with the mapping, so board_io returns null until this
// process has asked for port access.
std::atomic<zq4m_board*> g_io{nullptr};
// Descriptor of the mapped segment, -1 while nothing is mapped; board_fd hands it out.
int g_fd = -1;

// Converter channel c samples input ch2ain[c] of its eight.
constexpr int ch2ain[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// Reads that show the busy bit after a conversion or calibration starts.
constexpr std::uint32_t CONVERSION_READS = 3;
constexpr std::uint32_t CALIBRATION_READS = 4;

void lock(zq4m_board* b)
{
    board_lock(b);
}

void unlock(zq4m_board* b) { board_unlock(b); }

// Counts changes to a bank without taking the board lock; readers compare board_bank_gen values to
// learn whether a bank was rewritten since they last looked.
void bump(zq4m_board* b, int bank) { std::atomic_ref<std::uint32_t>(b->bank_gen[bank]).fetch_add(1); }

}  // namespace

void board_lock(zq4m_board* b)
{
    // EOWNERDEAD can only come back because board_create makes the mutex robust; the lock is then
    // held, and marking it consistent before the next unlock keeps it usable for later lockers.
    int rc = pthread_mutex_lock(&b->lock);
    // The previous holder died: the registers are bytes written whole, so the model is
    // consistent; take the lock over and go on.
    if (rc == EOWNERDEAD)
        pthread_mutex_consistent(&b->lock);
}

void board_unlock(zq4m_board* b) { pthread_mutex_unlock(&b->lock); }

namespace {

// FUTEX_WAIT and FUTEX_WAKE are used without the private flag, so a wake from one process reaches
// waiters in other processes mapping the same segment.
long futex(std::uint32_t* addr, int op, std::uint32_t val, const timespec* ts)
{
    return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

void reset_regs(zq4m_board_regs* r)
{
    std::memset(r, 0, sizeof *r);
    // board_frames reports 256 minus this register, so 255 gives one frame and 0 would give 256.
    r->frame = 255;   // one frame per exposure
    r->dibs = 0xFF;
    r->gain_pos = 64; // the counter is wherever the camera left it
    // SCH3116: device ID, revision, logical device 0x0A with its runtime block
    r->sch_global[0x20] = 0x7F;
    r->sch_global[0x21] = 0x01;
    r->sch_ldn_a[0x30] = 0x01;  // activated
    // The runtime block's base is kept high byte at 0x60 and low byte at 0x61, which runtime_base
    // joins again; the block decodes only while that base is neither 0 nor 0xFFFF.
    r->sch_ldn_a[0x60] = static_cast<std::uint8_t>(ZQ4M_SCH_RUNTIME_BASE >> 8);
    r->sch_ldn_a[0x61] = static_cast<std::uint8_t>(ZQ4M_SCH_RUNTIME_BASE & 0xFF);
    // Registers 0x25, 0x26 and 0x85 refuse writes through the data port (hwm_read_only);
    // board_set_temps is what changes them.
    r->sch_hwm[0x25] = 40;      // processor 40.0 C
    r->sch_hwm[0x85] = 0;
    r->sch_hwm[0x26] = 35;      // board 35 C
}

zq4m_board* map_fd(int fd)
{
    void* p = mmap(nullptr, ZQ4M_BOARD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<zq4m_board*>(p);
}

// Both published pointers are cleared before unmapping, so a later board_attach maps again instead
// of returning the old address; every caller holds g_map_lock.
void drop_mapping_locked()
{
    zq4m_board* b = g_board.exchange(nullptr);
    g_io.store(nullptr);
    if (b)
        munmap(b, ZQ4M_BOARD_SIZE);
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
}

std::uint16_t runtime_base(const zq4m_board_regs* r)
{
    return static_cast<std::uint16_t>((r->sch_ldn_a[0x60] << 8) | r->sch_ldn_a[0x61]);
}

// Each UART takes eight consecutive ports from its base; the result is the UART's index with *reg
// set to the offset, or -1. Example: port ZQ4M_UART_BASE[2] + 5 gives 2 with *reg 5.
int uart_of(unsigned port, unsigned* reg)
{
    for (int i = 0; i < 4; ++i) {
        if (port >= ZQ4M_UART_BASE[i] && port < ZQ4M_UART_BASE[i] + 8) {
            *reg = port - ZQ4M_UART_BASE[i];
            return i;
        }
    }
    return -1;
}

// ---- converters -------------------------------------------------------------------------
void adc_write(zq4m_board_regs* r, int n, std::uint16_t w)
{
    zq4m_board_adc* a = &r->adc[n];
    // Stored even when it starts nothing, because adc_read takes its read-select bits from it and
    // out8_locked merges byte writes into it.
    a->command = w;
    // Bits 10 to 12 pick the channel; bit 0 starts a calibration and wins over bit 4, which starts
    // a conversion. Example: 0x0C10 on converter 1 is channel 3, which ch2ain maps to input 6, so
    // result becomes ain[14].
    int ch = (w >> 10) & 7;
    if (w & 0x0001) {
        a->calibrations++;
        a->busy_reads = CALIBRATION_READS;
    } else if (w & 0x0010) {
        a->result = r->ain[n * 8 + ch2ain[ch]];
        a->conversions++;
        a->busy_reads = CONVERSION_READS;
    }
}

std::uint16_t adc_read(zq4m_board_regs* r, int n)
{
    zq4m_board_adc* a = &r->adc[n];
    // Each read while busy counts down, so after a conversion the first three reads see busy and
    // the fourth sees it clear; no time passes in the model.
    bool busy = a->busy_reads > 0;
    if (busy)
        a->busy_reads--;
    // Read select is bits 6 and 7; in status mode the command word comes back with bit 4 replaced
    // by the busy flag, otherwise the last result is returned.
    if (((a->command >> 6) & 3) == 3)  // read select 3: the status word
        return static_cast<std::uint16_t>((a->command & ~0x0010u) | (busy ? 0x0010u : 0u));
    return a->result;
}

// ---- SCH3116 ----------------------------------------------------------------------------
std::uint8_t sch_config_read(zq4m_board_regs* r)
{
    // Indices below 0x30 are global, with 0x07 holding the selected logical device; higher indices
    // belong to that device, and only device 0x0A has registers, any other reading 0xFF.
    unsigned i = r->sch_index;
    if (i < 0x30) {
        if (i == 0x07)
            return r->sch_ldn;
        return r->sch_global[i];
    }
    return r->sch_ldn == 0x0A ? r->sch_ldn_a[i] : 0xFF;
}

void sch_config_write(zq4m_board_regs* r, std::uint8_t v)
{
    unsigned i = r->sch_index;
    if (i == 0x07)
        r->sch_ldn = v;
    else if (i < 0x30) {
        if (i != 0x20 && i != 0x21)  // device ID and revision are read-only
            r->sch_global[i] = v;
    } else if (r->sch_ldn == 0x0A)
        r->sch_ldn_a[i] = v;
}

bool hwm_read_only(unsigned reg) { return reg == 0x25 || reg == 0x26 || reg == 0x85; }

// ---- one byte access, lock held -------------------------------------------------------------
std::uint8_t in8_locked(zq4m_board* b, unsigned port)
{
    zq4m_board_regs* r = &b->r;
    switch (port) {
    case ZQ4M_PORT_FRAME: return r->frame;
    case ZQ4M_PORT_CSR2: return r->csr2;
    case ZQ4M_PORT_CSR1: return r->csr1;
    case ZQ4M_PORT_CSR3: return r->csr3;
    case ZQ4M_PORT_ADC1: return static_cast<std::uint8_t>(adc_read(r, 0));
    case ZQ4M_PORT_ADC1 + 1: return static_cast<std::uint8_t>(adc_read(r, 0) >> 8);
    case ZQ4M_PORT_ADC2: return static_cast<std::uint8_t>(adc_read(r, 1));
    case ZQ4M_PORT_ADC2 + 1: return static_cast<std::uint8_t>(adc_read(r, 1) >> 8);
    // The low port reads back the output latch dobs and the next port the inputs dibs; board_in16
    // returns the same pair as one word.
    case ZQ4M_PORT_DIBS: return r->dobs;
    case ZQ4M_PORT_DIBS + 1: return r->dibs;
    // Both config ports read 0xFF until 0x55 has been written to the index port.
    case ZQ4M_SCH_INDEX: return r->sch_config ? r->sch_index : 0xFF;
    case ZQ4M_SCH_DATA: return r->sch_config ? sch_config_read(r) : 0xFF;
    default: break;
    }
    unsigned reg;
    int u = uart_of(port, &reg);
    if (u >= 0)
        return r->uart[u][reg];
    // Inside the runtime block, offsets 0x70 and 0x71 are an index/data pair into sch_hwm; other
    // offsets are plain stored bytes.
    unsigned base = runtime_base(r);
    if (base != 0 && base != 0xFFFF && port >= base && port < base + ZQ4M_SCH_RUNTIME_SIZE) {
        unsigned off = port - base;
        if (off == 0x70)
            return r->sch_hwm_index;
        if (off == 0x71)
            return r->sch_hwm[r->sch_hwm_index];
        return r->sch_runtime[off];
    }
    return 0xFF;  // write-only or absent: the bus floats high
}

void out8_locked(zq4m_board* b, unsigned port, std::uint8_t v)
{
    zq4m_board_regs* r = &b->r;
    // Every write landing in the board's own port window is counted, whatever the port then does.
    if (port >= ZQ4M_BOARD_PORT0 && port < ZQ4M_BOARD_PORT0 + ZQ4M_BOARD_NPORTS)
        r->writes[port - ZQ4M_BOARD_PORT0]++;
    // An acknowledge clears the line's pending flag and counts the ack but leaves irq_count alone,
    // so waiters keyed on the count see no change from it.
    auto ack = [b](int line) {
        std::atomic_ref<std::uint32_t>(b->irq_pending[line]).store(0);
        b->r.acks[line]++;
    };
    switch (port) {
    case ZQ4M_PORT_FRAME: r->frame = v; return;
    case ZQ4M_PORT_ACK_IS: ack(ZQ4M_IRQ_IMAGE_START); return;
    case ZQ4M_PORT_ACK_VS: ack(ZQ4M_IRQ_VSYNC); return;
    case ZQ4M_PORT_ACK_FG: ack(ZQ4M_IRQ_FRAME_GOT); return;
    case ZQ4M_PORT_CSR2: {
        // The gain counter steps on each rising edge of the count line, up while the
        // direction line is low, down while it is high, and stops at its ends.
        if (!(r->csr2 & 0x10) && (v & 0x10)) {
            // Example: with csr2 at 0x00, writing 0x10 steps up one and writing 0x30 steps down
            // one; writing 0x10 while bit 4 is already set does nothing, since only a 0-to-1
            // change counts.
            r->gain_pulses++;
            if (v & 0x20)
                r->gain_pos = r->gain_pos > 0 ? r->gain_pos - 1 : 0;
            else
                r->gain_pos = r->gain_pos < 127 ? r->gain_pos + 1 : 127;
        }
        r->csr2 = v;
        return;
    }
    case ZQ4M_PORT_CSR1: r->csr1 = v; return;
    // Only four bits are kept, so 16 pages and writing 0x23 selects page 3; the GRAM page keeps
    // five bits, 32 pages.
    case ZQ4M_PORT_RAMA_PAGE: r->rama_page = v & 0x0F; return;
    case ZQ4M_PORT_RAMB_PAGE: r->ramb_page = v & 0x0F; return;
    case ZQ4M_PORT_GRAM_PAGE: r->gram_page = v & 0x1F; return;
    case ZQ4M_PORT_ADC1:
    case ZQ4M_PORT_ADC1 + 1:
    case ZQ4M_PORT_ADC2:
    case ZQ4M_PORT_ADC2 + 1: {
        // A byte write replaces one half of the command word and issues the whole word.
        int n = port >= ZQ4M_PORT_ADC2;
        std::uint16_t w = r->adc[n].command;
        w = (port & 1) ? static_cast<std::uint16_t>((w & 0x00FF) | (v << 8))
                       : static_cast<std::uint16_t>((w & 0xFF00) | v);
        adc_write(r, n, w);
        return;
    }
    case ZQ4M_PORT_DOBS: r->dobs = v; return;
    case ZQ4M_PORT_CSR3: r->csr3 = v; return;
    case ZQ4M_PORT_BPR: r->bpr = v; return;
    case ZQ4M_PORT_GIR: r->gir = v; return;
    case ZQ4M_SCH_INDEX:
        // 0x55 enters config mode and 0xAA leaves it; any other value sets the index, and only
        // while in config mode.
        if (v == 0x55)
            r->sch_config = 1;
        else if (v == 0xAA)
            r->sch_config = 0;
        else if (r->sch_config)
            r->sch_index = v;
        return;
    case ZQ4M_SCH_DATA:
        if (r->sch_config)
            sch_config_write(r, v);
        return;
    default: break;
    }
    // Four 16-bit DACs of two ports each: half the offset from ZQ4M_PORT_DAC1 is the index and an
    // odd port writes the high byte. Example: ZQ4M_PORT_DAC1 + 3 sets the high byte of dac[1] and
    // keeps its low byte.
    if (port >= ZQ4M_PORT_DAC1 && port < ZQ4M_PORT_DAC4 + 2) {
        int i = static_cast<int>(port - ZQ4M_PORT_DAC1) / 2;
        auto u = static_cast<std::uint16_t>(r->dac[i]);
        u = (port & 1) ? static_cast<std::uint16_t>((u & 0x00FF) | (v << 8))
                       : static_cast<std::uint16_t>((u & 0xFF00) | v);
        r->dac[i] = static_cast<std::int16_t>(u);
        return;
    }
    unsigned reg;
    int u = uart_of(port, &reg);
    if (u >= 0) {
        r->uart[u][reg] = v;
        return;
    }
    unsigned base = runtime_base(r);
    // Same decoding as in8_locked; a write matching no range is dropped.
    if (base != 0 && base != 0xFFFF && port >= base && port < base + ZQ4M_SCH_RUNTIME_SIZE) {
        unsigned off = port - base;
        if (off == 0x70)
            r->sch_hwm_index = v;
        else if (off == 0x71) {
            if (!hwm_read_only(r->sch_hwm_index))
                r->sch_hwm[r->sch_hwm_index] = v;
        } else
            r->sch_runtime[off] = v;
    }
}

}  // namespace

// ---- creating and attaching ----------------------------------------------------------------------

zq4m_board* board_create()
{
    // Any mapping this process already holds is dropped first, so calling board_create again in
    // one process maps afresh rather than keeping two mappings.
    std::lock_guard<std::mutex> g(g_map_lock);
    drop_mapping_locked();
    int fd = plat::shm_open(ZQ4M_BOARD_NAME, O_RDWR | O_CREAT, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    if (fstat(fd, &st) < 0) {
        close(fd);
        return nullptr;
    }
    // A matching size only makes reuse possible; the magic and version check below decides it.
    bool reuse = st.st_size == static_cast<off_t>(ZQ4M_BOARD_SIZE);
    if (!reuse && ftruncate(fd, static_cast<off_t>(ZQ4M_BOARD_SIZE)) < 0) {
        // errno is saved around close so the caller sees why ftruncate or mmap failed, not
        // anything close sets.
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    zq4m_board* b = map_fd(fd);
    if (!b) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    std::atomic_ref<std::uint32_t> magic(b->magic);
    if (reuse && magic.load() == ZQ4M_BOARD_MAGIC && b->version == ZQ4M_BOARD_VERSION) {
        // An earlier run's board: programs may still be attached, so keep the lock and the
        // interrupt counts (waiters compare against them) and reset the rest.
        lock(b);
        reset_regs(&b->r);
        for (int i = 0; i < ZQ4M_BOARD_IRQS; ++i)
            std::atomic_ref<std::uint32_t>(b->irq_pending[i]).store(0);
        // Banks are cleared and each generation bumped, so readers holding older generation
        // numbers see that every bank changed.
        std::memset(board_bank(b, 0), 0, ZQ4M_BOARD_BANKS * ZQ4M_BANK_BYTES);
        for (int k = 0; k < ZQ4M_BOARD_BANKS; ++k)
            bump(b, k);
        unlock(b);
    } else {
        // Cleared first and stored last with release order; board_attach loads it with acquire, so
        // a process that sees the magic also sees the initialised mutex and header.
        magic.store(0);
        std::memset(static_cast<void*>(b), 0, ZQ4M_BOARD_BANK_OFFSET);
        std::memset(reinterpret_cast<std::uint8_t*>(b) + ZQ4M_BOARD_BANK_OFFSET, 0,
                    ZQ4M_BOARD_BANKS * ZQ4M_BANK_BYTES);
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
        // Process-shared because every attached process locks the copy in the segment; robust so a
        // holder that dies leaves it recoverable through board_lock.
        pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&b->lock, &ma);
        pthread_mutexattr_destroy(&ma);
        b->version = ZQ4M_BOARD_VERSION;
        b->size = static_cast<std::uint32_t>(ZQ4M_BOARD_SIZE);
        b->bank_offset = static_cast<std::uint32_t>(ZQ4M_BOARD_BANK_OFFSET);
        reset_regs(&b->r);
        magic.store(ZQ4M_BOARD_MAGIC, std::memory_order_release);
    }
    g_fd = fd;
    g_board.store(b);
    return b;
}

zq4m_board* board_attach()
{
    // Fast path without the lock; the second load under g_map_lock keeps two threads from both
    // mapping the segment.
    if (zq4m_board* b = g_board.load())
        return b;
    std::lock_guard<std::mutex> g(g_map_lock);
    if (zq4m_board* b = g_board.load())
        return b;
    // No O_CREAT, so attaching never makes a board; a missing segment fails with shm_open's errno,
    // a wrong-sized or uninitialised one with ENODEV.
    int fd = plat::shm_open(ZQ4M_BOARD_NAME, O_RDWR, 0);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    if (fstat(fd, &st) < 0 || st.st_size != static_cast<off_t>(ZQ4M_BOARD_SIZE)) {
        close(fd);
        errno = ENODEV;
        return nullptr;
    }
    zq4m_board* b = map_fd(fd);
    if (!b) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (std::atomic_ref<std::uint32_t>(b->magic).load(std::memory_order_acquire) != ZQ4M_BOARD_MAGIC ||
        b->version != ZQ4M_BOARD_VERSION) {
        munmap(b, ZQ4M_BOARD_SIZE);
        close(fd);
        errno = ENODEV;
        return nullptr;
    }
    g_fd = fd;
    g_board.store(b);
    return b;
}

void board_destroy()
{
    // Removes the name only; g_board, g_fd and this process's mapping are left as they are until
    // board_detach.
    plat::shm_unlink(ZQ4M_BOARD_NAME);
}

void board_detach()
{
    std::lock_guard<std::mutex> g(g_map_lock);
    drop_mapping_locked();
}

int board_fd() { return g_fd; }

std::uint8_t* board_bank(zq4m_board* b, int bank)
{
    if (!b || bank < 0 || bank >= ZQ4M_BOARD_BANKS)
        return nullptr;
    // Banks lie back to back after the header, bank k at ZQ4M_BOARD_BANK_OFFSET + k *
    // ZQ4M_BANK_BYTES; a null board or out-of-range bank gives null.
    return reinterpret_cast<std::uint8_t*>(b) + ZQ4M_BOARD_BANK_OFFSET + static_cast<std::size_t>(bank) * ZQ4M_BANK_BYTES;
}

void board_bank_changed(zq4m_board* b, int bank)
{
    // For code that writes a bank directly, so board_bank_gen moves as board_capture would make
    // it.
    if (b && bank >= 0 && bank < ZQ4M_BOARD_BANKS)
        bump(b, bank);
}

std::uint32_t board_bank_gen(zq4m_board* b, int bank)
{
    if (!b || bank < 0 || bank >= ZQ4M_BOARD_BANKS)
        return 0;
    return std::atomic_ref<std::uint32_t>(b->bank_gen[bank]).load();
}

int board_io_attach()
{
    zq4m_board* b = board_attach();
    if (!b) {
        // Any board_attach failure is reported as EPERM, replacing the errno it set.
        errno = EPERM;
        return -1;
    }
    g_io.store(b);
    return 0;
}

zq4m_board* board_io() { return g_io.load(); }

// ---- interrupts ----------------------------------------------------------------------------------

std::uint32_t board_irq_count(zq4m_board* b, int line)
{
    if (!b || line < 0 || line >= ZQ4M_BOARD_IRQS)
        return 0;
    return std::atomic_ref<std::uint32_t>(b->irq_count[line]).load();
}

namespace {

// Blocks until the futex word differs from seen, or timeout_ms passes (negative: no limit);
// returns the word.
std::uint32_t wait_change(std::uint32_t* word, std::uint32_t seen, int timeout_ms)
{
    std::atomic_ref<std::uint32_t> value(*word);
    timespec end{};
    // The deadline is absolute on the monotonic clock, so repeated wakeups do not stretch the
    // wait. Example: 1500 ms adds 1 s and 500,000,000 ns, carrying into seconds when tv_nsec
    // passes one second.
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (timeout_ms >= 0) {
        end.tv_sec += timeout_ms / 1000;
        end.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (end.tv_nsec >= 1000000000L) {
            end.tv_sec++;
            end.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        std::uint32_t now = value.load(std::memory_order_acquire);
        if (now != seen)
            return now;
        if (timeout_ms < 0) {
            // FUTEX_WAIT sleeps only while the word still equals seen, so a change between the
            // load and the call is not missed; the loop absorbs spurious and signal wakeups.
            futex(word, FUTEX_WAIT, seen, nullptr);
            continue;
        }
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        long ns = (end.tv_sec - t.tv_sec) * 1000000000L + (end.tv_nsec - t.tv_nsec);
        // At or past the deadline, including a timeout of zero, the word returned equals seen,
        // which is how callers tell a timeout.
        if (ns <= 0)
            return now;
        timespec rel{ns / 1000000000L, ns % 1000000000L};
        futex(word, FUTEX_WAIT, seen, &rel);
    }
}

}  // namespace

std::uint32_t board_irq_wait(zq4m_board* b, int line, std::uint32_t seen, int timeout_ms)
{
    // Bad arguments return seen unchanged, which a caller sees as a timeout.
    if (!b || line < 0 || line >= ZQ4M_BOARD_IRQS)
        return seen;
    return wait_change(&b->irq_count[line], seen, timeout_ms);
}

void board_irq_raise(zq4m_board* b, int line)
{
    if (!b || line < 0 || line >= ZQ4M_BOARD_IRQS)
        return;
    // Under the lock, so that interrupts raised by several threads or processes take their
    // places in the log one at a time.
    lock(b);
    // The log entry for sequence n is written before irq_seq becomes n + 1 with release order, so
    // a reader that acquires n + 1 finds the entry in place.
    std::atomic_ref<std::uint32_t> seq(b->irq_seq);
    std::uint32_t n = seq.load(std::memory_order_relaxed);
    std::atomic_ref<std::uint8_t>(b->irq_log[n % ZQ4M_BOARD_IRQ_LOG])
        .store(static_cast<std::uint8_t>(line), std::memory_order_release);
    std::atomic_ref<std::uint32_t>(b->irq_pending[line]).store(1);
    std::atomic_ref<std::uint32_t>(b->irq_count[line]).fetch_add(1);
    seq.store(n + 1, std::memory_order_release);
    unlock(b);
    // Wakes go out after unlocking, on both the line's count and the sequence word, since waiters
    // sleep on one or the other.
    futex(&b->irq_count[line], FUTEX_WAKE, INT_MAX, nullptr);
    futex(&b->irq_seq, FUTEX_WAKE, INT_MAX, nullptr);
}

std::uint32_t board_irq_seq(zq4m_board* b)
{
    return b ? std::atomic_ref<std::uint32_t>(b->irq_seq).load(std::memory_order_acquire) : 0;
}

int board_irq_next(zq4m_board* b, std::uint32_t* next, std::uint8_t* lines, int max, int timeout_ms)
{
    // *next is the caller's cursor into the sequence; on return it points past every line
    // delivered or skipped, and the result counts the lines copied.
    if (!b || !next || !lines || max <= 0)
        return 0;
    std::uint32_t seq = wait_change(&b->irq_seq, *next, timeout_ms);
    // Unsigned subtraction keeps the distance right across wraparound of the 32-bit counter.
    std::uint32_t ahead = seq - *next;
    if (ahead == 0)
        return 0;
    // A distance over half the range means seq is behind *next, as after a new board starts from
    // zero; the cursor resyncs and nothing is returned.
    if (ahead > 0x80000000u) {
        *next = seq;   // the count went back: a new board
        return 0;
    }
    // When more than a log's length was missed, only the last ZQ4M_BOARD_IRQ_LOG entries are still
    // in the ring, so reading starts there.
    std::uint32_t from = ahead > ZQ4M_BOARD_IRQ_LOG ? seq - ZQ4M_BOARD_IRQ_LOG : *next;
    // Lines beyond max stay for the next call, since *next advances only by what was read.
    std::uint32_t n = std::min(seq - from, static_cast<std::uint32_t>(max));
    for (std::uint32_t i = 0; i < n; ++i)
        lines[i] = std::atomic_ref<std::uint8_t>(b->irq_log[(from + i) % ZQ4M_BOARD_IRQ_LOG])
                       .load(std::memory_order_acquire);
    // An entry read from a later interrupt's write shows in the count read after it; the one
    // interrupt being logged now may already have overwritten its entry too. Entries that old
    // are not this batch's lines.
    std::uint32_t after = std::atomic_ref<std::uint32_t>(b->irq_seq).load(std::memory_order_acquire);
    // Worked case with a log of L entries: from = 100 and after = 100 + L + 2 give span L + 3 and
    // gone 3, so the first three copied entries may hold later interrupts and are dropped.
    std::uint32_t span = after + 1 - from;
    std::uint32_t gone = span > ZQ4M_BOARD_IRQ_LOG ? span - ZQ4M_BOARD_IRQ_LOG : 0;
    // When every copied entry may be overwritten, the cursor moves past them and the call reports
    // nothing.
    if (gone >= n) {
        *next = from + gone;
        return 0;
    }
    if (gone > 0)
        std::memmove(lines, lines + gone, n - gone);
    *next = from + n;
    return static_cast<int>(n - gone);
}

// ---- ports ---------------------------------------------------------------------------------------

std::uint8_t board_in8(zq4m_board* b, unsigned port)
{
    if (!b)
        return 0xFF;
    lock(b);
    std::uint8_t v = in8_locked(b, port);
    unlock(b);
    return v;
}

std::uint16_t board_in16(zq4m_board* b, unsigned port)
{
    if (!b)
        return 0xFFFF;
    lock(b);
    std::uint16_t v;
    // A converter read as one word calls adc_read once, so the busy countdown drops by one, where
    // two byte reads drop it by two.
    if (port == ZQ4M_PORT_ADC1 || port == ZQ4M_PORT_ADC2)
        v = adc_read(&b->r, port == ZQ4M_PORT_ADC2);
    else if (port == ZQ4M_PORT_DIBS)
        v = static_cast<std::uint16_t>((b->r.dibs << 8) | b->r.dobs);
    else
        v = static_cast<std::uint16_t>(in8_locked(b, port) | (in8_locked(b, port + 1) << 8));
    unlock(b);
    return v;
}

void board_out8(zq4m_board* b, unsigned port, std::uint8_t v)
{
    if (!b)
        return;
    lock(b);
    out8_locked(b, port, v);
    unlock(b);
}

void board_out16(zq4m_board* b, unsigned port, std::uint16_t v)
{
    if (!b)
        return;
    lock(b);
    if (port == ZQ4M_PORT_ADC1 || port == ZQ4M_PORT_ADC2) {
        // A whole word to a converter is counted once and issues the command once, unlike two byte
        // writes.
        b->r.writes[port - ZQ4M_BOARD_PORT0]++;
        adc_write(&b->r, port == ZQ4M_PORT_ADC2, v);
    } else if (port >= ZQ4M_PORT_DAC1 && port <= ZQ4M_PORT_DAC4 && !(port & 1)) {
        b->r.writes[port - ZQ4M_BOARD_PORT0]++;
        b->r.dac[(port - ZQ4M_PORT_DAC1) / 2] = static_cast<std::int16_t>(v);
    } else {
        // A word to a byte register is two byte writes, low byte first.
        out8_locked(b, port, static_cast<std::uint8_t>(v));
        out8_locked(b, port + 1, static_cast<std::uint8_t>(v >> 8));
    }
    unlock(b);
}

// ---- the emulator's side -------------------------------------------------------------------------

namespace {
// Runs f on the registers under the board lock and returns its result; the setters below pass
// lambdas that assign and return the new value.
template <typename T, typename F>
T locked(zq4m_board* b, F f)
{
    lock(b);
    T v = f(&b->r);
    unlock(b);
    return v;
}
}  // namespace

std::uint8_t board_csr1(zq4m_board* b) { return locked<std::uint8_t>(b, [](zq4m_board_regs* r) { return r->csr1; }); }
std::uint8_t board_csr2(zq4m_board* b) { return locked<std::uint8_t>(b, [](zq4m_board_regs* r) { return r->csr2; }); }
std::uint8_t board_csr3(zq4m_board* b) { return locked<std::uint8_t>(b, [](zq4m_board_regs* r) { return r->csr3; }); }
std::uint8_t board_dobs(zq4m_board* b) { return locked<std::uint8_t>(b, [](zq4m_board_regs* r) { return r->dobs; }); }

int board_frames(zq4m_board* b)
{
    // Example: register 255 gives 1 frame, 0 gives 256.
    return locked<int>(b, [](zq4m_board_regs* r) { return 256 - r->frame; });
}

int board_shutter(zq4m_board* b)
{
    return locked<int>(b, [](zq4m_board_regs* r) { return r->csr2 & 7; });
}

int board_gain(zq4m_board* b)
{
    return locked<int>(b, [](zq4m_board_regs* r) { return r->gain_pos; });
}

void board_set_gain(zq4m_board* b, int pos)
{
    // Clamped to 0..127, the same ends the count-line stepping stops at.
    locked<int>(b, [pos](zq4m_board_regs* r) { return r->gain_pos = pos < 0 ? 0 : pos > 127 ? 127 : pos; });
}

int board_dac(zq4m_board* b, int i)
{
    if (i < 0 || i > 3)
        return 0;
    return locked<int>(b, [i](zq4m_board_regs* r) { return r->dac[i]; });
}

// Returns the page a page port selects and, through bank, the bank it addresses; any other port
// gives -1 for both. The GRAM page goes to bank B while csr3 bit 2 is set.
int board_page(zq4m_board* b, unsigned page_port, int* bank)
{
    return locked<int>(b, [page_port, bank](zq4m_board_regs* r) {
        int k = -1, page = -1;
        if (page_port == ZQ4M_PORT_RAMA_PAGE) {
            k = ZQ4M_BOARD_RAMA;
            page = r->rama_page;
        } else if (page_port == ZQ4M_PORT_RAMB_PAGE) {
            k = ZQ4M_BOARD_RAMB;
            page = r->ramb_page;
        } else if (page_port == ZQ4M_PORT_GRAM_PAGE) {
            k = (r->csr3 & 0x04) ? ZQ4M_BOARD_GRAMB : ZQ4M_BOARD_GRAMA;
            page = r->gram_page;
        }
        if (bank)
            *bank = k;
        return page;
    });
}

bool board_capture_enabled(zq4m_board* b, int bank)
{
    if (bank != ZQ4M_BOARD_RAMA && bank != ZQ4M_BOARD_RAMB)
        return false;
    // The bank's index doubles as its enable bit number in csr1.
    return locked<bool>(b, [bank](zq4m_board_regs* r) { return (r->csr1 >> bank) & 1; });
}

int board_capture(zq4m_board* b, int bank, const std::uint8_t* image, std::size_t n)
{
    if (!b || (bank != ZQ4M_BOARD_RAMA && bank != ZQ4M_BOARD_RAMB))
        return 0;
    // An image larger than a bank is cut to the bank's size; a shorter one leaves the rest of the
    // bank as it was.
    if (n > ZQ4M_BANK_BYTES)
        n = ZQ4M_BANK_BYTES;
    // The enable is tested and the frame written under the lock, so a capture disable that
    // comes during readout takes effect before or after the whole frame, never inside it.
    lock(b);
    int done = (b->r.csr1 >> bank) & 1;
    if (done) {
        std::memcpy(board_bank(b, bank), image, n);
        // The generation moves only when the frame was stored; the result is 1 then and 0 while
        // capture is off.
        bump(b, bank);
    }
    unlock(b);
    return done;
}

void board_set_ain(zq4m_board* b, int ain, int counts)
{
    if (!b || ain < 0 || ain > 15)
        return;
    // Counts are clamped to 13 bits, 0 to 8191.
    counts = counts < 0 ? 0 : counts > 8191 ? 8191 : counts;
    locked<int>(b, [ain, counts](zq4m_board_regs* r) { return r->ain[ain] = static_cast<std::uint16_t>(counts); });
}

void board_set_ain_volts(zq4m_board* b, int ain, double volts)
{
    // Example: 1.0 V gives lround(1638.4) = 1638 counts; 5.0 V gives 8192, which board_set_ain
    // clamps to 8191.
    board_set_ain(b, ain, static_cast<int>(std::lround(volts / 0.0006103515625)));
}

void board_set_dibs(zq4m_board* b, std::uint8_t v)
{
    locked<int>(b, [v](zq4m_board_regs* r) { return r->dibs = v; });
}

void board_set_temps(zq4m_board* b, double cpu_c, int pcb_c)
{
    // Whole degrees (signed byte) in 0x25 and sixteenths in the low nibble of 0x85.
    long sixteenths = std::lround(std::floor(cpu_c * 16.0));
    // Clamped to what a signed whole byte plus a sixteenths nibble can hold, -128.0 to 127.9375
    // degrees.
    sixteenths = sixteenths < -128 * 16 ? -128 * 16 : sixteenths > 127 * 16 + 15 ? 127 * 16 + 15 : sixteenths;
    // Whole rounds toward minus infinity so frac stays within 0..15. Example: -1.5 C is -24
    // sixteenths, whole -2 and frac 8, that is -2 + 8/16.
    long whole = sixteenths >= 0 ? sixteenths / 16 : -((-sixteenths + 15) / 16);
    long frac = sixteenths - whole * 16;
    pcb_c = pcb_c < -128 ? -128 : pcb_c > 127 ? 127 : pcb_c;
    lock(b);
    b->r.sch_hwm[0x25] = static_cast<std::uint8_t>(static_cast<std::int8_t>(whole));
    // Only the low nibble of 0x85 is replaced; its high nibble keeps its value.
    b->r.sch_hwm[0x85] = static_cast<std::uint8_t>((b->r.sch_hwm[0x85] & 0xF0) | (frac & 0x0F));
    b->r.sch_hwm[0x26] = static_cast<std::uint8_t>(static_cast<std::int8_t>(pcb_c));
    unlock(b);
}
