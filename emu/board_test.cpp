// The board object: port side effects, windows, interrupts, concurrent and dying writers.
#include "emu/board.h"
#include "emu/board_fixture.h"
#include "plat/neutrino.h"
#include "plat/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Board = BoardTest;

// Waits for a child and returns its exit status (or 128 + signal).
int reap(pid_t pid)
{
    // Starts at 0 and is filled in by waitpid; the loop retries only when a signal interrupted the
    // wait.
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its code; a child killed by a signal gives 128 plus its number, e.g. 137
    // for signal 9.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

// Runs without the fixture, so no board exists and this process has no I/O privilege.
TEST(BoardAbsent, PortsFloatHighAndPrivilegeIsRefused)
{
    zq4m_test_root();
    // Removing the name and dropping this process's mapping leave board_attach nothing to find.
    board_destroy();
    board_detach();
    EXPECT_EQ(board_attach(), nullptr);
    errno = 0;
    EXPECT_EQ(ThreadCtl(_NTO_TCTL_IO, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    // With no board the port calls return all ones and drop writes; the SCH3116 data port floats
    // high too.
    EXPECT_EQ(in8(0x104), 0xFF);
    EXPECT_EQ(in16(0x120), 0xFFFF);
    out8(0x104, 0x10);     // dropped
    out16(0x124, 0x1234);  // dropped
    EXPECT_EQ(in8(0x2F), 0xFF);
    // A window needs the board even without port privilege, so the mapping fails.
    EXPECT_EQ(mmap_device_memory(nullptr, 32768, PROT_READ | PROT_WRITE, 0, 0xC8000), MAP_FAILED);
    EXPECT_EQ(ThreadCtl(99, nullptr), -1);
}

// Each case starts the counter at a known position and counts whole pulses; the counter clamps at
// both ends, e.g. 120 up by 20 would be 140 and stops at 127, and 5 down by 9 would be -4 and
// stops at 0.
TEST_F(Board, GainCounterStepsOnRisingEdgesAndSaturates)
{
    struct step {
        int start;
        int dir;      // CSR2 bit 5: 0 up, 1 down
        int pulses;
        int expect;
    };
    const step cases[] = {
        {64, 0, 10, 74}, {64, 1, 10, 54}, {120, 0, 20, 127}, {5, 1, 9, 0}, {127, 0, 1, 127}, {0, 1, 1, 0},
    };
    for (const step& c : cases) {
        board_set_gain(b, c.start);
        int d = c.dir ? 0x20 : 0;
        // Sets the direction with bit 4 low, so the first pulse of the case is a rising edge.
        out8(ZQ4M_PORT_CSR2, static_cast<std::uint8_t>(d));
        for (int i = 0; i < c.pulses; ++i) {
            // repeated levels are not edges
            out8(ZQ4M_PORT_CSR2, static_cast<std::uint8_t>(d | 0x10));
            out8(ZQ4M_PORT_CSR2, static_cast<std::uint8_t>(d | 0x10));
            out8(ZQ4M_PORT_CSR2, static_cast<std::uint8_t>(d));
            out8(ZQ4M_PORT_CSR2, static_cast<std::uint8_t>(d));
        }
        EXPECT_EQ(board_gain(b), c.expect) << "start " << c.start << " dir " << c.dir;
    }
}

TEST_F(Board, RegistersReadBackAndWriteOnlyPortsFloat)
{
    // 0xF6 is 246, so the frame count reads 256 - 246 = 10; the next write of 0 shows the 256
    // case.
    out8(ZQ4M_PORT_FRAME, 0xF6);
    EXPECT_EQ(in8(ZQ4M_PORT_FRAME), 0xF6);
    EXPECT_EQ(board_frames(b), 10);
    out8(ZQ4M_PORT_FRAME, 0);
    EXPECT_EQ(board_frames(b), 256);
    out8(ZQ4M_PORT_CSR1, 0xC3);
    out8(ZQ4M_PORT_CSR3, 0x05);
    EXPECT_EQ(in8(ZQ4M_PORT_CSR1), 0xC3);
    EXPECT_EQ(in8(ZQ4M_PORT_CSR3), 0x05);
    out8(ZQ4M_PORT_DOBS, 0x3C);
    board_set_dibs(b, 0xA5);
    // The word at 0x12E puts the discrete inputs set by the emulator (0x12F) in the high byte and
    // the DOBS value written above in the low byte.
    EXPECT_EQ(in16(ZQ4M_PORT_DIBS), 0xA53C);
    // 0xE000 read as a signed 16-bit value is -8192.
    out16(ZQ4M_PORT_DAC2, 0xE000);
    EXPECT_EQ(board_dac(b, 1), -8192);
    EXPECT_EQ(in16(ZQ4M_PORT_DAC2), 0xFFFF);  // write-only
    EXPECT_EQ(in8(ZQ4M_PORT_RAMA_PAGE), 0xFF);
    // COM3's base 0x2F8 plus 4 is its MCR, one of the two UART registers that keep a value here.
    out8(ZQ4M_UART_BASE[2] + 4, 0x0B);
    EXPECT_EQ(in8(ZQ4M_UART_BASE[2] + 4), 0x0B);
}

TEST_F(Board, AdcCommandStatusAndResult)
{
    // Input i holds 100 * (i + 1) counts, so each expected result names the input it came from.
    for (int i = 0; i < 16; ++i)
        board_set_ain(b, i, 100 * (i + 1));
    // Channel 4 of a converter is its input 1: ADC1 input 1, ADC2 input 9.
    const unsigned ports[2] = {ZQ4M_PORT_ADC1, ZQ4M_PORT_ADC2};
    for (int n = 0; n < 2; ++n) {
        unsigned p = ports[n];
        // The word is 0xF0C0: channel 4 in bits 10..12 over the fixed top bits, plus the status
        // read mode.
        out16(p, 0xE0C0 | (4 << 10));              // select, status read mode
        out16(p, 0xE0D0 | (4 << 10));              // start conversion
        std::uint16_t s = in16(p);
        EXPECT_EQ(s & 0x10, 0x10) << "busy right after the start";
        EXPECT_EQ((s >> 10) & 7, 4);
        EXPECT_EQ(s & 0xE000, 0xE000);
        // Eight more reads wear down the busy time; the status word keeps showing bit 0x10 until
        // then.
        for (int i = 0; i < 8; ++i)
            s = in16(p);
        EXPECT_EQ(s & 0x10, 0) << "conversion over after eight reads";
        out16(p, 0xE000 | (4 << 10));              // result read select
        // For n = 0 this is 100 * 2 = 200 (ADC1 input 1), for n = 1 it is 100 * 10 = 1000 (ADC2
        // input 9).
        EXPECT_EQ(in16(p), 100 * (n * 8 + 1 + 1));
        EXPECT_EQ(in16(p), 100 * (n * 8 + 1 + 1)) << "the result stays until the next conversion";
    }
    // The sampler's start word has read select 0: the next read is the result.
    out16(ZQ4M_PORT_ADC1, 0xE010 | (7 << 10));
    // 800 is the count given to input 7 above.
    EXPECT_EQ(in16(ZQ4M_PORT_ADC1), 800);
    // Command 0xE001 counts as one calibration on ADC1.
    out16(ZQ4M_PORT_ADC1, 0xE001);
    EXPECT_EQ(b->r.adc[0].calibrations, 1u);
}

TEST_F(Board, Sch3116ConfigurationAndHardwareMonitor)
{
    EXPECT_EQ(in8(ZQ4M_SCH_DATA), 0xFF) << "outside configuration mode";
    // 0x55 to the index port enters configuration mode and 0xAA leaves it; data reads float high
    // outside it.
    out8(ZQ4M_SCH_INDEX, 0x55);
    out8(ZQ4M_SCH_INDEX, 0x20);
    EXPECT_EQ(in8(ZQ4M_SCH_DATA), 0x7F);
    // Index 0x07 selects the logical device, here 0x0A, whose registers 0x60 and 0x61 hold the
    // runtime block's base, high byte first.
    out8(ZQ4M_SCH_INDEX, 0x07);
    out8(ZQ4M_SCH_DATA, 0x0A);
    out8(ZQ4M_SCH_INDEX, 0x60);
    unsigned hi = in8(ZQ4M_SCH_DATA);
    out8(ZQ4M_SCH_INDEX, 0x61);
    unsigned lo = in8(ZQ4M_SCH_DATA);
    out8(ZQ4M_SCH_INDEX, 0xAA);
    unsigned base = (hi << 8) | lo;
    EXPECT_EQ(base, ZQ4M_SCH_RUNTIME_BASE);
    EXPECT_EQ(in8(ZQ4M_SCH_DATA), 0xFF) << "configuration mode left";

    // The processor at -3.5 degrees and the board at -7, both read through the hardware-monitor
    // index (base + 0x70) and data (base + 0x71) pair.
    board_set_temps(b, -3.5, -7);
    out8(base + 0x70, 0x25);
    // The whole-degree part of -3.5 is -4 (0xFC); register 0x85 adds 8/16, giving -4 + 0.5 = -3.5.
    EXPECT_EQ(in8(base + 0x71), 0xFC);  // -4
    out8(base + 0x70, 0x85);
    EXPECT_EQ(in8(base + 0x71) & 0x0F, 8);  // + 8/16
    out8(base + 0x70, 0x26);
    EXPECT_EQ(in8(base + 0x71), 0xF9);
    out8(base + 0x71, 0);  // measurement registers are read-only
    EXPECT_EQ(in8(base + 0x71), 0xF9);
}

TEST_F(Board, WindowsShowTheSelectedPage)
{
    // Mark every page of every bank with its bank and page number.
    for (int k = 0; k < ZQ4M_BOARD_BANKS; ++k) {
        // RAM A and B have 16 pages of 32 KiB, the GRAMs 32 pages of 16 KiB; each page's first
        // byte names bank and page and its last byte the page alone.
        std::size_t win = k < 2 ? 32768 : 16384;
        for (std::size_t p = 0; p < ZQ4M_BANK_BYTES / win; ++p) {
            board_bank(b, k)[p * win] = static_cast<std::uint8_t>(k * 64 + p);
            board_bank(b, k)[p * win + win - 1] = static_cast<std::uint8_t>(0x80 | p);
        }
    }
    // Selecting before mapping shows that map_memory loads the page already chosen, here RAM B's
    // first byte 64 + 3.
    out8(ZQ4M_PORT_RAMB_PAGE, 3);  // a window maps at the page selected before it
    auto* a = static_cast<volatile std::uint8_t*>(mmap_device_memory(nullptr, 32768, PROT_READ | PROT_WRITE, 0, 0xC8000));
    auto* bb = static_cast<volatile std::uint8_t*>(mmap_device_memory(nullptr, 32768, PROT_READ | PROT_WRITE, 0, 0xD0000));
    auto* g = static_cast<volatile std::uint8_t*>(mmap_device_memory(nullptr, 16384, PROT_READ | PROT_WRITE, 0, 0xDC000));
    ASSERT_NE(a, MAP_FAILED);
    ASSERT_NE(bb, MAP_FAILED);
    ASSERT_NE(g, MAP_FAILED);
    EXPECT_EQ(bb[0], 64 + 3);
    for (int p = 0; p < 16; ++p) {
        out8(ZQ4M_PORT_RAMA_PAGE, static_cast<std::uint8_t>(p));
        EXPECT_EQ(a[0], p);
        EXPECT_EQ(a[32767], 0x80 | p);
    }
    // 0x15 & 0x0F leaves page 5.
    out8(ZQ4M_PORT_RAMA_PAGE, 0x15);  // the page register has four bits
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(bb[0], 64 + 3) << "RAM B's window does not follow RAM A's page";

    out8(ZQ4M_PORT_GRAM_PAGE, 31);
    EXPECT_EQ(g[0], 128 + 31);
    // CSR3 bit 2 switches the GRAM window to bank B at the page it already shows.
    out8(ZQ4M_PORT_CSR3, 0x04);  // GRAM B
    EXPECT_EQ(g[0], 192 + 31);
    out8(ZQ4M_PORT_GRAM_PAGE, 2);
    EXPECT_EQ(g[0], 192 + 2);
    out8(ZQ4M_PORT_CSR3, 0x00);
    EXPECT_EQ(g[0], 128 + 2);

    // Writes through a window reach the bank at the writer's next port access.
    out8(ZQ4M_PORT_RAMA_PAGE, 9);
    // The write stays in this process's copy until the CSR1 read writes it back.
    a[100] = 0x5A;
    in8(ZQ4M_PORT_CSR1);
    EXPECT_EQ(board_bank(b, ZQ4M_BOARD_RAMA)[9 * 32768 + 100], 0x5A);
    a[101] = 0x5B;
    // A page select writes back the changed byte before loading page 2.
    out8(ZQ4M_PORT_RAMA_PAGE, 2);
    EXPECT_EQ(board_bank(b, ZQ4M_BOARD_RAMA)[9 * 32768 + 101], 0x5B);

    // A capture after the window was loaded: selecting the same page shows the new frame,
    // and a byte written meanwhile goes back alone, over the new frame.
    static std::uint8_t frame[ZQ4M_BANK_BYTES];
    std::memset(frame, 0x33, sizeof frame);
    // This CSR1 write enables RAM A's capture and writes back the window, so a[7] below is the
    // only byte that differs from its snapshot.
    out8(ZQ4M_PORT_CSR1, 0x01);
    a[7] = 0x44;
    ASSERT_EQ(board_capture(b, ZQ4M_BOARD_RAMA, frame, sizeof frame), 1);
    // Page 2 is already shown, but the capture changed the bank's count, so the window writes back
    // a[7] alone and reloads the new frame around it.
    out8(ZQ4M_PORT_RAMA_PAGE, 2);
    EXPECT_EQ(a[0], 0x33);
    EXPECT_EQ(a[7], 0x44);
    EXPECT_EQ(a[8], 0x33);
    EXPECT_EQ(board_bank(b, ZQ4M_BOARD_RAMA)[2 * 32768 + 7], 0x44);
    EXPECT_EQ(board_bank(b, ZQ4M_BOARD_RAMA)[2 * 32768 + 8], 0x33);

    // 0xC9000 is not the start of any window, and 65536 bytes exceed RAM A's 32 KiB window.
    EXPECT_EQ(mmap_device_memory(nullptr, 32768, PROT_READ, 0, 0xC9000), MAP_FAILED);
    EXPECT_EQ(mmap_device_memory(nullptr, 65536, PROT_READ, 0, 0xC8000), MAP_FAILED);
    EXPECT_EQ(munmap_device_memory(const_cast<std::uint8_t*>(a), 32768), 0);
    EXPECT_EQ(munmap_device_memory(const_cast<std::uint8_t*>(bb), 32768), 0);
    EXPECT_EQ(munmap_device_memory(const_cast<std::uint8_t*>(g), 16384), 0);
}

TEST_F(Board, CaptureOnlyIntoEnabledBanks)
{
    static std::uint8_t frame[ZQ4M_BANK_BYTES];
    std::memset(frame, 0x77, sizeof frame);
    // CSR1 bit 1 is RAM B's capture enable, bit 0 RAM A's; the fresh board's RAM A stays zero.
    out8(ZQ4M_PORT_CSR1, 0x02);  // only RAM B captures
    EXPECT_EQ(board_capture(b, ZQ4M_BOARD_RAMA, frame, sizeof frame), 0);
    EXPECT_EQ(board_capture(b, ZQ4M_BOARD_RAMB, frame, sizeof frame), 1);
    EXPECT_EQ(board_bank(b, ZQ4M_BOARD_RAMA)[1000], 0);
    EXPECT_EQ(board_bank(b, ZQ4M_BOARD_RAMB)[1000], 0x77);
    EXPECT_FALSE(board_capture_enabled(b, ZQ4M_BOARD_RAMA));
    EXPECT_TRUE(board_capture_enabled(b, ZQ4M_BOARD_RAMB));
}

TEST_F(Board, InterruptWaitRaiseAndAcknowledge)
{
    std::uint32_t seen = board_irq_count(b, ZQ4M_IRQ_VSYNC);
    // Nothing is raised, so the 20 ms wait ends with the count it was given.
    EXPECT_EQ(board_irq_wait(b, ZQ4M_IRQ_VSYNC, seen, 20), seen) << "times out unchanged";
    std::atomic<std::uint32_t> got{seen};
    std::thread waiter([&] { got = board_irq_wait(b, ZQ4M_IRQ_VSYNC, seen, 60000); });
    board_irq_raise(b, ZQ4M_IRQ_VSYNC);
    waiter.join();
    EXPECT_EQ(got.load(), seen + 1);
    EXPECT_EQ(b->irq_pending[ZQ4M_IRQ_VSYNC], 1u);
    out8(ZQ4M_PORT_ACK_VS, 0);
    EXPECT_EQ(b->irq_pending[ZQ4M_IRQ_VSYNC], 0u);
    EXPECT_EQ(b->r.acks[ZQ4M_IRQ_VSYNC], 1u);
    // A new board keeps the counts that waiters compare against.
    board_irq_raise(b, ZQ4M_IRQ_FRAME_GOT);
    std::uint32_t fg = board_irq_count(b, ZQ4M_IRQ_FRAME_GOT);
    // Making the board anew keeps the interrupt counts but resets the gain counter to 64.
    board_detach();
    b = board_create();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(board_irq_count(b, ZQ4M_IRQ_FRAME_GOT), fg);
    EXPECT_EQ(board_gain(b), 64);
}

TEST_F(Board, InterruptLogKeepsTheOrderOfAllLines)
{
    std::uint8_t lines[ZQ4M_BOARD_IRQ_LOG];
    std::uint32_t next = board_irq_seq(b);
    // With nothing raised the 20 ms wait returns 0 and leaves next where it was.
    EXPECT_EQ(board_irq_next(b, &next, lines, 8, 20), 0) << "times out with nothing raised";
    const int seq[5] = {ZQ4M_IRQ_FRAME_GOT, ZQ4M_IRQ_VSYNC, ZQ4M_IRQ_IMAGE_START, ZQ4M_IRQ_FRAME_GOT,
                        ZQ4M_IRQ_VSYNC};
    for (int line : seq)
        board_irq_raise(b, line);
    // Taken in pieces no bigger than asked, in the order raised.
    std::uint32_t start = next;
    ASSERT_EQ(board_irq_next(b, &next, lines, 3, 0), 3);
    EXPECT_EQ(next, start + 3);
    // Asked for 3 again, only the remaining 2 of the 5 come back.
    ASSERT_EQ(board_irq_next(b, &next, lines + 3, 3, 0), 2);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i], seq[i]) << i;

    // Far behind: only the latest interrupts the log holds for sure (its oldest entry may be
    // being overwritten), the newest last.
    std::uint32_t behind = next;
    // 296 interrupts are raised but the log holds 255 for sure, so the first line returned belongs
    // to raise 296 - 255 = 41.
    const std::uint32_t extra = ZQ4M_BOARD_IRQ_LOG + 40;
    for (std::uint32_t i = 0; i < extra; ++i)
        board_irq_raise(b, 1 + static_cast<int>(i % 15));
    ASSERT_EQ(board_irq_next(b, &behind, lines, ZQ4M_BOARD_IRQ_LOG, 0), static_cast<int>(ZQ4M_BOARD_IRQ_LOG) - 1);
    EXPECT_EQ(behind, board_irq_seq(b));
    for (std::uint32_t i = 0; i + 1 < ZQ4M_BOARD_IRQ_LOG; ++i)
        ASSERT_EQ(lines[i], 1 + (i + 41) % 15) << i;

    // A waiter wakes at the next interrupt of any line.
    std::atomic<int> got{-1};
    std::thread waiter([&] {
        std::uint8_t one[4];
        int n = board_irq_next(b, &behind, one, 4, 60000);
        got = n == 1 ? one[0] : -2;
    });
    board_irq_raise(b, ZQ4M_IRQ_IMAGE_START);
    waiter.join();
    EXPECT_EQ(got.load(), ZQ4M_IRQ_IMAGE_START);

    // A position beyond the board's count (a board made anew) starts over from its count.
    std::uint32_t ahead = board_irq_seq(b) + 1000;
    // The position lies 1000 past the board's count, so nothing is returned and it moves back to
    // that count.
    EXPECT_EQ(board_irq_next(b, &ahead, lines, 8, 0), 0);
    EXPECT_EQ(ahead, board_irq_seq(b));
}

TEST_F(Board, ConcurrentWritersLoseNothing)
{
    // Four processes each make 20000 writes of each kind; any write lost between processes would
    // leave the totals below 80000.
    constexpr int kids = 4, each = 20000;
    std::uint32_t before = b->r.writes[ZQ4M_PORT_DOBS - ZQ4M_BOARD_PORT0];
    board_set_gain(b, 0);
    pid_t pids[kids];
    for (int k = 0; k < kids; ++k) {
        pids[k] = fork();
        ASSERT_GE(pids[k], 0);
        if (pids[k] == 0) {
            for (int i = 0; i < each; ++i) {
                out8(ZQ4M_PORT_DOBS, static_cast<std::uint8_t>(i));
                // 0xE010 starts a conversion, so each iteration adds one to the converter's count.
                out16(ZQ4M_PORT_ADC1, 0xE010);
                in16(ZQ4M_PORT_ADC1);
            }
            _exit(0);
        }
    }
    for (pid_t p : pids)
        EXPECT_EQ(reap(p), 0);
    EXPECT_EQ(b->r.writes[ZQ4M_PORT_DOBS - ZQ4M_BOARD_PORT0] - before, static_cast<std::uint32_t>(kids * each));
    EXPECT_EQ(b->r.adc[0].conversions, static_cast<std::uint32_t>(kids * each));
}

TEST_F(Board, DeadLockHolderDoesNotFreezeOthers)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child exits still owning the process-shared lock; only its robust kind lets the next
        // taker get it.
        pthread_mutex_lock(&b->lock);  // dies holding the board's lock
        _exit(0);
    }
    EXPECT_EQ(reap(pid), 0);
    // Writing and reading twice shows the lock works again after the dead owner's hold, not just
    // for the first taker.
    out8(ZQ4M_PORT_CSR1, 0x81);
    EXPECT_EQ(in8(ZQ4M_PORT_CSR1), 0x81);
    out8(ZQ4M_PORT_CSR1, 0x01);
    EXPECT_EQ(in8(ZQ4M_PORT_CSR1), 0x01);
}
